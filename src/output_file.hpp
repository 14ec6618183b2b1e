#pragma once

// The output file of a path conversion, replaced only once the conversion has succeeded.

#include "input.hpp"

#include <string>

namespace cubeflat_core {

// A regular output file, or a missing one, is written as a new temporary file in its
// directory and renamed over it by commit(): a conversion that fails or is stopped leaves an
// existing output as it was and creates no missing one. The existing file's permission bits
// are kept; through a symbolic link, the file it points to is replaced. Anything else (a
// device, a FIFO, a descriptor link such as /dev/stdout), and a file whose directory takes no
// new file, is written in place.
class output_file {
public:
    // Throws std::runtime_error("Failed to open output file").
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
    // Opens the temporary file, or the output itself; returns -1 when neither opens.
    int open(const std::string& path);

    std::string target_;  // the file replaced
    std::string temp_;    // empty when writing in place or once committed
    file file_;           // opened once the two above exist
};

}  // namespace cubeflat_core
