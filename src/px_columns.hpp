#pragma once

// The Arrow-consuming half of the PX writer: a table in long form, read as an Arrow C stream,
// its columns found and checked, each batch checked against the shape its schema promises
// before any of it is read, its rows' texts turned into each dimension's positions.

#include "arrow_c_abi.h"
#include "arrow_stream.hpp"
#include "input.hpp"
#include "px_encode.hpp"
#include "px_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace cubeflat_core::px_write {

enum class text_layout { utf8, large_utf8, view };

inline bool text_format(std::string_view format, text_layout& layout) {
    if (format == "u") layout = text_layout::utf8;
    else if (format == "U") layout = text_layout::large_utf8;
    else if (format == "vu") layout = text_layout::view;
    else return false;
    return true;
}

inline bool integer_format(std::string_view format) {
    return format.size() == 1 && std::strchr("csilCSIL", format[0]);
}

struct column_type {
    text_layout layout{};
    bool dictionary = false;
    char index = 0;  // the index type of a dictionary column
};

inline bool text_type(const ArrowSchema* s, column_type& type) {
    if (s->dictionary) {
        type.dictionary = true;
        type.index = s->format[0];
        return integer_format(s->format) && text_format(s->dictionary->format, type.layout);
    }
    return text_format(s->format, type.layout);
}

// The `value` column: a float, an integer, or a decimal of `bits` bits whose integer is
// scaled by 10^-scale.
struct value_type {
    char format = 0;  // 'g', 'f', an integer format, or 'd'
    int bits = 0, scale = 0;
};

inline bool valid_at(const ArrowArray* a, int64_t i) {
    auto bits = static_cast<const uint8_t*>(a->buffers[0]);
    if (!bits || a->null_count == 0) return true;
    int64_t at = a->offset + i;
    return bits[at >> 3] >> (at & 7) & 1;
}

inline std::string_view text_at(const ArrowArray* a, text_layout layout, int64_t i) {
    int64_t at = a->offset + i;
    switch (layout) {
    case text_layout::utf8: {
        auto offsets = static_cast<const int32_t*>(a->buffers[1]);
        return {static_cast<const char*>(a->buffers[2]) + offsets[at], size_t(offsets[at + 1] - offsets[at])};
    }
    case text_layout::large_utf8: {
        auto offsets = static_cast<const int64_t*>(a->buffers[1]);
        return {static_cast<const char*>(a->buffers[2]) + offsets[at], size_t(offsets[at + 1] - offsets[at])};
    }
    case text_layout::view: {
        auto view = static_cast<const char*>(a->buffers[1]) + 16 * at;
        int32_t length, buffer, offset;
        std::memcpy(&length, view, 4);
        if (length <= 12) return {view + 4, size_t(length)};
        std::memcpy(&buffer, view + 8, 4);
        std::memcpy(&offset, view + 12, 4);
        return {static_cast<const char*>(a->buffers[2 + buffer]) + offset, size_t(length)};
    }
    }
    return {};
}

// An integer of `type`; a uint64 above 2^63 - 1 comes out negative, which callers that take
// it as an index refuse as out of range.
inline int64_t index_at(const ArrowArray* a, char type, int64_t i) {
    int64_t at = a->offset + i;
    const void* p = a->buffers[1];
    switch (type) {
    case 'c': return static_cast<const int8_t*>(p)[at];
    case 'C': return static_cast<const uint8_t*>(p)[at];
    case 's': return static_cast<const int16_t*>(p)[at];
    case 'S': return static_cast<const uint16_t*>(p)[at];
    case 'i': return static_cast<const int32_t*>(p)[at];
    case 'I': return static_cast<const uint32_t*>(p)[at];
    case 'l': return static_cast<const int64_t*>(p)[at];
    default: return static_cast<int64_t>(static_cast<const uint64_t*>(p)[at]);
    }
}

// The double nearest to the decimal in row i.
double decimal_at(const ArrowArray* a, const value_type& type, int64_t i);

inline double value_at(const ArrowArray* a, const value_type& type, int64_t i) {
    int64_t at = a->offset + i;
    const void* p = a->buffers[1];
    switch (type.format) {
    case 'g': return static_cast<const double*>(p)[at];
    case 'f': return static_cast<const float*>(p)[at];
    case 'L': return static_cast<double>(static_cast<const uint64_t*>(p)[at]);
    case 'd': return decimal_at(a, type, i);
    default: return static_cast<double>(index_at(a, type.format, i));
    }
}

