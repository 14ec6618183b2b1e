#pragma once

// The conversion with reading options, for the command line and the Python modules. The
// public entry points of cubeflat.hpp are these with the default options.

#include "header.hpp"

#include <iosfwd>
#include <string>

namespace cubeflat_core {

struct convert_options {
    bool include_codes = false;
    bool include_labels = true;
    reading_options reading;
};

// cubeflat::convert_stream_binary with options; an option the file cannot satisfy throws
// option_error (see resolve_cube) before anything is written.
void convert_stream(std::istream& in, std::ostream& out, const convert_options& options);

// cubeflat::convert with options; an option error leaves the output created but empty.
void convert_files(const std::string& input_path, const std::string& output_path, const convert_options& options);

}  // namespace cubeflat_core
