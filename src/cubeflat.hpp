#pragma once

#include <iosfwd>
#include <string>

// The Python module is built with hidden visibility; the converter stays exported.
#define CUBEFLAT_API __attribute__((visibility("default")))

// Converts a PX cube into long CSV: one header line, then one row per data cell.
// Stateless: callers never create an instance.
class CUBEFLAT_API cubeflat {
public:
    // Reads `in` through its buffer to the end and writes the CSV to `out`.
    // Throws std::runtime_error("DATA= section not found in PX file"), with nothing
    // written, when no line begins with "DATA=", and std::runtime_error("UTF-16 files are
    // not supported; convert the file to UTF-8"), also with nothing written, for a file that
    // begins as UTF-16 does. Exceptions thrown by `in`'s buffer propagate. Neither stream is
    // flushed or closed. Holds only the header statements, a read buffer and a write buffer
    // in memory (keyed files: also their data section).
    static void convert_stream_binary(std::istream& in, std::ostream& out, bool include_codes,
                                      bool include_labels);

    // Converts the file at `input_path` into the file at `output_path`, which is replaced only
    // once the conversion has succeeded (written under a temporary name beside it and renamed;
    // a failure leaves it as it was). Throws std::runtime_error with one of: "Failed to open input file"
    // (missing, unreadable or a directory; the output is not touched), "Input and output
    // paths refer to the same file" (the output is not touched), "Failed to open output
    // file" (no temporary file can be made beside it, it may not be written, ...; the output is
    // not touched; see output_file), "Failed to read input file", "Failed to write output file", or the errors
    // of convert_stream_binary. Both files are closed when it returns or throws.
    static void convert(const std::string& input_path, const std::string& output_path,
                        bool include_codes, bool include_labels);
};
