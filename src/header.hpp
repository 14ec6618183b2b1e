#pragma once

// The header of a PX file: its statements read into one model, then resolved into the
// cube that the writers walk.

#include "input.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cubeflat_core {

using item_lists = std::unordered_map<std::string, std::vector<std::string>>;

struct key_statement {
    std::string name;
    bool by_codes;
};

// The statements that shape the output, as read: names, labels and codes are trimmed
// bytes, never decoded. The first VALUES, CODES or KEYS statement for a name wins.
struct dimension_model {
    std::vector<std::string> dimensions;  // STUB then HEADING names, in statement order
    item_lists values;
    item_lists codes;
    std::vector<key_statement> keys;
    std::unordered_set<std::string> keyed;  // the names in `keys`
};

// Reads header statements from `lines` into `model` up to the first line that begins with
// "DATA=", and returns what follows the marker in the first part of that line (a view valid
// until the next read of `lines`; lines.line_ended() tells whether more of the line follows).
// A UTF-8 byte-order mark at the very start is skipped.
// Throws std::runtime_error("DATA= section not found in PX file") when there is no such line;
// exceptions of the source propagate.
std::string_view read_header(line_reader& lines, dimension_model& model);

// One dimension as written: the label and the code at each position. Without VALUES it has
// one position labelled with its own name; without CODES its labels serve as codes; an empty
// VALUES list still gives one position, with an empty label.
struct cube_dimension {
    std::string name;
    std::vector<std::string> labels;
    std::vector<std::string> codes;

    size_t positions() const { return labels.empty() ? 1 : labels.size(); }
    // Empty beyond the end of the list: a code list may be shorter than the labels.
    std::string_view label(size_t p) const { return item_at(labels, p); }
    std::string_view code(size_t p) const { return item_at(codes, p); }

private:
    static std::string_view item_at(const std::vector<std::string>& list, size_t p) {
        return p < list.size() ? std::string_view(list[p]) : std::string_view();
    }
};

// A keyed dimension: data rows name its position by label or by code.
struct cube_key {
    size_t dim;
    bool by_codes;
};

struct cube {
    std::vector<cube_dimension> dims;  // slowest first: the last one varies fastest
    std::vector<cube_key> keys;        // empty for a dense data section
};

// The cube that `model` describes. Allocates copies of the lists it uses.
cube resolve_cube(const dimension_model& model);

}  // namespace cubeflat_core
