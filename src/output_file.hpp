#pragma once

// The output file of a path conversion, replaced only once the conversion has succeeded.

#include "input.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace cubeflat_core {

// The output cannot be opened; error() is the errno that says why.
class output_open_error : public std::runtime_error {
public:
    explicit output_open_error(int error) : std::runtime_error("Failed to open output file"), error_(error) {}
    int error() const { return error_; }

private:
    int error_;
};

// A regular output file, or a missing one, is written as a new temporary file in its folder
// and renamed over it by commit(): a conversion that fails or is stopped leaves an existing
// output as it was and creates no missing one. The temporary file is unnamed (O_TMPFILE)
// where the file system allows it, so that it vanishes with a process killed by any signal,
// and gets a name only at commit(), just before the rename. The temporary file is created, renamed and
// removed through a descriptor of the folder, so that the folder may be renamed meanwhile. An
// existing file keeps its permission bits, and its owner and group where the caller may set
// them; through a symbolic link, the file it points to is replaced. A path that names an open
// descriptor (/dev/stdout, /dev/fd/N, /proc/PID/fd/N) is written through that descriptor's
// open file at its offset; anything else (a device, a FIFO) is opened and written in place,
// never truncated.
class output_file {
public:
    // Throws output_open_error: the folder takes no new file, an existing output is not
    // writable by the caller, symbolic links loop, the descriptor is not open for writing, ...
    explicit output_file(const std::string& path);
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    // Removes the temporary file unless commit() moved it into place.
    ~output_file();

    int fd() const { return file_.fd(); }

    // Closes the file and moves it into place. False when either failed; the output is then
    // left as it was.
    bool commit();

private:
    // Opens the temporary file, or the file written in place; throws output_open_error.
    int open(const std::string& path);
    // Creates a new file in `folder`, unnamed or named beside `name` (temp_); throws
    // output_open_error.
    int create_temporary(int folder, const std::string& name);
    // Gives the unnamed file a temporary name (temp_); false when that failed.
    bool link_unnamed();

    std::optional<file> folder_;  // the folder of a file replaced by renaming
    std::string name_;            // the file replaced, in folder_
    std::string temp_;            // in folder_; empty when written in place, unnamed or committed
    bool unnamed_ = false;        // the file is O_TMPFILE's, named at commit()
    file file_;                   // opened once the three above are set
};

}  // namespace cubeflat_core
