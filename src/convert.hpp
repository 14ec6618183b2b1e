#pragma once

// The converter's own entry points behind the public ones of cubeflat.hpp, with the options
// that only this project's Python module and command line tool use.

#include "header.hpp"
#include "input.hpp"
#include "meaning.hpp"

#include <iosfwd>
#include <string>

namespace cubeflat_core {

struct convert_options {
    bool include_codes = false;
    bool include_labels = true;
    reading_options reading;
    // Stops the conversion by throwing; see interrupt_check.
    interrupt_check check_interrupt = nullptr;
    // Fails the conversion, after writing what the data holds, when the data does not fill
    // the cube exactly (see cell_reader::require_full_cube).
    bool strict = false;
    // Columns added to the plain ones (see write_csv).
    annotations extra;
    // Write one JSON-stat 2.0 dataset instead of CSV (see convert_to_jsonstat).
    bool json_stat = false;
    // Refuse a keyed cube far larger than its data, before anything is written (see
    // cell_reader::refuse_sparse_cube).
    bool refuse_sparse = false;
    // More than 1, into a regular file: the rows of dense data are formatted and written on up
    // to this many threads (see write_csv_in_parallel), any other output is written on a
    // thread of its own while the next rows are formatted (see write_behind).
    unsigned threads = 1;
    // Bytes of dense data each of those threads formats at a time; 0 for the usual size. For tests.
    size_t chunk_bytes = 0;
};

// Converts what `source` holds and writes the CSV to `sink`. The default language as bytes,
// without extra columns, is read in the whole-lines statement_view; any other reading in the
// split view. Throws, with nothing written, the errors of read_header (no "DATA=" line, a
// UTF-16 file), of countable_cells and of cell_reader::refuse_sparse_cube (when asked), and
// option_error (see resolve_cube)
// for a reading option the file cannot satisfy. Exceptions of the source, the sink and the check
// propagate; rows completed before them still reach the sink unless the sink or the check threw.
void convert_source(byte_source& source, byte_sink& sink, const convert_options& options);

// convert_source into `sink`, which writes `fd`. When options.threads is more than 1 and `fd`
// is a regular file, dense data is formatted and written on the pool, one thread at a time
// calling `sink`, and other output goes through a write_behind. The same bytes and the same
// exceptions, but for one of the source, after which the rows that reached `sink` may differ:
// a caller keeps the file only on success.
void convert_to_file(byte_source& source, byte_sink& sink, int fd, const convert_options& options);

// cubeflat::convert_stream_binary with options.
void convert_streams(std::istream& in, std::ostream& out, const convert_options& options);

// cubeflat::convert with options. The output is replaced only on success (see output_file).
void convert_paths(const std::string& input_path, const std::string& output_path,
                   const convert_options& options);

}  // namespace cubeflat_core