// A text column of one batch, plain or dictionary-encoded, whose texts are turned into ids
// by `resolve`, asked once per dictionary entry, or once per run of equal texts.
class text_ids {
public:
    // The ids learnt for a dictionary are kept while the next batch brings one of the same
    // bytes: compared by content, as the buffers of a batch released may hold another's.
    void bind(const ArrowArray* a, const column_type& type) {
        array_ = a;
        type_ = type;
        if (type.dictionary) {
            dictionary_ = *a->dictionary;
            dictionary_bytes(dictionary_, type.layout, scratch_);
            if (scratch_ != bytes_ || ids_.size() != static_cast<size_t>(dictionary_.length)) {
                bytes_.swap(scratch_);
                ids_.assign(static_cast<size_t>(dictionary_.length), -1);
                unknown_ = ids_.size();
            }
        }
        has_last_ = false;
    }

    // Drops the ids learnt, before another pass.
    void forget() {
        bytes_.clear();
        ids_.clear();
        unknown_ = 0;
    }

    bool null(int64_t row) const { return !valid_at(array_, row); }

    std::string_view text(int64_t row) const {
        if (!type_.dictionary) return text_at(array_, type_.layout, row);
        return text_at(&dictionary_, type_.layout, entry(row));
    }

    template <class Resolve>
    uint32_t id(int64_t row, Resolve&& resolve) {
        if (type_.dictionary) {
            int64_t index = entry(row);
            int64_t& id = ids_[static_cast<size_t>(index)];
            if (id < 0) id = resolve(text_at(&dictionary_, type_.layout, index), row), --unknown_;
            return static_cast<uint32_t>(id);
        }
        std::string_view t = text_at(array_, type_.layout, row);
        if (!has_last_ || t != last_) {
            last_ = t;
            last_id_ = resolve(t, row);
            has_last_ = true;
        }
        return last_id_;
    }

    // Gives each entry of a dictionary that has no id yet the one `find` returns for its text,
    // unless that is -1, so that rows may then take their ids with found(). Does nothing to a
    // column of plain texts.
    template <class Find>
    void find_entries(Find&& find) {
        if (!type_.dictionary) return;
        for (size_t e = 0; e < ids_.size(); ++e)
            if (ids_[e] < 0 && (ids_[e] = find(text_at(&dictionary_, type_.layout, static_cast<int64_t>(e)))) >= 0) --unknown_;
    }

    // The id of the dictionary entry in `row` if it has one, else -1 (for an index out of
    // range too). Reads only, as add_found() does, so threads may call them at once.
    int64_t found(int64_t row) const {
        auto index = static_cast<uint64_t>(index_at(array_, type_.index, row));
        return index < ids_.size() ? ids_[index] : -1;
    }

    // Adds id × stride to at[row - from] for the rows from `from` on, up to `to` or to the
    // first row whose entry has no id (or an index out of range), which it returns.
    int64_t add_found(int64_t from, int64_t to, uint64_t stride, uint64_t* at) const {
        switch (type_.index) {
        case 'c': return add_found_indices<int8_t>(from, to, stride, at);
        case 'C': return add_found_indices<uint8_t>(from, to, stride, at);
        case 's': return add_found_indices<int16_t>(from, to, stride, at);
        case 'S': return add_found_indices<uint16_t>(from, to, stride, at);
        case 'i': return add_found_indices<int32_t>(from, to, stride, at);
        case 'I': return add_found_indices<uint32_t>(from, to, stride, at);
        case 'l': return add_found_indices<int64_t>(from, to, stride, at);
        default: return add_found_indices<uint64_t>(from, to, stride, at);
        }
    }

    bool dictionary() const { return type_.dictionary; }
    bool has_nulls() const { return array_->null_count != 0; }

    // Adds id × stride to at[row - from] for the rows [from, to) of a dictionary column
    // without nulls, in tight loops (stride 0 only learns the ids, and `at` may then be null);
    // false, having done nothing, for any other column.
    template <class Resolve>
    bool add_ids(int64_t from, int64_t to, uint64_t stride, uint64_t* at, Resolve&& resolve) {
        if (!type_.dictionary || array_->null_count != 0) return false;
        switch (type_.index) {
        case 'c': add_indices<int8_t>(from, to, stride, at, resolve); break;
        case 'C': add_indices<uint8_t>(from, to, stride, at, resolve); break;
        case 's': add_indices<int16_t>(from, to, stride, at, resolve); break;
        case 'S': add_indices<uint16_t>(from, to, stride, at, resolve); break;
        case 'i': add_indices<int32_t>(from, to, stride, at, resolve); break;
        case 'I': add_indices<uint32_t>(from, to, stride, at, resolve); break;
        case 'l': add_indices<int64_t>(from, to, stride, at, resolve); break;
        default: add_indices<uint64_t>(from, to, stride, at, resolve); break;
        }
        return true;
    }

private:
    // What makes the texts of a dictionary: its offsets and their data, or each view's text.
    static void dictionary_bytes(const ArrowArray& d, text_layout layout, std::string& out) {
        out.clear();
        if (d.length == 0) return;
        auto append = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
        if (layout == text_layout::view) {
            for (int64_t i = 0; i < d.length; ++i) {
                std::string_view text = text_at(&d, layout, i);
                uint64_t n = text.size();
                append(&n, sizeof n);
                out += text;
            }
            return;
        }
        size_t width = layout == text_layout::utf8 ? 4 : 8;
        append(static_cast<const char*>(d.buffers[1]) + width * d.offset, width * (d.length + 1));
        std::string_view first = text_at(&d, layout, 0), last = text_at(&d, layout, d.length - 1);
        append(first.data(), static_cast<size_t>(last.data() + last.size() - first.data()));
    }

