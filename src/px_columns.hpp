#pragma once

// The Arrow-consuming half of the PX writer: a table in long form, read as an Arrow C stream,
// its columns found and checked, its rows' texts turned into each dimension's positions.

#include "arrow_c_abi.h"
#include "arrow_stream.hpp"
#include "input.hpp"
#include "px_encode.hpp"
#include "px_writer.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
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

// A text column of one batch, plain or dictionary-encoded, whose texts are turned into ids
// by `resolve`, asked once per dictionary entry, or once per run of equal texts.
class text_ids {
public:
    void bind(const ArrowArray* a, const column_type& type) {
        array_ = a;
        type_ = type;
        if (type.dictionary && a->dictionary != dictionary_) {
            dictionary_ = a->dictionary;
            ids_.assign(static_cast<size_t>(dictionary_->length), -1);
        }
        has_last_ = false;
    }

    bool null(int64_t row) const { return !valid_at(array_, row); }

    std::string_view text(int64_t row) const {
        if (!type_.dictionary) return text_at(array_, type_.layout, row);
        return text_at(dictionary_, type_.layout, index_at(array_, type_.index, row));
    }

    template <class Resolve>
    uint32_t id(int64_t row, Resolve&& resolve) {
        if (type_.dictionary) {
            int64_t index = index_at(array_, type_.index, row);
            if (static_cast<uint64_t>(index) >= ids_.size()) refuse("a dictionary index is out of range");
            int64_t& id = ids_[static_cast<size_t>(index)];
            if (id < 0) id = resolve(text_at(dictionary_, type_.layout, index), row);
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

    // Adds id × stride to at[row - from] for the rows [from, to) of a dictionary column
    // without nulls, in one tight loop; false, having done nothing, for any other column.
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
    template <class Index, class Resolve>
    void add_indices(int64_t from, int64_t to, uint64_t stride, uint64_t* at, Resolve& resolve) {
        auto indices = static_cast<const Index*>(array_->buffers[1]) + array_->offset;
        int64_t* ids = ids_.data();
        const uint64_t known = ids_.size();
        for (int64_t row = from; row < to; ++row) {
            auto index = static_cast<uint64_t>(indices[row]);
            if (index >= known) refuse("a dictionary index is out of range");
            if (ids[index] < 0) ids[index] = resolve(text_at(dictionary_, type_.layout, static_cast<int64_t>(index)), row);
            at[row - from] += static_cast<uint64_t>(ids[index]) * stride;
        }
    }

    const ArrowArray* array_ = nullptr;
    column_type type_;
    const ArrowArray* dictionary_ = nullptr;
    std::vector<int64_t> ids_;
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
    std::vector<std::string> labels, codes;
    std::unordered_map<std::string, uint32_t> by_label, by_code;
    text_ids ids, code_ids;

    void add(std::string label, std::string code) {
        by_label.emplace(label, static_cast<uint32_t>(labels.size()));
        labels.push_back(std::move(label));
        if (code_column >= 0) codes.push_back(std::move(code));
    }

    void set_domain(const px_domain& d) {
        for (size_t i = 0; i < d.labels.size(); ++i) {
            by_label.emplace(d.labels[i], static_cast<uint32_t>(i));
            if (i < d.codes.size()) by_code.emplace(d.codes[i], static_cast<uint32_t>(i));
        }
        labels = d.labels;
        codes = d.codes;
        fixed = true;
    }

    // The position of the value in `row`; learns new values unless fixed.
    uint32_t position(int64_t row) {
        if (ids.null(row)) refuse("dimension " + quoted(name) + " has a null value in a row");
        return ids.id(row, [this](std::string_view text, int64_t r) { return resolve(text, r); });
    }

    // Adds the position of each row of [from, to) times `stride` to at[row - from].
    void add_positions(int64_t from, int64_t to, uint64_t stride, uint64_t* at) {
        auto resolve_row = [this](std::string_view text, int64_t r) { return resolve(text, r); };
        if (ids.add_ids(from, to, stride, at, resolve_row)) return;
        for (int64_t row = from; row < to; ++row) at[row - from] += position(row) * stride;
    }

private:
    uint32_t resolve(std::string_view text, int64_t row) {
        auto found = by_label.find(std::string(text));
        if (found != by_label.end()) return found->second;
        if (fixed) {
            // A table read with codes only names its values by code.
            auto code = by_code.find(std::string(text));
            if (code != by_code.end()) return code->second;
            refuse(quoted(text) + " is not a value of dimension " + quoted(name));
        }
        std::string code;
        if (code_column >= 0) {
            if (code_ids.null(row)) refuse("dimension " + quoted(name) + " has a null code in a row");
            code = code_ids.text(row);
        }
        add(std::string(text), std::move(code));
        return static_cast<uint32_t>(labels.size() - 1);
    }
};

struct table_columns {
    std::vector<dimension> dims;
    int value = -1;
    char value_format = 0;
    int symbol = -1;
    column_type symbol_type;
};

// Finds the dimension, value and symbol columns; refuses a table that is not one.
table_columns columns_of(const ArrowSchema& schema);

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

// Binds every dimension's text columns to the batch's children.
void bind_dimensions(table_columns& t, const ArrowArray& batch);

// Learns every dimension's values in first-seen order; returns the number of rows.
int64_t learn_values(stream_pass& pass, table_columns& t, interrupt_check check);

}  // namespace cubeflat_core::px_write
