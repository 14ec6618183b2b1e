#pragma once

// A JSON-stat 2.0 dataset, as Python's json module parses it, written as the UTF-8 text of a
// PX file, so that pxtable reads it with the one reader of the format.

#include <pybind11/pybind11.h>

#include <string>

namespace cubeflat_core {

// The PX file that holds `dataset` (a dict): its dimensions in `id` order, the categories in
// position order with their keys as CODES and labels as VALUES, the values as DATA (a null
// or a text as its mark, "." where the dataset gives neither), and the metadata from the
// dataset's own fields, the `extension.px` statements (which this project's writer puts
// there) taking precedence. Texts lose what a PX text cannot hold: a double quote becomes
// an apostrophe, a line break a space. Throws pybind11::value_error naming what is wrong
// with a dataset that cannot be read; allocates the whole text.
std::string px_from_jsonstat(const pybind11::handle& dataset);

}  // namespace cubeflat_core
