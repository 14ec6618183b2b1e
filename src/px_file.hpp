#pragma once

// A PX file opened: the one entry point through which every face (convert, pxtable, the
// checker, --info) reads a file's header before its data.

#include "header.hpp"
#include "input.hpp"
#include "meaning.hpp"

#include <cstdint>
#include <string_view>

namespace cubeflat_core {

// The header of a PX file, read once for any number of passes over its data.
struct px_header {
    dimension_model model;
    cube shape;
    table_meaning meaning;     // of the cells of `shape`; empty unless asked for
    uint64_t data_offset = 0;  // where the data section starts: the byte after "DATA="
};

struct open_options {
    reading_options reading;
    bool meaning = false;  // read what the cells mean, as `extra` asks
    annotations extra;
};

// Reads the header from `lines` into `out`, then resolves the cube as `options.reading` asks
// and, when asked, the meaning of its cells. Returns what follows "DATA=" on its line (see
// read_header), from where a cell_reader reads the data. Throws what read_header and
// resolve_cube throw; `out.model` then holds what was read before. Calls `check` (when set)
// every so many items; what it throws propagates.
std::string_view open_px(line_reader& lines, px_header& out, const open_options& options,
                         interrupt_check check = nullptr);

}  // namespace cubeflat_core
