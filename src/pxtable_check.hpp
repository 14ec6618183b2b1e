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

// The findings of `source` (a path or a binary file object) whose rules `select` names (all
// when it is None) and `ignore` does not. Throws ValueError("unknown rule 'NAME'") for a rule
// no finding has, before reading anything; OSError for a path that cannot be read.
std::vector<python_finding> check_source(const py::object& source, const py::object& select, const py::object& ignore);

}  // namespace cubeflat_pxtable
