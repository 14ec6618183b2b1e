#pragma once

// A summary of a PX file for people, the way a media or map prober describes its input.

#include "header.hpp"
#include "input.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace cubeflat_core {

// Reads the whole of `source` and describes it in UTF-8 lines: the title, the encoding and
// how it was decided, the languages, each dimension with its number of values and first
// labels, the cube size and whether it is keyed, and the number of data lines. The texts
// are those of `options.language`; `options.utf8` is implied. Calls `check` (when set) as
// read_header and resolve_cube do. Throws what they throw; exceptions of the source propagate.
std::string describe_px(byte_source& source, const reading_options& options, interrupt_check check = nullptr);

// Reads the header of `source` only and describes it as one JSON object on one line, without
// its line end: "path" and "size" as given, then title, matrix, encoding and encoding_rule,
// languages, dimensions (name, values, time_frequency, content), cells, layout ("dense" or
// "keyed") and last_updated; texts absent from the header are null. Throws as describe_px.
std::string describe_px_json(byte_source& source, const reading_options& options, std::string_view path,
                             uint64_t size, interrupt_check check = nullptr);

}  // namespace cubeflat_core