    template <class Index>
    int64_t add_found_indices(int64_t from, int64_t to, uint64_t stride, uint64_t* at) const {
        auto indices = static_cast<const Index*>(array_->buffers[1]) + array_->offset;
        const int64_t* ids = ids_.data();
        const uint64_t known = ids_.size();
        // Every entry has its id: when the highest index is in range (found as in
        // add_indices), the rows take theirs unchecked, in a loop without branches.
        if (unknown_ == 0 && from < to) {
            using Unsigned = std::make_unsigned_t<Index>;
            Unsigned high = 0;
            for (int64_t r = from; r < to; ++r) high = std::max(high, static_cast<Unsigned>(indices[r]));
            if (!(std::is_signed_v<Index> && high > static_cast<Unsigned>(std::numeric_limits<Index>::max())) && high < known) {
                for (int64_t row = from; row < to; ++row) at[row - from] += static_cast<uint64_t>(ids[static_cast<uint64_t>(indices[row])]) * stride;
                return to;
            }
        }
        for (int64_t row = from; row < to; ++row) {
            auto index = static_cast<uint64_t>(indices[row]);
            if (index >= known || ids[index] < 0) return row;
            at[row - from] += static_cast<uint64_t>(ids[index]) * stride;
        }
        return to;
    }

    int64_t entry(int64_t row) const {
        int64_t index = index_at(array_, type_.index, row);
        if (static_cast<uint64_t>(index) >= ids_.size()) refuse("a dictionary index is out of range");
        return index;
    }

    template <class Index, class Resolve>
    void add_indices(int64_t from, int64_t to, uint64_t stride, uint64_t* at, Resolve& resolve) {
        auto indices = static_cast<const Index*>(array_->buffers[1]) + array_->offset;
        int64_t* ids = ids_.data();
        const uint64_t known = ids_.size();
        int64_t row = from;
        for (; row < to && unknown_ > 0; ++row) {
            auto index = static_cast<uint64_t>(indices[row]);
            if (index >= known) refuse("a dictionary index is out of range");
            if (ids[index] < 0) {
                ids[index] = resolve(text_at(&dictionary_, type_.layout, static_cast<int64_t>(index)), row);
                --unknown_;
            }
            if (stride) at[row - from] += static_cast<uint64_t>(ids[index]) * stride;
        }
        // Every entry has its id, so nothing but an index out of range can fail now: the
        // highest index taken as unsigned (where a negative one is above every other) is
        // found in one pass that vectorises, then the indices are used unchecked.
        using Unsigned = std::make_unsigned_t<Index>;
        Unsigned high = 0;
        for (int64_t r = row; r < to; ++r) high = std::max(high, static_cast<Unsigned>(indices[r]));
        bool negative = std::is_signed_v<Index> && high > static_cast<Unsigned>(std::numeric_limits<Index>::max());
        if (negative || high >= known) refuse("a dictionary index is out of range");
        if (stride == 0) return;
        for (; row < to; ++row) at[row - from] += static_cast<uint64_t>(ids[static_cast<uint64_t>(indices[row])]) * stride;
    }

    const ArrowArray* array_ = nullptr;
    column_type type_;
    ArrowArray dictionary_{};  // a view of the batch's dictionary, which the batch owns
    std::string bytes_, scratch_;  // the dictionary's, and the next batch's, see dictionary_bytes
    std::vector<int64_t> ids_;
    size_t unknown_ = 0;  // entries of ids_ still -1
    std::string_view last_;
    uint32_t last_id_ = 0;
    bool has_last_ = false;
};

struct dimension {
    std::string name;
    int column = -1;       // its labels, or what the single column holds
    int code_column = -1;  // with `<name>_code` beside `<name>_label`
    column_type type, code_type;
    bool fixed = false;    // its values came as a domain: rows add none
    bool learnt = false;   // its values were learnt by a first pass: a second adds none
    text_list labels, codes;
    text_index by_label, by_code;
    text_ids ids, code_ids;

