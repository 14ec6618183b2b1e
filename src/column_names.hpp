#pragma once

// The names of the columns that a cube's dimensions get, shared by the CSV and Arrow writers.

#include "header.hpp"

#include <string>
#include <vector>

namespace cubeflat_core {

// One name per dimension column, in column order: the dimension's name, or `<name>_code` and
// `<name>_label` when both codes and labels are chosen; none when neither is. Allocates.
std::vector<std::string> column_names(const cube& c, bool include_codes, bool include_labels);

// column_names with `<name>_date` after the columns of each dimension whose entry in `dated`
// is set, `<name>` taken from `names` (one per dimension) when given, else the dimension's
// name. Allocates.
std::vector<std::string> column_names(const cube& c, bool include_codes, bool include_labels,
                                      const std::vector<bool>& dated, const std::vector<std::string>* names = nullptr);

// Makes `names` fit for tools that take a table's column names as unique identifiers and
// ignore their case. A NUL byte becomes U+FFFD. A name equal to `value`, `symbol` or an
// earlier name, ASCII letters compared without regard to case, gets the first of "_2",
// "_3", ... that makes it unique, so the cell columns always keep `value` and `symbol`.
void make_names_unique(std::vector<std::string>& names);
// The same, keeping `reserved` (lower case) for the cell columns instead of `value` and `symbol`.
void make_names_unique(std::vector<std::string>& names, const std::vector<std::string>& reserved);

}  // namespace cubeflat_core
