// Internal to the pxtable module: check().
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace cubeflat_pxtable {

struct python_finding {
    py::object file;
    uint64_t line;
    std::string severity;
    std::string rule;
    std::string message;
};

std::vector<python_finding> check_source(const py::object& source);

}  // namespace cubeflat_pxtable
