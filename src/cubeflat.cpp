#include "cubeflat.hpp"

#include "cells.hpp"
#include "csv_writer.hpp"
#include "header.hpp"
#include "input.hpp"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace cubeflat_core;

namespace {

// Reads the header once, then walks the cells into CSV rows.
void convert_source(byte_source& source, byte_sink& sink, bool include_codes, bool include_labels) {
    line_reader lines(source);
    dimension_model model;
    std::string_view first_line = read_header(lines, model);
    cube c = resolve_cube(model);
    out_buffer out(sink);
    try {
        cell_reader cells(lines, first_line, c);
        write_csv(c, cells, include_codes, include_labels, out);
    } catch (...) {
        // Rows completed before the failure still reach the output.
        try {
            out.flush();
        } catch (...) {
        }
        throw;
    }
    out.flush();
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

void cubeflat::convert_stream_binary(std::istream& in, std::ostream& out, bool include_codes,
                                     bool include_labels) {
    stream_source source(in);
    stream_sink sink(out);
    convert_source(source, sink, include_codes, include_labels);
}

void cubeflat::convert(const std::string& input_path, const std::string& output_path, bool include_codes,
                       bool include_labels) {
    // A path cut short at a NUL byte would name another file.
    file in(has_nul(input_path) ? -1 : ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat in_stat;
    if (in.fd() < 0 || ::fstat(in.fd(), &in_stat) != 0 || S_ISDIR(in_stat.st_mode))
        throw std::runtime_error("Failed to open input file");
    // Opening the output truncates it, which would destroy the input before it is read.
    struct stat out_stat;
    if (!has_nul(output_path) && ::stat(output_path.c_str(), &out_stat) == 0 &&
        out_stat.st_dev == in_stat.st_dev && out_stat.st_ino == in_stat.st_ino)
        throw std::runtime_error("Input and output paths refer to the same file");
    file out(has_nul(output_path) ? -1
                                  : ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.fd() < 0) throw std::runtime_error("Failed to open output file");
    file_source source(in.fd());
    file_sink sink(out.fd());
    convert_source(source, sink, include_codes, include_labels);
    bool written = out.close() && !sink.failed();
    in.close();
    if (!written) throw std::runtime_error("Failed to write output file");
}
