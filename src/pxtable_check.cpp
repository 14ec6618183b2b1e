// The pxtable module's check() (see pxtable_check.hpp).

#include "pxtable_check.hpp"

#include "check.hpp"
#include "pxtable_table.hpp"

namespace cubeflat_pxtable {

std::vector<python_finding> check_source(const py::object& source) {
    py::object filename = py::none();
    std::unique_ptr<byte_source> input;
    if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
        filename = py::reinterpret_steal<py::object>(PyOS_FSPath(source.ptr()));
        if (!filename) throw py::error_already_set();
        input = path_source(filename).second;
    } else if (py::hasattr(source, "read")) {
        input = std::make_unique<memory_source>(bytes_of(source.attr("read")()), poll_signals);
    } else {
        throw py::type_error(std::string("source must be a path or a binary file object, not ") +
                             Py_TYPE(source.ptr())->tp_name);
    }
    std::vector<finding> found;
    try {
        gil_released unlocked;
        check_px(*input, [&](const finding& f) { found.push_back(f); }, poll_signals);
    } catch (...) {
        raise_failure(std::current_exception(), filename);
    }
    std::vector<python_finding> out;
    for (finding& f : found)
        out.push_back({filename, f.line, severity_name(f.level), std::move(f.rule), std::move(f.message)});
    return out;
}

}  // namespace cubeflat_pxtable
