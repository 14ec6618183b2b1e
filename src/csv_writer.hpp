#pragma once

// The CSV writer: the header line, then one row per cell, through a buffer that hands the
// sink large chunks.

#include "cells.hpp"
#include "header.hpp"
#include "input.hpp"
#include "meaning.hpp"
#include "out_buffer.hpp"

#include <string_view>

namespace cubeflat_core {

// Writes the CSV header line and a row for every cell that `cells` hands out, until the data
// ends or `out` fails. When the cube is written as UTF-8 (it has a decoder), the header names
// its columns as make_names_unique does (column_names.hpp); otherwise as the file does. Calls
// `check` (when set) every so many positions and cells. Exceptions of the reader and the check
// propagate; rows already buffered stay in `out`, except when the check threw between cells:
// `out` then holds nothing and takes nothing more. With `meaning`, the columns that `extra`
// asks for are added: dates as YYYY-MM-DD (empty where unknown), then after the value the
// unit, the flag and the note (empty where none applies).
void write_csv(const cube& c, cell_reader& cells, bool include_codes, bool include_labels, out_buffer& out,
               interrupt_check check, const table_meaning* meaning = nullptr, annotations extra = {});

// write_csv for dense data read from `data`, the bytes after "DATA=", on up to `threads`
// threads (see run_tasks): the data is split into chunks of about `chunk_bytes` bytes (0: the
// usual size) whose rows are written on the pool a group at a time, each chunk into a buffer
// of its own, which the thread that completes the next buffer in file order hands to `sink`,
// with the completed ones after it, while the other threads format on. `sink` is called on
// one thread at a time, not always the calling one. The bytes are those of write_csv. When
// `strict`, throws once the data has ended what cell_reader::require_full_cube throws, unless
// `sink` has refused a write. Calls `check` (when set) between groups, on the calling thread.
// Exceptions of `data`, `sink` and the check propagate; nothing is handed to `sink` after
// one, and the rows before it may have been.
void write_csv_in_parallel(const cube& c, byte_source& data, bool include_codes, bool include_labels,
                           byte_sink& sink, interrupt_check check, const table_meaning* meaning,
                           annotations extra, unsigned threads, size_t chunk_bytes, bool strict);

}  // namespace cubeflat_core
