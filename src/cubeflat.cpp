#include "cubeflat.hpp"

#include "cells.hpp"
#include "convert.hpp"
#include "csv_writer.hpp"
#include "input.hpp"
#include "jsonstat_writer.hpp"
#include "output_file.hpp"
#include "px_file.hpp"
#include "write_behind.hpp"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cubeflat_core {

namespace {

// convert_source; with `behind`, which writes to `sink`, dense data is formatted and written
// to `sink` by write_csv_in_parallel, which shares the writes among the threads that format,
// and everything else goes through `behind`.
void convert_into(byte_source& source, byte_sink& direct, write_behind* behind, const convert_options& options) {
    byte_sink& sink = behind ? *behind : direct;
    if (options.json_stat) return convert_to_jsonstat(source, sink, options);
    line_reader lines(source);
    px_header header;
    // Without reading options, statements are read as cubeflat.convert() has always read them.
    open_options opening{options.reading, options.extra.any(), options.extra};
    if (!opening.meaning) opening.reading.view = statement_view::whole_lines;
    std::string_view first_line;
    try {
        first_line = open_px(lines, header, opening, options.check_interrupt);
    } catch (const missing_data_error& e) {
        // Callers of the converter catch the documented type, whatever the cause.
        throw std::runtime_error(e.what());
    }
    countable_cells(header.shape);
    // The cube shares the lists it needs; the rest, such as the text of a huge statement,
    // would otherwise stay for the whole conversion.
    header.model = dimension_model();
    const cube& c = header.shape;
    const table_meaning& meaning = header.meaning;
    if (behind && c.keys.empty()) {
        joined_source data(lines.read_from(first_line.data()), source);
        return write_csv_in_parallel(c, data, options.include_codes, options.include_labels, direct,
                                     options.check_interrupt, &meaning, options.extra, options.threads,
                                     options.chunk_bytes, options.strict);
    }
    out_buffer out(sink);
    try {
        cell_reader cells(lines, first_line, c);
        if (options.refuse_sparse) cells.refuse_sparse_cube();
        write_csv(c, cells, options.include_codes, options.include_labels, out, options.check_interrupt, &meaning,
                  options.extra);
        if (options.strict && !out.failed()) {
            cells.require_full_cube();
        }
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

}  // namespace

void convert_source(byte_source& source, byte_sink& sink, const convert_options& options) {
    convert_into(source, sink, nullptr, options);
}

void convert_streams(std::istream& in, std::ostream& out, const convert_options& options) {
    stream_source source(in, options.check_interrupt);
    stream_sink sink(out, options.check_interrupt);
    convert_source(source, sink, options);
}

namespace {

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

void convert_to_file(byte_source& source, byte_sink& sink, int fd, const convert_options& options) {
    struct stat st;
    if (options.threads < 2 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return convert_source(source, sink, options);
    write_behind behind(sink);
    convert_into(source, sink, &behind, options);
    behind.finish();
}

void convert_paths(const std::string& input_path, const std::string& output_path,
                   const convert_options& options) {
    // A path cut short at a NUL byte would name another file.
    file in(has_nul(input_path) ? -1 : ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat in_stat;
    if (in.fd() < 0 || ::fstat(in.fd(), &in_stat) != 0 || S_ISDIR(in_stat.st_mode))
        throw std::runtime_error("Failed to open input file");
    // Writing to the input would destroy or endlessly grow what is being read.
    struct stat out_stat;
    if (!has_nul(output_path) && ::stat(output_path.c_str(), &out_stat) == 0 &&
        out_stat.st_dev == in_stat.st_dev && out_stat.st_ino == in_stat.st_ino)
        throw std::runtime_error("Input and output paths refer to the same file");
    if (has_nul(output_path)) throw std::runtime_error("Failed to open output file");
    output_file out(output_path);
    file_source source(in.fd(), options.check_interrupt);
    file_sink sink(out.fd(), options.check_interrupt);
    convert_to_file(source, sink, out.fd(), options);
    if (sink.failed() || !out.commit()) throw std::runtime_error("Failed to write output file");
}

}  // namespace cubeflat_core

namespace {

cubeflat_core::convert_options plain_options(bool include_codes, bool include_labels) {
    cubeflat_core::convert_options options;
    options.include_codes = include_codes;
    options.include_labels = include_labels;
    return options;
}

}  // namespace

void cubeflat::convert_stream_binary(std::istream& in, std::ostream& out, bool include_codes,
                                     bool include_labels) {
    cubeflat_core::convert_streams(in, out, plain_options(include_codes, include_labels));
}

void cubeflat::convert(const std::string& input_path, const std::string& output_path, bool include_codes,
                       bool include_labels) {
    try {
        cubeflat_core::convert_paths(input_path, output_path, plain_options(include_codes, include_labels));
    } catch (const cubeflat_core::output_open_error& e) {
        // The reason it carries is for the command line; callers of the library catch the
        // documented type.
        throw std::runtime_error(e.what());
    }
}
