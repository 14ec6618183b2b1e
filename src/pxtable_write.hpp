// Internal to the pxtable module: write() and Table.to_jsonstat(), which write a table out.
#pragma once

#include "pxtable_table.hpp"

#include <optional>
#include <string>
#include <vector>

namespace cubeflat_pxtable {

using names = std::optional<std::vector<std::string>>;

void write_table(const py::object& data, const py::object& target, const names& stub, const names& heading,
                 const std::optional<py::dict>& metadata, const std::string& encoding, const names& keys);

py::object table_to_jsonstat(const table& t, const py::object& target);

}  // namespace cubeflat_pxtable
