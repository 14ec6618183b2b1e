#pragma once

// A summary of a PX file for people, the way a media or map prober describes its input.

#include "header.hpp"
#include "input.hpp"

#include <string>

namespace cubeflat_core {

// Reads the whole of `source` and describes it in UTF-8 lines: the title, the encoding and
// how it was decided, the languages, each dimension with its number of values and first
// labels, the cube size and whether it is keyed, and the number of data lines. The texts
// are those of `options.language`; `options.utf8` is implied. Throws what read_header and
// resolve_cube throw; exceptions of the source propagate.
std::string describe_px(byte_source& source, const reading_options& options);

}  // namespace cubeflat_core
