#pragma once

// The names of the columns that a cube's dimensions get, shared by the CSV and Arrow writers.

#include "header.hpp"

#include <string>
#include <vector>

namespace cubeflat_core {

// One name per dimension column, in column order: the dimension's name, or `<name>_code` and
// `<name>_label` when both codes and labels are chosen; none when neither is. Allocates.
std::vector<std::string> column_names(const cube& c, bool include_codes, bool include_labels);

// Makes `names` fit for tools that take a table's column names as unique identifiers and
// ignore their case. A NUL byte becomes U+FFFD. A name equal to `value`, `symbol` or an
// earlier name, ASCII letters compared without regard to case, gets the first of "_2",
// "_3", ... that makes it unique, so the cell columns always keep `value` and `symbol`.
void make_names_unique(std::vector<std::string>& names);

}  // namespace cubeflat_core
