#pragma once

// The JSON-stat 2.0 writer: one dataset, its metadata from the header model and its values
// streamed from the cells, in the cube's row-major order.

#include "cells.hpp"
#include "convert.hpp"
#include "csv_writer.hpp"
#include "header.hpp"
#include "input.hpp"
#include "meaning.hpp"

#include <string>

namespace cubeflat_core {

// Writes the cube `c` (resolved from `model` as UTF-8) as one JSON-stat 2.0 dataset to `out`:
// the metadata, then `value` with a number or null per cell, `status` for the marks, and an
// `extension` with the marks' meanings, the cell notes and flags by cell index and the
// header's statements (`px`). Cells the data does not give are null. Texts are escaped so
// that the output is valid JSON for any header the reader accepts; no NaN or infinity is
// written. Status entries and cell notes wait in memory, then in a temporary file past a few
// megabytes, until the values are written. Exceptions of the reader and the sink propagate;
// throws std::runtime_error("Failed to write output file") when no temporary file can be
// made.
void write_jsonstat(const dimension_model& model, const cube& c, const table_meaning& meaning, cell_reader& cells,
                    out_buffer& out);

// convert_source's route for options.json_stat: reads the header of `source` in the language
// and encoding of `options`, always as UTF-8, and writes the dataset to `sink`. Throws what
// convert_source throws; with options.strict, the errors of cell_reader::require_full_cube.
void convert_to_jsonstat(byte_source& source, byte_sink& sink, const convert_options& options);

}  // namespace cubeflat_core
