#pragma once

// The rows of the CSV: the fields every row shares, escaped and joined once per table
// (csv_fields), and a cursor that writes the row of one cell after another from them
// (csv_rows). Threads that write rows of one table at once share the fields, each with a
// cursor of its own.

#include "encoding.hpp"
#include "header.hpp"
#include "input.hpp"
#include "meaning.hpp"
#include "out_buffer.hpp"
#include "utils.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cubeflat_core {

// The unit, flag and note fields of a cell, joined as it moves.
struct tail_text {
    std::string tail, notes, note;
};

// The fields of each position of each dimension, escaped once: the dimension fields of all
// but the last dimension are kept joined by a cursor, since they change only when the last
// one wraps. Dimensions of one position never change: their fields are joined once, after
// the field of the dimension before them, so a rejoin costs what changed. Read only once
// built; it holds pointers into itself, so it stays where it was built.
struct csv_fields {
    // `dated`: by dimension, whether it gets a date column. `meaning`: null without added
    // columns. Calls `check` (when set) every so many positions.
    csv_fields(const cube& c, bool include_codes, bool include_labels, const std::vector<bool>& dated,
               const table_meaning* meaning, annotations extra, interrupt_check check);
    csv_fields(const csv_fields&) = delete;
    csv_fields& operator=(const csv_fields&) = delete;

    // The unit, flag and note fields of the cell at `position` into text.tail; the flag and
    // note fields are joined again only when `notes_moved`.
    void join_tail(const std::vector<size_t>& position, bool notes_moved, tail_text& text) const;

    // A dimension of more than one position, other than the last, and the fields of the
    // one-position dimensions that follow it.
    struct slot {
        size_t dim;
        std::string fixed_after;
    };

    const text_decoder* decoder;
    const table_meaning* meaning;
    bool notes = false;
    std::vector<std::string> unit_fields;  // ",unit" by position of the unit dimension
    // The fields after the value (unit, flag, note) change only when one of the first
    // tail_dims dimensions moves (0: never; SIZE_MAX: until the first cell has joined its tail).
    size_t tail_dims = 0;
    // Prejoined tails by position of tail_inner, within each position of tail_outer (SIZE_MAX:
    // none), or empty where the tail is joined again as it changes.
    item_list tail_fields;
    size_t tail_outer = SIZE_MAX, tail_inner = SIZE_MAX, inner_size = 1;
    std::string_view first_tail;  // the tail of the first cell, when it is prejoined
    // Where the inner dimension is the last one: the tails by its position, starting with
    // those of the outer one's first position.
    const char* tail_bytes = nullptr;
    const uint32_t* tail_row = nullptr;
    std::vector<item_list> fields;  // by dimension, the fields of each position
    size_t lead_dims = 0;           // all but the last dimension
    // The fields of the last one. A cube without dimensions has one cell, whose last field
    // is empty.
    static constexpr uint32_t no_bounds[2] = {0, 0};
    const char* last_bytes = "";
    const uint32_t* last_bounds = no_bounds;
    // The start of every row (a comma where no dimension field comes before the value, and
    // the fields of one-position dimensions before the first slot), then room for the
    // longest row's lead.
    std::string lead;
    size_t lead_start = 0;
    std::vector<slot> slots;
    std::vector<size_t> slot_of;  // by dimension: the first slot at or after it

private:
    void prejoin_tails(const cube& c, annotations extra, interrupt_ticker& ticker);
    static constexpr size_t max_prejoined = 1 << 16, max_prejoined_bytes = 1 << 24;
};

// Writes rows from `fields`, cell after cell, starting at any cell.
class csv_rows {
public:
    // `start`: the position of the first cell to be written.
    csv_rows(const csv_fields& fields, const std::vector<size_t>& start);

    // Writes the row of the cell at `position`, where the dimensions before `from` did not
    // move since the cell written last (0 for the first cell). `special`: the value holds a
    // comma or a double quote; `high`: a byte of 0x80 or more. A value that trims to a lone
    // "." is left empty.
    // `annotated`: the unit, flag and note columns are asked for; without them the row
    // writer is compiled without their fields.
    template <bool annotated>
    void write(std::string_view value, bool special, bool high, const std::vector<size_t>& position, size_t from,
               out_buffer& out) {
        // The last dimension mostly steps by one: its field then has the bounds after the ones before.
        const uint32_t* at = next_bounds_;
        if (from < f_.lead_dims) {
            join_from(f_.slot_of[from], position);
            at = f_.last_bounds + position[f_.lead_dims];
        }
        next_bounds_ = at + 1;
        std::string_view lead(joined_.data(), joined_size_);
        std::string_view last(f_.last_bytes + at[0], at[1] - at[0]);
        bool quote = special;
        if (!value.empty() && (value[0] == '.' || value[0] == '"') && trim_view(value) == ".") {
            value = {};
            quote = false;
        }
        if (f_.decoder && high) {
            value = decoded(value);
            quote = needs_csv_quotes(value);
        }
        if constexpr (annotated) {
            if (from < tail_dims_) tail_ = tail_at(position, from);
            std::string_view tail = tail_;
            if (tail_row_) {
                // The tail goes by the last dimension: its index is the last field's.
                const uint32_t* t = tail_row_ + (at - f_.last_bounds);
                tail = std::string_view(f_.tail_bytes + t[0], t[1] - t[0]);
            }
            out.put_row(lead, last, value, quote, tail);
        } else {
            out.put_row(lead, last, value, quote);
        }
    }

private:
    // Rejoins the fields from slot `from` onwards.
    void join_from(size_t from, const std::vector<size_t>& position);
    // The tail of the cell at `position`, where the first `from` dimensions did not move.
    // Where the tail goes by the last dimension, this only moves tail_row_ to the tails of
    // the outer dimension's position.
    std::string_view tail_at(const std::vector<size_t>& position, size_t from);
    std::string_view decoded(std::string_view value);

    const csv_fields& f_;
    std::string joined_;  // the fields of all but the last dimension, in its first joined_size_ bytes
    size_t joined_size_;
    std::vector<size_t> slot_start_;  // by slot, where its field starts in joined_
    const uint32_t* next_bounds_;     // the bounds of the field that follows the last written
    size_t tail_dims_;
    std::string_view tail_;
    const uint32_t* tail_row_;
    tail_text tail_text_;
    // A decoder of its own, since decoders are not thread-safe.
    std::unique_ptr<text_decoder> decoder_;
    std::string decoded_;
};

}  // namespace cubeflat_core