    void add(std::string_view label, std::string_view code) {
        labels.push_back(label);
        by_label.add(labels, static_cast<uint32_t>(labels.size() - 1));
        if (code_column >= 0) codes.push_back(code);
    }

    void set_domain(const px_domain& d) {
        labels = text_list(d.labels);
        codes = d.codes ? text_list(d.codes) : text_list();
        by_label.build(labels);
        by_code.build(codes);
        fixed = true;
    }

    // The position of the value in `row`; learns new values unless fixed or learnt.
    uint32_t position(int64_t row) {
        if (ids.null(row)) refuse("dimension " + quoted(name) + " has a null value in a row");
        return ids.id(row, [this](std::string_view text, int64_t r) { return resolve(text, r); });
    }

    // The position of a value, when the dimension's values are held fixed, without the code
    // check, or -1 for what resolve() refuses.
    int64_t find(std::string_view text) const {
        uint32_t found = by_label.find(labels, text);
        if (found == text_index::none && fixed) found = by_code.find(codes, text);
        return found == text_index::none ? -1 : found;
    }

    // Adds the position of each row of [from, to) times `stride` to at[row - from]; stride 0
    // only learns the values, and `at` may then be null.
    void add_positions(int64_t from, int64_t to, uint64_t stride, uint64_t* at) {
        if (from >= to) return;  // an empty batch may have no buffers
        auto resolve_row = [this](std::string_view text, int64_t r) { return resolve(text, r); };
        if (ids.add_ids(from, to, stride, at, resolve_row)) return;
        for (int64_t row = from; row < to; ++row) {
            uint64_t p = position(row);
            if (stride) at[row - from] += p * stride;
        }
    }

private:
    uint32_t resolve(std::string_view text, int64_t row);
    std::string code_in(int64_t row);
};

struct table_columns {
    std::vector<dimension> dims;
    int value = -1;
    value_type value_kind;
    int symbol = -1;
    column_type symbol_type;
    int64_t columns = 0;     // of the schema, the ones left out included
    std::string signature;   // the names and formats of the columns, to compare two passes
    std::vector<ArrowArray> batch;  // the batch's columns read, see bind_batch; others zeroed
};

// Finds the dimension, value and symbol columns; refuses a table that is not one. Leaves out
// the columns that pxtable.read adds for what cells mean: `<name>_date` (a date beside a
// dimension's columns) and `unit`, `flag` and `note` after `value`.
table_columns columns_of(const ArrowSchema& schema);

// Gives each dimension the domain of its name. A dimension column whose name no domain has, in
// a table of one column per domain, has the domain in its place: a Table's columns, named
// apart (`Value_2` for dimension `Value`), whose dimension takes the domain's name again.
void set_domains(table_columns& t, const std::vector<px_domain>& domains);

// Refuses a second pass whose columns differ from the first's.
void check_same_columns(const table_columns& t, const ArrowSchema& schema);

// One pass: the schema, then every batch, released as soon as it was used.
class stream_pass {
public:
    explicit stream_pass(const stream_opener& open) { open(&stream_); }
    ~stream_pass() {
        if (schema_.release) schema_.release(&schema_);
        if (batch_.release) batch_.release(&batch_);
        if (stream_.release) stream_.release(&stream_);
    }
    stream_pass(const stream_pass&) = delete;
    stream_pass& operator=(const stream_pass&) = delete;

    const ArrowSchema& schema() {
        if (!schema_.release) check(stream_.get_schema(&stream_, &schema_));
        if (!schema_.format) refuse("the data stream gave a schema without a format");
        return schema_;
    }

    // The next batch, or null at the end.
    const ArrowArray* next() {
        if (batch_.release) batch_.release(&batch_);
        check(stream_.get_next(&stream_, &batch_));
        return batch_.release ? &batch_ : nullptr;
    }

private:
    void check(int code) {
        if (code == 0) return;
        if (code == EINTR) throw interrupted();
        if (code == ENOMEM) throw std::bad_alloc();
        const char* message = stream_.get_last_error ? stream_.get_last_error(&stream_) : nullptr;
        throw std::runtime_error(message ? message : "the data stream failed (error " + std::to_string(code) + ")");
    }

    ArrowArrayStream stream_{};
    ArrowSchema schema_{};
    ArrowArray batch_{};
};

// Checks the batch's columns that the writer reads (lengths, offsets, buffers, dictionaries,
// as their formats require) and binds every dimension to them; refuses a batch that breaks
// them, so that nothing is read out of bounds.
void bind_batch(table_columns& t, const ArrowArray& batch);

// Learns every dimension's values in first-seen order, then holds them fixed; returns the
// number of rows.
int64_t learn_values(stream_pass& pass, table_columns& t, interrupt_check check);

}  // namespace cubeflat_core::px_write
