#include "csv_writer.hpp"

#include "column_names.hpp"
#include "utils.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace cubeflat_core {

namespace {

// UTF-8 output is meant for tools that read it as a table, so its names are made unique
// there; otherwise the header keeps the file's names as they stand.
void write_header_line(const cube& c, bool include_codes, bool include_labels, const std::vector<bool>& dated,
                       const table_meaning* meaning, annotations extra, out_buffer& out) {
    std::vector<std::string> names = column_names(c, include_codes, include_labels, dated,
                                                  extra.code_names ? &meaning->identifiers : nullptr);
    std::vector<std::string> cell_columns{"value", "symbol"};
    if (extra.units) cell_columns.push_back("unit");
    if (extra.notes) cell_columns.insert(cell_columns.end(), {"flag", "note"});
    if (c.decoder) make_names_unique(names, cell_columns);
    std::string line;
    for (const std::string& name : names) {
        if (!line.empty()) line += ',';
        append_csv_field(line, name);
    }
    for (const std::string& name : cell_columns)
        if (name != "symbol") line += "," + name;
    out.append(line + "\n");
}

// By dimension: whether it gets a date column.
std::vector<bool> dated_dimensions(const cube& c, const table_meaning* meaning, annotations extra) {
    std::vector<bool> dated(c.dims.size(), false);
    if (meaning && extra.dates)
        for (size_t d = 0; d < dated.size(); ++d) dated[d] = meaning->time[d].time;
    return dated;
}

// Writes one row per cell. The dimension fields are escaped once per position, and the
// fields of all but the last dimension are kept joined, since they change only when the
// last one wraps. Dimensions of one position never change: their fields are joined once,
// after the field of the dimension before them, so a rejoin costs what changed.
class csv_rows {
public:
    csv_rows(const cube& c, bool include_codes, bool include_labels, const std::vector<bool>& dated,
             const table_meaning* meaning, annotations extra, interrupt_check check)
        : decoder_(c.decoder.get()), meaning_(meaning) {
        interrupt_ticker ticker(check);
        bool any_column = !c.dims.empty() && (include_codes || include_labels);
        std::vector<size_t> longest(c.dims.size(), 0);  // by dimension, its longest field
        for (size_t d = 0; d < c.dims.size(); ++d) {
            const cube_dimension& dim = c.dims[d];
            any_column = any_column || dated[d];
            item_list fields;
            // A comma per column, and quotes seldom: a long list is then allocated once.
            size_t per_position = size_t(include_codes) + include_labels + (dated[d] ? 11 : 0);
            size_t bytes = dim.positions() * per_position;
            if (include_codes) bytes += dim.code_list()->joined().size();
            if (include_labels) bytes += dim.labels->joined().size();
            fields.reserve(dim.positions(), bytes);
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
                    int32_t day = meaning_->time[d].days[p];
                    if (day != no_date) field += iso_date(day);
                    field += ',';
                }
                fields.push_back(field);
                longest[d] = std::max(longest[d], field.size());
            }
            fields_.push_back(std::move(fields));
        }
        if (extra.units || extra.notes) prejoin_tails(c, extra, ticker);
        // Rows start with a comma wherever no dimension field comes before the value.
        if (!any_column) joined_ = ",";
        lead_dims_ = fields_.empty() ? 0 : fields_.size() - 1;
        if (!fields_.empty()) {
            last_bytes_ = fields_.back().joined().data();
            last_bounds_ = next_bounds_ = fields_.back().offsets();
        }
        slot_of_.assign(lead_dims_, 0);
        for (size_t d = 0; d < lead_dims_; ++d) {
            ticker.tick();
            slot_of_[d] = slots_.size();
            if (fields_[d].size() > 1) slots_.push_back({d, {}, 0});
            else (slots_.empty() ? joined_ : slots_.back().fixed_after) += fields_[d][0];
        }
        // joined_ is sized once for the longest row, so that a rejoin only copies bytes.
        joined_size_ = joined_.size();
        size_t room = joined_size_;
        for (const slot& s : slots_) room += longest[s.dim] + s.fixed_after.size();
        joined_.resize(room);
        if (!slots_.empty()) slots_[0].start = joined_size_;
        join_from(0, std::vector<size_t>(c.dims.size(), 0));
    }

    // Writes the row of the cell that `cells` handed out last. A value that trims to a lone
    // "." is left empty.
    // `annotated`: the unit, flag and note columns are asked for; without them the row
    // writer is compiled without their fields.
    template <bool annotated>
    void write(std::string_view value, const cell_reader& cells, out_buffer& out) {
        const std::vector<size_t>& position = cells.position();
        size_t from = cells.changed_from();
        // The last dimension mostly steps by one: its field then has the bounds after the ones before.
        const uint32_t* at = next_bounds_;
        if (from < lead_dims_) {
            join_from(slot_of_[from], position);
            at = last_bounds_ + position[lead_dims_];
        }
        next_bounds_ = at + 1;
        std::string_view lead(joined_.data(), joined_size_);
        std::string_view last(last_bytes_ + at[0], at[1] - at[0]);
        bool quote = cells.special();
        if (!value.empty() && (value[0] == '.' || value[0] == '"') && trim_view(value) == ".") {
            value = {};
            quote = false;
        }
        if (decoder_ && cells.high()) {
            value = decoded(value);
            quote = needs_csv_quotes(value);
        }
        if constexpr (annotated) {
            if (from < tail_dims_) tail_ = tail_at(position, from);
            std::string_view tail = tail_;
            if (tail_row_) {
                // The tail goes by the last dimension: its index is the last field's.
                const uint32_t* t = tail_row_ + (at - last_bounds_);
                tail = std::string_view(tail_bytes_ + t[0], t[1] - t[0]);
            }
            out.put_row(lead, last, value, quote, tail);
        } else {
            out.put_row(lead, last, value, quote);
        }
    }

