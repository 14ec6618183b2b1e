// The pxtable module's check() (see pxtable_check.hpp).

#include "pxtable_check.hpp"

#include "check.hpp"
#include "pxtable_table.hpp"

#include <algorithm>

namespace cubeflat_pxtable {

namespace {

// The rules a select= or ignore= argument names: None, or an iterable of str.
std::vector<std::string> rules_of(const py::object& rules) {
    std::vector<std::string> out;
    if (rules.is_none()) return out;
    // A str is iterable too: "ab" would otherwise be taken as the rules "a" and "b".
    if (py::isinstance<py::str>(rules)) throw py::type_error("rules are a list of names, not one str");
    for (py::handle rule : rules) {
        std::string name = rule.cast<std::string>();
        // Refusing unknown names keeps a misspelt rule from silently selecting or ignoring
        // nothing.
        if (!known_rule(name)) throw py::value_error("unknown rule '" + name + "'");
        out.push_back(std::move(name));
    }
    return out;
}

bool named(const std::vector<std::string>& rules, const std::string& rule) {
    return std::find(rules.begin(), rules.end(), rule) != rules.end();
}

}  // namespace

std::vector<python_finding> check_source(const py::object& source, const py::object& select, const py::object& ignore) {
    // Parsed first, so a bad rule name raises before the source is opened or read.
    std::vector<std::string> selected = rules_of(select), ignored = rules_of(ignore);
    py::object filename = py::none();
    std::unique_ptr<byte_source> input;
    if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
        // PyOS_FSPath returns a new reference, or null with the Python error set.
        filename = py::reinterpret_steal<py::object>(PyOS_FSPath(source.ptr()));
        if (!filename) throw py::error_already_set();
        input = path_source(filename).second;
    } else if (py::hasattr(source, "read")) {
        input = std::make_unique<memory_source>(bytes_of(source.attr("read")()), poll_signals);
    } else {
        // Has to throw: `input` is still null here and is dereferenced below.
        refuse_source(source);
    }
    std::vector<finding> found;
    try {
        // Declared inside the try block, so it is destroyed before the handler deals with Python
        // exceptions. Until then the callback may touch only C++ data such as `found`.
        gil_released unlocked;
        check_px(*input, [&](const finding& f) { found.push_back(f); }, poll_signals);
    } catch (...) {
        raise_failure(std::current_exception(), filename);
    }
    std::vector<python_finding> out;
    // Keeps the order of discovery. ignore wins over select: a rule named in both is left out.
    for (finding& f : found)
        if ((selected.empty() || named(selected, f.rule)) && !named(ignored, f.rule))
            out.push_back({filename, f.line, severity_name(f.level), std::move(f.rule), std::move(f.message)});
    return out;
}

}  // namespace cubeflat_pxtable
