/*
 * Prepares the text of CSV rows so that writing a cell mostly copies ready bytes. csv_fields
 * escapes the dimension fields once and, where few enough, joins the tails that follow the value.
 * Each csv_rows keeps its own joined copy of the leading fields and, as the position moves,
 * rejoins only from the first slot affected. The fields must outlive the cursors, which hold a
 * reference and pointers into them.
 */
#include "csv_rows.hpp"

#include <algorithm>

namespace cubeflat_core {

csv_fields::csv_fields(const cube& c, bool include_codes, bool include_labels, const std::vector<bool>& dated,
                       const table_meaning* meaning_, annotations extra, interrupt_check check)
    : decoder(c.decoder.get()), meaning(meaning_) {
    interrupt_ticker ticker(check);
    bool any_column = !c.dims.empty() && (include_codes || include_labels);
    std::vector<size_t> longest(c.dims.size(), 0);  // by dimension, its longest field
    for (size_t d = 0; d < c.dims.size(); ++d) {
        const cube_dimension& dim = c.dims[d];
        any_column = any_column || dated[d];
        item_list list;
        // A comma per column, and quotes seldom: a long list is then allocated once.
        size_t per_position = size_t(include_codes) + include_labels + (dated[d] ? 11 : 0);
        size_t bytes = dim.positions() * per_position;
        if (include_codes) bytes += dim.code_list()->joined().size();
        if (include_labels) bytes += dim.labels->joined().size();
        list.reserve(dim.positions(), bytes);
        std::string field;
        for (size_t p = 0; p < dim.positions(); ++p) {
            ticker.tick();
            field.clear();
            if (include_codes) {
                append_csv_field(field, dim.code(p));
                field += ',';
            }
            if (include_labels) {
                append_csv_field(field, dim.label(p));
                field += ',';
            }
            if (dated[d]) {
                int32_t day = meaning->time[d].days[p];
                // A position without a date still gets its comma below, which keeps the columns
                // aligned.
                if (day != no_date) field += iso_date(day);
                field += ',';
            }
            list.push_back(field);
            longest[d] = std::max(longest[d], field.size());
        }
        fields.push_back(std::move(list));
    }
    if (extra.units || extra.notes) prejoin_tails(c, extra, ticker);
    // Rows start with a comma wherever no dimension field comes before the value.
    if (!any_column) lead = ",";
    lead_dims = fields.empty() ? 0 : fields.size() - 1;
    if (!fields.empty()) {
        // These pointers are taken only after the last list is in place, since they refer to
        // storage that `fields` owns.
        last_bytes = fields.back().joined().data();
        last_bounds = fields.back().offsets();
    }
    slot_of.assign(lead_dims, 0);
    for (size_t d = 0; d < lead_dims; ++d) {
        ticker.tick();
        // Stored before a slot may be added, so a one-position dimension refers to the next slot.
        // With sizes 1, 3, 1, 4, slot_of is 0, 0, 1: the first field joins `lead`, the second
        // dimension becomes slot 0 and the third goes into its fixed_after.
        slot_of[d] = slots.size();
        if (fields[d].size() > 1) slots.push_back({d, {}});
        else (slots.empty() ? lead : slots.back().fixed_after) += fields[d][0];
    }
    // Sized once for the longest row, so that a rejoin only copies bytes.
    lead_start = lead.size();
    size_t room = lead_start;
    for (const slot& s : slots) room += longest[s.dim] + s.fixed_after.size();
    lead.resize(room);
}

// With `notes_moved` false, text.notes is reused from the previous call, so the first call on a
// `text` has to pass true.
void csv_fields::join_tail(const std::vector<size_t>& position, bool notes_moved, tail_text& text) const {
    if (notes && notes_moved) {
        text.notes.clear();
        for (const auto* list : {&meaning->flags, &meaning->notes}) {
            // The comma comes before the empty check, so a table without flags or notes still has
            // both columns.
            text.notes += ',';
            if (list->empty()) continue;
            table_meaning::join_notes(*list, position, text.note);
            append_csv_field(text.notes, text.note);
        }
    }
    text.tail.clear();
    if (!unit_fields.empty()) text.tail += unit_fields[meaning->unit_dim == SIZE_MAX ? 0 : position[meaning->unit_dim]];
    text.tail += text.notes;
}

// The tail goes by the content dimension (its unit) and the dimensions the notes name.
// When the notes name at most one, the tails of every pair of positions of those (at most
// two) dimensions are joined up front, unless there are more than max_prejoined of them or
// they hold more than max_prejoined_bytes. Otherwise the tail is joined again whenever one
// of those dimensions moves.
void csv_fields::prejoin_tails(const cube& c, annotations extra, interrupt_ticker& ticker) {
    notes = extra.notes;
    if (extra.units)
        for (const std::string& unit : meaning->units) unit_fields.push_back("," + csv_escape(unit));
    // Stays SIZE_MAX on every early return below, which makes the first written row join its own
    // tail.
    tail_dims = SIZE_MAX;
    size_t named = SIZE_MAX;
    if (notes)
        for (const auto* list : {&meaning->flags, &meaning->notes})
            for (const cell_note& note : *list)
                for (size_t d = 0; d < note.at.size(); ++d)
                    if (note.at[d] != SIZE_MAX) {
                        if (named != SIZE_MAX && named != d) return;
                        named = d;
                    }
    size_t unit_dim = extra.units ? meaning->unit_dim : SIZE_MAX;
    // SIZE_MAX sorts last, so a lone dimension lands in `outer` and is moved to `inner` next. Unit
    // dimension 0 and named dimension 2 give outer 0 and inner 2.
    size_t outer = std::min(unit_dim, named), inner = std::max(unit_dim, named);
    if (inner == SIZE_MAX) inner = outer, outer = SIZE_MAX;
    size_t inner_positions = inner == SIZE_MAX ? 1 : c.dims[inner].positions();
    size_t outer_positions = outer == SIZE_MAX || outer == inner ? 1 : c.dims[outer].positions();
    // Dividing avoids an overflowing product, and the zero test comes first to protect the
    // division. With 300 inner positions the limit is 65536 / 300 = 218 outer ones.
    if (inner_positions == 0 || outer_positions == 0 || inner_positions > max_prejoined ||
        outer_positions > max_prejoined / inner_positions)
        return;
    std::vector<size_t> position(c.dims.size(), 0);
    tail_text text;
    for (size_t o = 0; o < outer_positions; ++o)
        for (size_t i = 0; i < inner_positions; ++i) {
            ticker.tick();
            if (outer_positions > 1) position[outer] = o;
            if (inner != SIZE_MAX) position[inner] = i;
            join_tail(position, true, text);
            if (text.tail.size() > max_prejoined_bytes - tail_fields.joined().size()) {
                // Emptied because tail_at takes a non-empty list as a complete set of tails.
                tail_fields = item_list();
                return;
            }
            tail_fields.push_back(text.tail);
        }
    tail_outer = outer_positions > 1 ? outer : SIZE_MAX;
    tail_inner = inner;
    inner_size = inner_positions;
    tail_dims = inner == SIZE_MAX ? 0 : inner + 1;
    first_tail = tail_fields[0];
    // When the inner dimension is the last, write finds the tail by the index of the last field,
    // so only a move of the outer dimension needs a new lookup.
    if (inner != SIZE_MAX && inner + 1 == c.dims.size()) {
        tail_bytes = tail_fields.joined().data();
        tail_row = tail_fields.offsets();
        tail_dims = tail_outer == SIZE_MAX ? 0 : tail_outer + 1;
    }
}

csv_rows::csv_rows(const csv_fields& fields, const std::vector<size_t>& start)
    : f_(fields),
      joined_(fields.lead),
      joined_size_(fields.lead_start),
      slot_start_(fields.slots.size(), fields.lead_start),
      next_bounds_(fields.last_bounds + (start.empty() ? 0 : start.back())),
      tail_dims_(fields.tail_dims),
      tail_(fields.first_tail),
      tail_row_(fields.tail_row) {
    join_from(0, start);
}

void csv_rows::join_from(size_t from, const std::vector<size_t>& position) {
    // Nothing to rejoin when only one-position dimensions follow, as slot_of then equals the
    // number of slots.
    if (from >= f_.slots.size()) return;
    char* const base = joined_.data();
    // Slots before `from` must already be joined, since their bytes stay and this offset was set
    // when they were. If slot 0 holds "AT,", a rejoin from slot 1 starts at lead_start + 3.
    char* p = base + slot_start_[from];
    for (size_t i = from; i < f_.slots.size(); ++i) {
        slot_start_[i] = p - base;
        size_t dim = f_.slots[i].dim;
        p = copy_short(p, f_.fields[dim][position[dim]]);
        p = copy_short(p, f_.slots[i].fixed_after);
    }
    // The string keeps its full size; only this count tells how much of it belongs to the current
    // row.
    joined_size_ = p - base;
}

std::string_view csv_rows::tail_at(const std::vector<size_t>& position, size_t from) {
    if (!f_.tail_fields.empty()) {
        // Tails lie in blocks of inner_size: with 4 inner positions, outer position 2 starts at 8
        // and inner position 3 is tail 11.
        size_t row = f_.tail_outer == SIZE_MAX ? 0 : position[f_.tail_outer] * f_.inner_size;
        if (tail_row_) {
            tail_row_ = f_.tail_fields.offsets() + row;
            // The empty result is not used, because write reads the tail through tail_row_
            // whenever that is set.
            return {};
        }
        return f_.tail_fields[row + position[f_.tail_inner]];
    }
    bool first = tail_dims_ == SIZE_MAX;
    const table_meaning& meaning = *f_.meaning;
    f_.join_tail(position, first || from < meaning.note_dims, tail_text_);
    size_t unit_dims = f_.unit_fields.empty() || meaning.unit_dim == SIZE_MAX ? 0 : meaning.unit_dim + 1;
    // Replaces the initial SIZE_MAX with the real bound, so later rows join a tail only when a
    // dimension it depends on moves.
    tail_dims_ = std::max(unit_dims, f_.notes ? meaning.note_dims : 0);
    return tail_text_.tail;
}

// The returned view refers to decoded_ and holds only until the next call.
std::string_view csv_rows::decoded(std::string_view value) {
    if (!decoder_) decoder_ = std::make_unique<text_decoder>(f_.decoder->name());
    decoded_.clear();
    decoder_->append(value, decoded_);
    return decoded_;
}

}  // namespace cubeflat_core
