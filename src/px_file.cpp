/*
 * Opens a table in dependent steps: the header text fills the model, the model gives the cube, and
 * both give the cells' meaning.
 */
#include "px_file.hpp"

namespace cubeflat_core {

std::string_view open_px(line_reader& lines, px_header& out, const open_options& options, interrupt_check check) {
    std::string_view first_line = read_header(lines, out.model, check);
    out.data_offset = lines.offset_of(first_line.data());
    out.shape = resolve_cube(out.model, options.reading, check);
    if (options.meaning) out.meaning = read_meaning(out.model, out.shape, options.extra);
    return first_line;
}

}  // namespace cubeflat_core
