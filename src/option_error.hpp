#pragma once

// The error of a reading or writing option, shared by the stages that take options.

#include <stdexcept>

namespace cubeflat_core {

// An option the file cannot satisfy: an unknown encoding (text_decoder, the PX encoder), a
// language the file lacks (resolve_cube), a dimension it lacks (--time). Callers that take
// options from a user report it as a usage error.
class option_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace cubeflat_core
