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

}  // namespace cubeflat_core