private:
    // A dimension of more than one position, other than the last: where its field starts in
    // joined_, and the fields of the one-position dimensions that follow it.
    struct slot {
        size_t dim;
        std::string fixed_after;
        size_t start;
    };

    // Rejoins the fields from slot `from` onwards.
    void join_from(size_t from, const std::vector<size_t>& position) {
        if (from >= slots_.size()) return;
        char* const base = joined_.data();
        char* p = base + slots_[from].start;
        for (size_t i = from; i < slots_.size(); ++i) {
            slots_[i].start = p - base;
            p = copy_short(p, fields_[slots_[i].dim][position[slots_[i].dim]]);
            p = copy_short(p, slots_[i].fixed_after);
        }
        joined_size_ = p - base;
    }

    // The unit, flag and note fields of the cell at `position` into tail_field_; the flag and
    // note fields are joined again only when `notes_moved`.
    void join_tail(const std::vector<size_t>& position, bool notes_moved) {
        if (notes_ && notes_moved) {
            notes_field_.clear();
            for (const auto* list : {&meaning_->flags, &meaning_->notes}) {
                notes_field_ += ',';
                if (list->empty()) continue;
                table_meaning::join_notes(*list, position, note_);
                append_csv_field(notes_field_, note_);
            }
        }
        tail_field_.clear();
        if (!unit_fields_.empty())
            tail_field_ += unit_fields_[meaning_->unit_dim == SIZE_MAX ? 0 : position[meaning_->unit_dim]];
        tail_field_ += notes_field_;
    }

    // The tail goes by the content dimension (its unit) and the dimensions the notes name.
    // When the notes name at most one, the tails of every pair of positions of those (at most
    // two) dimensions are joined up front, unless there are more than max_prejoined of them or
    // they hold more than max_prejoined_bytes. Otherwise the tail is joined again whenever one
    // of those dimensions moves.
    void prejoin_tails(const cube& c, annotations extra, interrupt_ticker& ticker) {
        notes_ = extra.notes;
        if (extra.units)
            for (const std::string& unit : meaning_->units) unit_fields_.push_back("," + csv_escape(unit));
        tail_dims_ = SIZE_MAX;  // until the first cell has joined its tail
        size_t named = SIZE_MAX;
        if (notes_)
            for (const auto* list : {&meaning_->flags, &meaning_->notes})
                for (const cell_note& note : *list)
                    for (size_t d = 0; d < note.at.size(); ++d)
                        if (note.at[d] != SIZE_MAX) {
                            if (named != SIZE_MAX && named != d) return;
                            named = d;
                        }
        size_t unit_dim = extra.units ? meaning_->unit_dim : SIZE_MAX;
        size_t outer = std::min(unit_dim, named), inner = std::max(unit_dim, named);
        if (inner == SIZE_MAX) inner = outer, outer = SIZE_MAX;
        size_t inner_size = inner == SIZE_MAX ? 1 : c.dims[inner].positions();
        size_t outer_size = outer == SIZE_MAX || outer == inner ? 1 : c.dims[outer].positions();
        if (inner_size == 0 || outer_size == 0 || inner_size > max_prejoined || outer_size > max_prejoined / inner_size)
            return;
        std::vector<size_t> position(c.dims.size(), 0);
        for (size_t o = 0; o < outer_size; ++o)
            for (size_t i = 0; i < inner_size; ++i) {
                ticker.tick();
                if (outer_size > 1) position[outer] = o;
                if (inner != SIZE_MAX) position[inner] = i;
                join_tail(position, true);
                if (tail_field_.size() > max_prejoined_bytes - tail_fields_.joined().size()) {
                    tail_fields_ = item_list();
                    return;
                }
                tail_fields_.push_back(tail_field_);
            }
        tail_outer_ = outer_size > 1 ? outer : SIZE_MAX;
        tail_inner_ = inner;
        inner_size_ = inner_size;
        tail_dims_ = inner == SIZE_MAX ? 0 : inner + 1;
        tail_ = tail_fields_[0];
        if (inner != SIZE_MAX && inner + 1 == c.dims.size()) {
            tail_bytes_ = tail_fields_.joined().data();
            tail_row_ = tail_fields_.offsets();
            tail_dims_ = tail_outer_ == SIZE_MAX ? 0 : tail_outer_ + 1;
        }
    }

    // The tail of the cell at `position`, where the first `from` dimensions did not move.
    // Where the tail goes by the last dimension, this only moves tail_row_ to the tails of
    // the outer dimension's position.
    std::string_view tail_at(const std::vector<size_t>& position, size_t from) {
        if (!tail_fields_.empty()) {
            size_t row = tail_outer_ == SIZE_MAX ? 0 : position[tail_outer_] * inner_size_;
            if (tail_row_) {
                tail_row_ = tail_fields_.offsets() + row;
                return {};
            }
            return tail_fields_[row + position[tail_inner_]];
        }
        bool first = tail_dims_ == SIZE_MAX;
        join_tail(position, first || from < meaning_->note_dims);
        size_t unit_dims = unit_fields_.empty() || meaning_->unit_dim == SIZE_MAX ? 0 : meaning_->unit_dim + 1;
        tail_dims_ = std::max(unit_dims, notes_ ? meaning_->note_dims : 0);
        return tail_field_;
    }

    static constexpr size_t max_prejoined = 1 << 16, max_prejoined_bytes = 1 << 24;

    std::string_view decoded(std::string_view value) {
        decoded_.clear();
        decoder_->append(value, decoded_);
        return decoded_;
    }

    const text_decoder* decoder_;
    const table_meaning* meaning_;          // null without added columns
    bool notes_ = false;
    std::vector<std::string> unit_fields_;  // ",unit" by position of the unit dimension
    // The fields after the value (unit, flag, note) change only when one of the first
    // tail_dims_ dimensions moves (0: never).
    size_t tail_dims_ = 0;
    std::string_view tail_;
    // Prejoined tails by position of tail_inner_, within each position of tail_outer_ (SIZE_MAX:
    // none), or empty where the tail is joined again as it changes, into tail_field_.
    item_list tail_fields_;
    size_t tail_outer_ = SIZE_MAX, tail_inner_ = SIZE_MAX, inner_size_ = 1;
    // Where the inner dimension is the last one: the tails of the outer one's position.
    const char* tail_bytes_ = nullptr;
    const uint32_t* tail_row_ = nullptr;
    std::string tail_field_, notes_field_, note_;
    std::string decoded_;
    std::vector<item_list> fields_;  // by dimension, the fields of each position
    size_t lead_dims_ = 0;           // all but the last dimension
    // The fields of the last one, and the bounds of the field that follows the last written.
    // A cube without dimensions has one cell, whose last field is empty.
    static constexpr uint32_t no_bounds[2] = {0, 0};
    const char* last_bytes_ = "";
    const uint32_t* last_bounds_ = no_bounds;
    const uint32_t* next_bounds_ = no_bounds;
    std::string joined_;          // the fields of all but the last dimension, in its first joined_size_ bytes
    size_t joined_size_ = 0;
    std::vector<slot> slots_;
    std::vector<size_t> slot_of_;  // by dimension: the first slot at or after it
};

template <bool annotated>
void write_rows(csv_rows& rows, cell_reader& cells, out_buffer& out, interrupt_check check) {
    interrupt_ticker ticker(check);
    std::string_view value;
    while (!out.failed() && cells.next(value)) {
        try {
            ticker.tick();
        } catch (...) {
            out.discard();  // a stopped conversion hands nothing more to the sink
            throw;
        }
        rows.template write<annotated>(value, cells, out);
    }
}

}  // namespace

// Flattened so that the cell walk and the field writers are inlined into this loop however
// many other callers (the checker, the Arrow writer) they have.
[[gnu::flatten]] void write_csv(const cube& c, cell_reader& cells, bool include_codes, bool include_labels,
                                out_buffer& out, interrupt_check check, const table_meaning* meaning,
                                annotations extra) {
    std::vector<bool> dated = dated_dimensions(c, meaning, extra);
    if (!meaning) extra = {};
    write_header_line(c, include_codes, include_labels, dated, meaning, extra, out);
    csv_rows rows(c, include_codes, include_labels, dated, meaning, extra, check);
    if (extra.units || extra.notes)
        write_rows<true>(rows, cells, out, check);
    else
        write_rows<false>(rows, cells, out, check);
}

}  // namespace cubeflat_core
