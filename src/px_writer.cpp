/*
 * Turns a stream of Arrow batches, one row per cell, into the text of a PX file. The schema
 * decides which columns are dimensions, values and marks; a first pass over the data learns the
 * values of dimensions given without a domain, and a further pass places the rows in a dense array
 * of 64-bit cells. The position of a label in its dimension and the order of the dimensions in the
 * layout fix where a cell lies, and placing, naming and writing cells must all follow that one
 * order. The number of decimals in the header comes from the cells, so nothing reaches the sink
 * before every row has been placed. Input that PX cannot hold is refused with
 * std::invalid_argument, while a failing stream or sink gives std::runtime_error.
 */
#include "px_writer.hpp"

#include "arrow_stream.hpp"
#include "csv_writer.hpp"
#include "encoding.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace cubeflat_core {

namespace {

// Marks a fault of the caller's data or options, apart from the runtime_error of a failing stream
// or sink.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// For messages: it neither checks nor escapes what stands between the quotes.
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// ---- Texts ----

// PX quotes every name, value and mark and has no escape: a double quote would end the text,
// and a line break inside quotes is read differently by different readers.
void check_text(std::string_view what, std::string_view text) {
    for (char c : text) {
        if (c == '"') refuse(std::string(what) + " holds a double quote, which PX cannot write (it has no escape): " + std::string(text));
        if (c == '\n' || c == '\r') refuse(std::string(what) + " holds a line break, which PX cannot write inside quotes: " + std::string(text));
    }
}

// A data mark is written in quotes among blank-separated cells.
void check_symbol(std::string_view symbol) {
    // An empty mark starts out bad, since the loop below has no character of it to object to.
    bool bad = symbol.empty();
    for (char c : symbol) bad = bad || c == '"' || c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\n' || c == '\r';
    if (bad) refuse("symbol " + quoted(symbol) + " cannot be written: a data mark is not empty and holds no blank, comma, semicolon, double quote or line break");
}

// Keeps the name of the encoding beside the converter, so that a text it cannot express is refused
// with both named. append adds to what `out` already holds, which lets the header grow in one
// string.
class encoder {
public:
    explicit encoder(const std::string& name) : name_(name), enc_(name) {}
    const std::string& name() const { return name_; }
    void append(std::string_view utf8, std::string& out) const {
        if (!enc_.append(utf8, out))
            refuse("text " + quoted(utf8) + " cannot be written in " + name_ + ": it holds a character that encoding lacks");
    }
    std::string encode(std::string_view utf8) const {
        std::string out;
        append(utf8, out);
        return out;
    }

private:
    std::string name_;
    text_encoder enc_;
};

// ---- Arrow columns ----

enum class text_layout { utf8, large_utf8, view };

// Maps the Arrow format of a text column to how its bytes are found: 32-bit offsets, 64-bit
// offsets or 16-byte views. For any other format `layout` is left as it was.
bool text_format(std::string_view format, text_layout& layout) {
    if (format == "u") layout = text_layout::utf8;
    else if (format == "U") layout = text_layout::large_utf8;
    else if (format == "vu") layout = text_layout::view;
    else return false;
    return true;
}

// Lower case is signed and upper case unsigned, from 8 to 64 bits. The size is tested first
// because strchr also matches the terminating zero, so an empty format must not get that far.
bool integer_format(std::string_view format) {
    return format.size() == 1 && std::strchr("csilCSIL", format[0]);
}

// How to read a text column. For a dictionary column `layout` describes the texts of the
// dictionary, not the column itself, which holds only integers of type `index`.
struct column_type {
    text_layout layout{};
    bool dictionary = false;
    char index = 0;  // the index type of a dictionary column
};

// In a dictionary column the schema's own format is that of the indices, and the texts are
// described by the schema's `dictionary`. `type` may be partly filled when this returns false, so
// callers refuse the column and use nothing of it.
bool text_type(const ArrowSchema* s, column_type& type) {
    if (s->dictionary) {
        type.dictionary = true;
        type.index = s->format[0];
        return integer_format(s->format) && text_format(s->dictionary->format, type.layout);
    }
    return text_format(s->format, type.layout);
}

// Arrow packs validity bits from the lowest bit up: with offset 3, row 7 is bit 10, which is bit 2
// of byte 1. Without a bitmap all rows are valid. A null_count of -1 means not counted, so only an
// exact 0 skips the bitmap.
bool valid_at(const ArrowArray* a, int64_t i) {
    auto bits = static_cast<const uint8_t*>(a->buffers[0]);
    if (!bits || a->null_count == 0) return true;
    int64_t at = a->offset + i;
    return bits[at >> 3] >> (at & 7) & 1;
}

// The view points into the array's own buffers and dies with the batch. `i` counts from the
// array's offset, so callers pass plain row or dictionary positions.
std::string_view text_at(const ArrowArray* a, text_layout layout, int64_t i) {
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
    // A view is 16 bytes: a 4-byte length, then either up to 12 bytes of text in place, or a
    // 4-byte prefix, the number of a data buffer and an offset in it. The prefix is skipped here.
    // memcpy reads the integers without asking for alignment.
    case text_layout::view: {
        auto view = static_cast<const char*>(a->buffers[1]) + 16 * at;
        int32_t length, buffer, offset;
        std::memcpy(&length, view, 4);
        if (length <= 12) return {view + 4, size_t(length)};
        std::memcpy(&buffer, view + 8, 4);
        std::memcpy(&offset, view + 12, 4);
        // The data buffers follow the validity bitmap and the views, so data buffer 0 is
        // buffers[2].
        return {static_cast<const char*>(a->buffers[2 + buffer]) + offset, size_t(length)};
    }
    }
    return {};
}

// Reads the indices of dictionary columns and, through value_at, integer values. `type` must have
// passed integer_format, which leaves uint64 as the one case for the default.
int64_t index_at(const ArrowArray* a, char type, int64_t i) {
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
            // An id of -1 says that no row has used the entry yet. Entries that no row uses are
            // never resolved, so they add no value to a dimension.
            ids_.assign(static_cast<size_t>(dictionary_->length), -1);
        }
        // last_ is a view into the previous batch, which has been released by now, so it must not
        // be compared with the texts of this one.
        has_last_ = false;
    }

    bool null(int64_t row) const { return !valid_at(array_, row); }

    std::string_view text(int64_t row) const {
        if (!type_.dictionary) return text_at(array_, type_.layout, row);
        return text_at(dictionary_, type_.layout, index_at(array_, type_.index, row));
    }

    // `resolve` gets the text and the row it was met in; the row lets a dimension fetch the code
    // that stands beside a new label. Validity is not looked at here, so callers test null()
    // first.
    template <class Resolve>
    uint32_t id(int64_t row, Resolve&& resolve) {
        if (type_.dictionary) {
            int64_t index = index_at(array_, type_.index, row);
            // As an unsigned number a negative index is huge, so this one comparison catches both
            // ends of the range.
            if (static_cast<uint64_t>(index) >= ids_.size()) refuse("a dictionary index is out of range");
            int64_t& id = ids_[static_cast<size_t>(index)];
            if (id < 0) id = resolve(text_at(dictionary_, type_.layout, index), row);
            return static_cast<uint32_t>(id);
        }
        std::string_view t = text_at(array_, type_.layout, row);
        // A plain column has no entries to remember ids by. Comparing with the text of the row
        // before saves the hash lookup where equal labels follow one another, as in sorted data.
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
        // A null_count of -1, not counted, also leads to false: the caller then goes row by row,
        // where nulls are found and refused.
        if (!type_.dictionary || array_->null_count != 0) return false;
        // The index type is chosen once here rather than for each row, so that every instance of
        // the loop reads one fixed width.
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
        // The pointer stays good across `resolve`, which may grow the dimension's labels and codes
        // but never this vector.
        int64_t* ids = ids_.data();
        const uint64_t known = ids_.size();
        for (int64_t row = from; row < to; ++row) {
            // Widening a signed index keeps its sign: an int8 of -1 becomes 2^64 - 1 and fails the
            // test against `known`.
            auto index = static_cast<uint64_t>(indices[row]);
            if (index >= known) refuse("a dictionary index is out of range");
            if (ids[index] < 0) ids[index] = resolve(text_at(dictionary_, type_.layout, static_cast<int64_t>(index)), row);
            // Adding, not assigning, lets the dimensions build up a cell number one after another
            // in the same array. With positions 1 and 2 and strides 3 and 1, a row ends at 1 × 3 +
            // 2 = 5.
            at[row - from] += static_cast<uint64_t>(ids[index]) * stride;
        }
    }

    const ArrowArray* array_ = nullptr;
    column_type type_;
    const ArrowArray* dictionary_ = nullptr;
    // By dictionary entry: its id, or -1 until a row uses it. Signed 64-bit numbers hold every
    // uint32_t id and still leave -1 free.
    std::vector<int64_t> ids_;
    // The text of the last resolved row of a plain column, valid within the bound batch; last_id_
    // is its id and has_last_ says whether both may be used.
    std::string_view last_;
    uint32_t last_id_ = 0;
    bool has_last_ = false;
};

// ---- The table's columns ----

struct dimension {
    std::string name;
    int column = -1;       // its labels, or what the single column holds
    int code_column = -1;  // with `<name>_code` beside `<name>_label`
    column_type type, code_type;
    bool fixed = false;    // its values came as a domain: rows add none
    // labels[p] and codes[p] belong to position p, which is also the coordinate in the cube.
    // `codes` stays empty when neither a code column nor a domain gives any.
    std::vector<std::string> labels, codes;
    // From text to position. by_code is filled by set_domain alone: a learnt dimension is looked
    // up by label.
    std::unordered_map<std::string, uint32_t> by_label, by_code;
    // Both are bound anew to each batch; code_ids only when there is a code column.
    text_ids ids, code_ids;

    // The size before the push is the new position. by_label takes its own copy of the label
    // first, because the next line moves the label away.
    void add(std::string label, std::string code) {
        by_label.emplace(label, static_cast<uint32_t>(labels.size()));
        labels.push_back(std::move(label));
        if (code_column >= 0) codes.push_back(std::move(code));
    }

    // Takes values and their order from the caller, so values that no row has keep their place and
    // come out as missing cells. When a label occurs twice, emplace keeps the first position for
    // it.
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
        // A null has no text to resolve, and ids.id would read whatever lies in the buffers, so
        // the test must come first.
        if (ids.null(row)) refuse("dimension " + quoted(name) + " has a null value in a row");
        return ids.id(row, [this](std::string_view text, int64_t r) { return resolve(text, r); });
    }

    // Adds the position of each row of [from, to) times `stride` to at[row - from].
    void add_positions(int64_t from, int64_t to, uint64_t stride, uint64_t* at) {
        auto resolve_row = [this](std::string_view text, int64_t r) { return resolve(text, r); };
        // When add_ids declines, it has added nothing, so the slow loop below does not count a
        // position twice.
        if (ids.add_ids(from, to, stride, at, resolve_row)) return;
        for (int64_t row = from; row < to; ++row) at[row - from] += position(row) * stride;
    }

private:
    // Reached once per dictionary entry or run of equal texts, not once per row, which is why
    // building a std::string for the lookup is affordable.
    uint32_t resolve(std::string_view text, int64_t row) {
        auto found = by_label.find(std::string(text));
        if (found != by_label.end()) return found->second;
        if (fixed) {
            // A table read with codes only names its values by code.
            auto code = by_code.find(std::string(text));
            if (code != by_code.end()) return code->second;
            refuse(quoted(text) + " is not a value of dimension " + quoted(name));
        }
        // The first row that carries a label gives the code of that position, and later rows with
        // the same label do not come back here to change it.
        std::string code;
        if (code_column >= 0) {
            if (code_ids.null(row)) refuse("dimension " + quoted(name) + " has a null code in a row");
            code = code_ids.text(row);
        }
        add(std::string(text), std::move(code));
        return static_cast<uint32_t>(labels.size() - 1);
    }
};

// The role of each column. The numbers are child indices, good for the schema and for every batch
// alike; -1 means that there is no such column.
struct table_columns {
    std::vector<dimension> dims;
    int value = -1;
    // The single letter of the Arrow format: an integer code, g for double or f for float.
    char value_format = 0;
    int symbol = -1;
    column_type symbol_type;
};

// For messages: a dictionary column is named by the format of its texts, not of its indices.
std::string arrow_format(const ArrowSchema* s) {
    return s->dictionary ? "dictionary of " + std::string(s->dictionary->format) : std::string(s->format);
}

// The length is compared first, since the subtraction would wrap round for a tail longer than the
// text.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Sorts the columns into value, symbol and dimensions, keeping column order for the dimensions.
// `region_code`, `region_label`, `sex`, `value` give the dimensions region, with labels from
// column 1 and codes from column 0, and sex. A `_code` or `_label` column without its partner is a
// dimension under its full name.
table_columns columns_of(const ArrowSchema& schema) {
    if (std::string_view(schema.format) != "+s") refuse("the data is not a table of columns");
    table_columns t;
    std::unordered_map<std::string, int> index;
    std::vector<std::string> names;
    for (int64_t i = 0; i < schema.n_children; ++i) {
        names.emplace_back(schema.children[i]->name ? schema.children[i]->name : "");
        index[names.back()] = static_cast<int>(i);
    }
    // Marks the partner of a pair already handled, so that the loop does not make a second
    // dimension of it.
    std::vector<bool> taken(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const ArrowSchema* s = schema.children[i];
        const std::string& name = names[i];
        if (taken[i]) continue;
        if (name == "value") {
            std::string_view f = s->format;
            // A dictionary column has an integer format too, that of its indices, so it has to be
            // ruled out explicitly.
            if (s->dictionary || !(integer_format(f) || f == "g" || f == "f"))
                refuse("column \"value\" is not numeric (Arrow format \"" + arrow_format(s) + "\")");
            t.value = static_cast<int>(i);
            t.value_format = f[0];
            continue;
        }
        // A column of Arrow's null type has no buffers to read marks from; leaving t.symbol at -1
        // treats it as if it were not there.
        if (name == "symbol" && std::string_view(s->format) == "n") continue;  // no marks at all
        column_type type;
        if (!text_type(s, type))
            refuse("column " + quoted(name) + " is neither text nor categorical (Arrow format \"" + arrow_format(s) + "\")");
        if (name == "symbol") {
            t.symbol = static_cast<int>(i);
            t.symbol_type = type;
            continue;
        }
        dimension d;
        d.column = static_cast<int>(i);
        d.type = type;
        d.name = name;
        // Cuts the five characters of `_code`. For a shorter name the count wraps round and substr
        // gives the whole name, which does no harm since the ends_with test below fails.
        std::string base = name.substr(0, name.size() - 5);
        if (ends_with(name, "_code") && index.count(base + "_label")) {
            d.code_column = d.column;
            d.code_type = type;
            // The column at hand holds the codes, so it has moved to code_column, and `column` now
            // turns to the labels: positions are looked up by label when a dimension has both.
            d.column = index[base + "_label"];
            if (!text_type(schema.children[d.column], d.type))
                refuse("column " + quoted(base + "_label") + " is neither text nor categorical");
            d.name = base;
            taken[d.column] = true;
        } else if (ends_with(name, "_label") && index.count(name.substr(0, name.size() - 6) + "_code")) {
            base = name.substr(0, name.size() - 6);
            d.name = base;
            d.code_column = index[base + "_code"];
            if (!text_type(schema.children[d.code_column], d.code_type))
                refuse("column " + quoted(base + "_code") + " is neither text nor categorical");
            taken[d.code_column] = true;
        }
        // Checked here once, because the name later goes into keys such as VALUES("name") without
        // another check.
        check_text("dimension name", d.name);
        if (d.name.empty()) refuse("a dimension column has no name");
        t.dims.push_back(std::move(d));
    }
    if (t.value < 0) refuse("the data has no \"value\" column");
    if (t.dims.empty()) refuse("the data has no dimension column");
    return t;
}

// ---- Passes over the stream ----

// One pass: the schema, then every batch, released as soon as it was used.
class stream_pass {
public:
    explicit stream_pass(const stream_opener& open) { open(&stream_); }
    // In Arrow's C interface a null `release` marks a struct as empty or already released, so the
    // three tests cover a pass abandoned at any point.
    ~stream_pass() {
        if (schema_.release) schema_.release(&schema_);
        if (batch_.release) batch_.release(&batch_);
        if (stream_.release) stream_.release(&stream_);
    }
    stream_pass(const stream_pass&) = delete;
    stream_pass& operator=(const stream_pass&) = delete;

    // Asks the stream on the first call only; later calls give the schema already held.
    const ArrowSchema& schema() {
        if (!schema_.release) check(stream_.get_schema(&stream_, &schema_));
        return schema_;
    }

    // The next batch, or null at the end.
    const ArrowArray* next() {
        // The batch handed out before ends here, and with it all views into its buffers: callers
        // finish with one batch before they ask for the next.
        if (batch_.release) batch_.release(&batch_);
        check(stream_.get_next(&stream_, &batch_));
        // The stream tells its end by success with a released batch, not by an error code.
        return batch_.release ? &batch_ : nullptr;
    }

private:
    // Interruption and lack of memory keep their own exception types. The stream owns the text of
    // any other error, so it is copied into the exception before the stream is released.
    void check(int code) {
        if (code == 0) return;
        if (code == EINTR) throw interrupted();
        if (code == ENOMEM) throw std::bad_alloc();
        const char* message = stream_.get_last_error ? stream_.get_last_error(&stream_) : nullptr;
        throw std::runtime_error(message ? message : "the data stream failed (error " + std::to_string(code) + ")");
    }

    // Zeroed, so that a null `release` tells the destructor which of the three were never filled.
    ArrowArrayStream stream_{};
    ArrowSchema schema_{};
    ArrowArray batch_{};
};

// Has to run for every batch before any position is asked for, because the arrays of the previous
// batch are gone.
void bind_dimensions(table_columns& t, const ArrowArray& batch) {
    for (dimension& d : t.dims) {
        d.ids.bind(batch.children[d.column], d.type);
        if (d.code_column >= 0) d.code_ids.bind(batch.children[d.code_column], d.code_type);
    }
}

// Learns every dimension's values in first-seen order; returns the number of rows.
int64_t learn_values(stream_pass& pass, table_columns& t, interrupt_check check) {
    std::vector<uint64_t> scratch;
    int64_t rows = 0;
    while (const ArrowArray* batch = pass.next()) {
        rows += batch->length;
        if (check) check();
        bind_dimensions(t, *batch);
        scratch.assign(static_cast<size_t>(batch->length), 0);
        // The values of a fixed dimension are known already, so its rows are not checked until
        // place_cells reads them.
        for (dimension& d : t.dims)
            if (!d.fixed) d.add_positions(0, batch->length, 0, scratch.data());
    }
    return rows;
}

// ---- The cube ----

// A cell is the bits of its double, or a tag: a NaN payload that no value takes, since values
// that are NaN are stored as missing.
constexpr uint64_t tag_bits = 0xFFFF000000000000ull;
// No row has given the cell yet. place_cells starts from this and takes anything else as a sign of
// a second row.
constexpr uint64_t absent = tag_bits;
// A row gave the cell, but with neither a value nor a mark.
constexpr uint64_t missing = tag_bits | 1;
// Symbol 0 is stored as tag_bits + 2 and symbol 5 as tag_bits + 7, which leaves the two tags above
// free.
constexpr uint64_t symbol_tag = tag_bits | 2;  // + the symbol's index

// All sixteen top bits must be set. Negative infinity, 0xFFF0 in those bits, would not pass for a
// tag.
bool tagged(uint64_t bits) { return (bits & tag_bits) == tag_bits; }

// Where each dimension goes in the file. In `order` the last dimension varies fastest, so the
// cells of one output line lie side by side.
struct layout {
    std::vector<size_t> stub, heading;  // indices into table_columns::dims
    std::vector<size_t> order;          // stub then heading
    // Indexed by the dimension's number in table_columns, not by its place in `stub`; the same
    // holds for keyed_by_codes.
    std::vector<bool> keyed;            // by dimension: written as keys
    std::vector<bool> keyed_by_codes;
};

// Keeps the order of `names`, and repeats too: whoever minds a name given twice has to look for
// it. `what` only tells the message which option was at fault.
std::vector<size_t> indices_of(const table_columns& t, const std::vector<std::string>& names, const char* what) {
    std::vector<size_t> out;
    for (const std::string& name : names) {
        size_t i = 0;
        while (i < t.dims.size() && t.dims[i].name != name) ++i;
        if (i == t.dims.size()) refuse(std::string(what) + " names " + quoted(name) + ", which is not a dimension of the data");
        out.push_back(i);
    }
    return out;
}

// Matches the whole key, language and subkeys included, and gives the first match: "STUB" does not
// find `STUB[en]`. has_keyword below is the looser test.
const px_statement* find_statement(const px_write_options& opts, std::string_view key) {
    for (const px_statement& st : opts.metadata)
        if (st.key == key) return &st;
    return nullptr;
}

// `VALUES[en]("region")` gives `VALUES`; a key without brackets comes back whole, as find_first_of
// then gives npos.
std::string keyword_of(std::string_view key) {
    size_t end = key.find_first_of("[(");
    return std::string(key.substr(0, end));
}

// STUB and HEADING: as given, one of them taking the other dimensions in column order; else
// those of the metadata when they name every dimension; else all but the last in STUB.
void split_dimensions(const table_columns& t, const px_write_options& opts, layout& l) {
    std::vector<std::string> stub = opts.stub, heading = opts.heading;
    bool stub_given = opts.stub_given, heading_given = opts.heading_given;
    // Keys have to be exactly the STUB dimensions, so when nothing else is said about the split
    // they name the STUB.
    if (!stub_given && !heading_given && !opts.keys.empty()) {
        stub = opts.keys;
        stub_given = true;
    }
    if (!stub_given && !heading_given) {
        const px_statement* s = find_statement(opts, "STUB");
        const px_statement* h = find_statement(opts, "HEADING");
        // The metadata's split is used only if it fits the data: as many names as dimensions, and
        // each one known. For region, sex and year, a STUB of two and a HEADING of one pass; if
        // the data has lost sex, both are ignored rather than refused. A name given twice can pass
        // this test and is refused by `take`.
        size_t named = (s ? s->items.size() : 0) + (h ? h->items.size() : 0);
        bool known = named == t.dims.size();
        for (const px_statement* st : {s, h})
            for (size_t i = 0; st && known && i < st->items.size(); ++i) {
                size_t d = 0;
                while (d < t.dims.size() && t.dims[d].name != st->items[i]) ++d;
                known = d < t.dims.size();
            }
        if (known) {
            if (s) stub = s->items;
            if (h) heading = h->items;
            stub_given = heading_given = true;
        }
    }
    // Shared by both calls of `take`, so a dimension is caught when named twice in one list as
    // well as once in each.
    std::vector<bool> placed(t.dims.size());
    auto take = [&](const std::vector<std::string>& names, const char* what, std::vector<size_t>& into) {
        for (size_t i : indices_of(t, names, what)) {
            if (placed[i]) refuse("dimension " + quoted(t.dims[i].name) + " is named twice in STUB and HEADING");
            placed[i] = true;
            into.push_back(i);
        }
    };
    take(stub, "STUB", l.stub);
    take(heading, "HEADING", l.heading);
    std::vector<size_t> rest;
    for (size_t i = 0; i < t.dims.size(); ++i)
        if (!placed[i]) rest.push_back(i);
    if (stub_given && heading_given && !rest.empty())
        refuse("dimension " + quoted(t.dims[rest[0]].name) + " is in neither STUB nor HEADING");
    if (stub_given) l.heading.insert(l.heading.end(), rest.begin(), rest.end());
    else if (heading_given) l.stub.insert(l.stub.begin(), rest.begin(), rest.end());
    else {
        // `rest` holds every dimension here, and columns_of saw to it that there is at least one.
        // Region, sex and year give STUB region, sex and HEADING year; a single dimension goes to
        // HEADING and leaves STUB empty.
        l.stub.assign(rest.begin(), rest.end() - 1);
        l.heading.push_back(rest.back());
    }
    l.order = l.stub;
    l.order.insert(l.order.end(), l.heading.begin(), l.heading.end());
}

// The keyed dimensions: every STUB dimension or none; by codes where a dimension has codes,
// or as the metadata's KEYS say.
void find_keys(const table_columns& t, const px_write_options& opts, layout& l) {
    // Sized for all dimensions, so that HEADING dimensions can be asked about too and answer
    // false.
    l.keyed.assign(t.dims.size(), false);
    l.keyed_by_codes.assign(t.dims.size(), false);
    std::vector<std::string> keys = opts.keys;
    std::vector<bool> by_codes(keys.size());
    // Keys named by the caller use codes wherever the dimension has them. That is known only once
    // the values are learnt, so the layout is made after that pass.
    for (size_t i = 0; i < keys.size(); ++i) by_codes[i] = !t.dims[indices_of(t, {keys[i]}, "keys")[0]].codes.empty();
    // Without keys from the caller, the metadata counts if it has a KEYS statement for each STUB
    // dimension. One that is lacking drops them all, since a partly keyed row is not allowed.
    // CODES falls back to values when the dimension has no codes.
    if (keys.empty() && !l.stub.empty()) {
        for (size_t d : l.stub) {
            const px_statement* st = find_statement(opts, "KEYS(\"" + t.dims[d].name + "\")");
            if (!st) break;
            keys.push_back(t.dims[d].name);
            by_codes.push_back(st->items.size() == 1 && st->items[0] == "CODES" && !t.dims[d].codes.empty());
        }
        if (keys.size() != l.stub.size()) keys.clear();
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        size_t d = indices_of(t, {keys[i]}, "keys")[0];
        bool in_stub = false;
        for (size_t s : l.stub) in_stub = in_stub || s == d;
        if (!in_stub) refuse("keys names " + quoted(keys[i]) + ", which is not in STUB: keys are the STUB dimensions");
        l.keyed[d] = true;
        l.keyed_by_codes[d] = by_codes[i];
    }
    // Together with the test above, this makes the keyed dimensions equal to the STUB or none at
    // all, which write_data relies on.
    for (size_t d : l.stub)
        if (!keys.empty() && !l.keyed[d]) refuse("keys lacks " + quoted(t.dims[d].name) + ": keys are every STUB dimension");
}

// The split has to come first: find_keys compares the keys with the STUB it makes.
layout layout_of(const table_columns& t, const px_write_options& opts) {
    layout l;
    split_dimensions(t, opts, l);
    find_keys(t, opts, l);
    return l;
}

// The number of cells, refused beyond 2^31.
uint64_t cube_size(const table_columns& t) {
    constexpr uint64_t limit = uint64_t(1) << 31;
    uint64_t cells = 1;
    for (const dimension& d : t.dims) {
        // Reached when the data has no rows and no domain supplied the values.
        if (d.labels.empty()) refuse("dimension " + quoted(d.name) + " has no values");
        // Dividing the limit avoids a product that could overflow. 65536 × 32768 is exactly 2^31
        // and passes; with 32769 the test is 32769 > 2^31 / 65536 = 32768, and the cube is
        // refused.
        if (d.labels.size() > limit / cells)
            refuse("the cube would hold more than 2^31 cells (" + std::to_string(limit) + ")");
        cells *= d.labels.size();
    }
    if (cells > limit) refuse("the cube would hold more than 2^31 cells (" + std::to_string(limit) + ")");
    return cells;
}

// Numbers the distinct marks in the order they are met and keeps each one checked, encoded and
// quoted, so that this work is done once per mark and not once per cell. It refers to the encoder,
// which has to outlive it.
class symbol_table {
public:
    explicit symbol_table(const encoder& enc) : enc_(enc) {}
    uint32_t id(std::string_view text) {
        auto found = ids_.find(std::string(text));
        if (found != ids_.end()) return found->second;
        check_symbol(text);
        std::string written = "\"" + enc_.encode(text) + "\"";
        ids_.emplace(std::string(text), static_cast<uint32_t>(written_.size()));
        written_.push_back(std::move(written));
        return static_cast<uint32_t>(written_.size() - 1);
    }
    const std::string& written(uint64_t id) const { return written_[id]; }

private:
    const encoder& enc_;
    std::unordered_map<std::string, uint32_t> ids_;
    std::vector<std::string> written_;
};

// The caller tests validity first, as the slot of a null holds no meaningful number. `format` is
// one that columns_of let through.
double value_at(const ArrowArray* a, char format, int64_t i) {
    int64_t at = a->offset + i;
    const void* p = a->buffers[1];
    switch (format) {
    case 'g': return static_cast<const double*>(p)[at];
    case 'f': return static_cast<const float*>(p)[at];
    default: return static_cast<double>(index_at(a, format, i));
    }
}

// Undoes the strides of place_cells for a message, taking remainders from the fastest dimension
// up. With 2 and 3 labels, cell 4 gives 4 % 3 = 1 and then 4 / 3 = 1, so both positions are 1.
std::string cell_name(const table_columns& t, const layout& l, uint64_t cell) {
    std::vector<size_t> positions(l.order.size());
    for (size_t k = l.order.size(); k-- > 0;) {
        size_t n = t.dims[l.order[k]].labels.size();
        positions[k] = cell % n;
        cell /= n;
    }
    std::string name;
    for (size_t k = 0; k < l.order.size(); ++k) {
        const dimension& d = t.dims[l.order[k]];
        name += (k ? ", " : "") + d.name + "=" + quoted(d.labels[positions[k]]);
    }
    return name;
}

// Places every row's value or mark in `cells`, laid out as written; returns the number of rows.
int64_t place_cells(stream_pass& pass, table_columns& t, const layout& l, symbol_table& symbols,
                    std::vector<uint64_t>& cells, interrupt_check check) {
    int64_t rows = 0;
    // By dimension number, while the loop walks the written order from its end: sizes 2, 3 and 4
    // in that order give strides 12, 4 and 1.
    std::vector<uint64_t> strides(t.dims.size());
    uint64_t stride = 1;
    for (size_t k = l.order.size(); k-- > 0;) {
        strides[l.order[k]] = stride;
        stride *= t.dims[l.order[k]].labels.size();
    }
    text_ids symbol_ids;
    auto symbol_id = [&](std::string_view text, int64_t) { return symbols.id(text); };
    constexpr int64_t chunk = 4096;
    std::vector<uint64_t> at(chunk);  // each row's cell
    while (const ArrowArray* batch = pass.next()) {
        if (check) check();
        rows += batch->length;
        bind_dimensions(t, *batch);
        const ArrowArray* values = batch->children[t.value];
        const ArrowArray* marks = t.symbol >= 0 ? batch->children[t.symbol] : nullptr;
        if (marks) symbol_ids.bind(marks, t.symbol_type);
        for (int64_t row = 0; row < batch->length; ++row) {
            // Positions come a chunk of rows at a time, so that `at` stays in the cache.
            if (row % chunk == 0) {
                int64_t to = std::min(batch->length, row + chunk);
                // add_positions adds to what is there, so the sums of the previous chunk have to
                // go first.
                std::fill(at.begin(), at.end(), 0);
                for (size_t d = 0; d < t.dims.size(); ++d) t.dims[d].add_positions(row, to, strides[d], at.data());
            }
            uint64_t cell = at[static_cast<size_t>(row % chunk)];
            uint64_t bits = missing;
            // A mark wins over a value: when the row has both, the value is not even read.
            if (marks && !symbol_ids.null(row)) {
                bits = symbol_tag + symbol_ids.id(row, symbol_id);
            } else if (valid_at(values, row)) {
                double v = value_at(values, t.value_format, row);
                if (std::isinf(v)) refuse("the value of the cell " + cell_name(t, l, cell) + " is infinite, which PX cannot write");
                // A NaN leaves `bits` at missing. That keeps NaN payloads out of the cells, where
                // one could be taken for a tag.
                if (!std::isnan(v)) std::memcpy(&bits, &v, sizeof bits);
            }
            // A row without value or mark stores `missing`, which differs from `absent`, so even
            // two empty rows for one cell are noticed.
            if (cells[cell] != absent) refuse("two rows give the cell " + cell_name(t, l, cell));
            cells[cell] = bits;
        }
    }
    return rows;
}

// ---- Writing ----

// The fewest decimals k <= 4 for which v is the integer `m` over 10^k, or -1. m / 10^k == v,
// both sides rounded correctly, means that the k-decimal text of m reads back as v.
int short_decimals(double v, int64_t& m) {
    static constexpr double scale[] = {1, 10, 100, 1000, 10000};
    // Below 1e11 the scaled number stays below 1e15, under 2^53, where doubles still hold every
    // integer. The negated comparison also turns NaN away. Negative zero is left to the general
    // form, because as an integer it would lose its sign.
    if (!(std::fabs(v) < 1e11) || (v == 0 && std::signbit(v))) return -1;
    for (int k = 0; k <= 4; ++k) {
        double scaled = v * scale[k];
        // For 0.25 the scaled numbers are 0.25, 2.5 and 25, so m = 25 and k = 2. The product may
        // have been rounded to an integer, and the division back shows whether it still stands for
        // v.
        if (scaled == std::trunc(scaled) && scaled / scale[k] == v) {
            m = static_cast<int64_t>(scaled);
            return k;
        }
    }
    return -1;
}

// Writes `v` as the fewest decimals that read back as `v`, without exponent: short decimals
// directly, others through the general shortest-form algorithm.
char* put_number(char* p, double v) {
    int64_t m;
    int k = short_decimals(v, m);
    // Fixed notation of a double can run to more than 300 characters, so callers must leave 400
    // free at p.
    if (k < 0) return std::to_chars(p, p + 400, v, std::chars_format::fixed).ptr;
    if (k == 0) return std::to_chars(p, p + 32, m).ptr;
    // The sign goes out first and the digits are made from the absolute value, so that n counts
    // digits only.
    if (m < 0) *p++ = '-';
    char digits[40];  // more than a number needs: copy_short's 16-byte moves stay inside it
    char* end = std::to_chars(digits, digits + sizeof digits, m < 0 ? -m : m).ptr;
    int n = static_cast<int>(end - digits);
    // There are no digits before the point: m = 5 with k = 2 has n = 1, and one zero of padding
    // makes it 0.05.
    if (n <= k) {
        *p++ = '0';
        *p++ = '.';
        for (int z = n; z < k; ++z) *p++ = '0';
        return copy_short(p, {digits, size_t(n)});
    }
    // With m = 1234 and k = 2 the digits split into 12 and 34, giving 12.34.
    p = copy_short(p, {digits, size_t(n - k)});
    *p++ = '.';
    return copy_short(p, {digits + n - k, size_t(k)});
}

// The most decimals any value needs, at most 15.
size_t decimals_needed(const std::vector<uint64_t>& cells) {
    size_t most = 0;
    char buf[400];
    for (uint64_t bits : cells) {
        // Marks and missing cells are no numbers; read as doubles they would be NaN.
        if (tagged(bits)) continue;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        int64_t m;
        int k = short_decimals(v, m);
        if (k >= 0) {
            most = std::max(most, static_cast<size_t>(k));
            continue;
        }
        char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
        // to_chars writes no terminating zero, so the search is bounded by `end`. A large whole
        // number has no point and needs no decimals.
        auto point = static_cast<const char*>(std::memchr(buf, '.', end - buf));
        if (point) most = std::max(most, static_cast<size_t>(end - point - 1));
        // Tested only after the long form, as the short one adds at most 4. Nothing can raise the
        // result further, so the remaining cells are skipped.
        if (most >= 15) return 15;
    }
    return most;
}

// Keywords whose value is a number or a flag, written without quotes.
bool bare_keyword(std::string_view keyword) {
    // Being on this list is not enough: write_statement also asks bare_word, and a value with a
    // blank or a sign is quoted all the same.
    for (std::string_view k : {"DECIMALS", "SHOWDECIMALS", "PRECISION", "PRESTEXT", "ROUNDING", "HIERARCHYLEVELS",
                               "HIERARCHYLEVELSOPEN", "DEFAULT-GRAPH", "CONFIDENTIAL", "AGGREGALLOWED", "AUTOPEN",
                               "COPYRIGHT", "DAYADJ", "SEASADJ", "DESCRIPTIONDEFAULT", "DOUBLECOLUMN",
                               "OFFICIAL-STATISTICS", "KEYS", "ELIMINATION"})
        if (keyword == k) return true;
    return false;
}

// ASCII letters and digits only. An empty text is no word, so it is written as a pair of quotes
// rather than as nothing.
bool bare_word(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

// What the writer itself decides from the data, never taken from the metadata.
bool derived_keyword(std::string_view keyword) {
    // Copying these from the metadata would repeat or contradict what the header writes from the
    // data. Some are still read elsewhere: STUB and HEADING can set the split, and KEYS the keys.
    for (std::string_view k : {"CHARSET", "CODEPAGE", "STUB", "HEADING", "VALUES", "CODES", "KEYS", "DATA"})
        if (keyword == k) return true;
    return false;
}

// Builds the header in the output encoding, lines kept near 256 bytes.
class header_text {
public:
    // Keeps a reference to the encoder, which must outlive it.
    explicit header_text(const encoder& enc) : enc_(enc) {}

    std::string& text() { return out_; }

    // KEY=value; the value as it stands, quotes included.
    void raw(std::string_view key, std::string_view value) {
        // Nothing is checked here but the encoding: callers make sure that `value` holds no
        // semicolon or line break that would end the statement early.
        enc_.append(key, out_);
        out_ += '=';
        enc_.append(value, out_);
        out_ += ";\n";
    }

    // KEY="item","item",...; items broken only after a comma.
    void list(std::string_view key, const std::vector<std::string>& items, std::string_view what) {
        // Where the current line starts; lengths are counted in encoded bytes, not in characters.
        size_t line = out_.size();
        enc_.append(key, out_);
        out_ += '=';
        for (size_t i = 0; i < items.size(); ++i) {
            check_text(what, items[i]);
            std::string item = "\"" + enc_.encode(items[i]) + "\"";
            if (i) {
                out_ += ',';
                // The comma stays at the end of the old line. An item longer than the limit is not
                // cut but gets a line of its own.
                if (out_.size() - line + item.size() > 250) {
                    out_ += '\n';
                    line = out_.size();
                }
            }
            out_ += item;
        }
        // A statement needs some value, so an empty list becomes one empty text.
        if (items.empty()) out_ += "\"\"";
        out_ += ";\n";
    }

    // KEY="text"; a long text cut into quoted pieces, which readers join with nothing between.
    void text(std::string_view key, std::string_view text, std::string_view what) {
        check_text(what, text);
        std::string value = enc_.encode(text);
        enc_.append(key, out_);
        out_ += '=';
        constexpr size_t piece = 240;
        // The loop runs at least once, so an empty text still gives a pair of quotes. A text of
        // 500 bytes gives pieces of 240, 240 and 20.
        size_t at = 0;
        do {
            // The cut moves back while the byte after it continues a character, but leaves at
            // least one byte in the piece, so the loop always gets on. In a single-byte encoding
            // such bytes are characters of their own and the cut merely falls a little earlier.
            size_t end = std::min(value.size(), at + piece);
            // Never between the bytes of one UTF-8 character.
            while (end < value.size() && end > at + 1 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
            if (at) out_ += '\n';
            out_ += '"';
            out_.append(value, at, end - at);
            out_ += '"';
            at = end;
        } while (at < value.size());
        out_ += ";\n";
    }

private:
    const encoder& enc_;
    std::string out_;
};

// KEYWORD, then [lang] and ("subkey",...) as the reader names them; the subkeys go out as
// they stand.
void check_key(std::string_view key, std::string_view keyword) {
    bool good = !keyword.empty() && key.find_first_of("\n\r") == std::string_view::npos;
    for (char c : keyword) good = good && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.');
    std::string_view rest = key.substr(keyword.size());
    // The first and last brackets may differ in kind, since `[en]("region")` opens with one and
    // closes with the other.
    good = good && (rest.empty() || ((rest[0] == '[' || rest[0] == '(') && (rest.back() == ']' || rest.back() == ')')));
    if (!good) refuse("metadata key " + quoted(key) + " is not a PX keyword with its language and subkeys");
}

// Picks the form of a statement by its keyword: time lists and hierarchies carry quotes or bare
// words inside their items and are put together here, lists go out item by item, and the rest is a
// single value with or without quotes.
void write_statement(header_text& h, const px_statement& st) {
    std::string keyword = keyword_of(st.key);
    std::string what = "metadata " + st.key;
    check_key(st.key, keyword);
    if (keyword == "TIMEVAL" && !st.items.empty() && st.items[0].compare(0, 6, "TLIST(") == 0) {
        // TLIST(A1),"2003",... or the range TLIST(A1,"2003"-"2005"), as the reader gives them.
        std::string value = st.items[0];
        size_t first = 1;
        // The range form was split at its comma into `TLIST(A1` and `2003"-"2005")`. Putting back
        // the comma and the opening quote gives `TLIST(A1,"2003"-"2005")`, so the second item must
        // not go through the loop, which would refuse its quotes.
        if (value.back() != ')' && st.items.size() > 1 && ends_with(st.items[1], "\")")) {
            value += ",\"" + st.items[1];
            first = 2;
        }
        for (size_t i = first; i < st.items.size(); ++i) {
            check_text(what, st.items[i]);
            value += ",\"" + st.items[i] + "\"";
        }
        // The first item goes out without quotes, where a semicolon would end the statement and
        // raw does not look for one.
        if (value.find_first_of("\n\r;") != std::string::npos) refuse(what + " is not a time list");
        return h.raw(st.key, value);
    }
    if (keyword == "HIERARCHIES") {
        // Items are "parent":"child" pairs whose inner quotes the reader leaves in place.
        std::string value;
        for (size_t i = 0; i < st.items.size(); ++i) {
            // check_text is called only for a line break, because it would also refuse the inner
            // quotes that belong here: an item `A":"B` is written as "A":"B".
            if (st.items[i].find_first_of("\n\r") != std::string::npos) check_text(what, st.items[i]);
            value += (i ? ",\"" : "\"") + st.items[i] + "\"";
        }
        return h.raw(st.key, value);
    }
    if (st.list) return h.list(st.key, st.items, what);
    std::string text = st.items.empty() ? std::string() : st.items[0];
    // YES and NO stand without quotes under any keyword, even one that is not on the list.
    if ((bare_keyword(keyword) && bare_word(text)) || text == "YES" || text == "NO") return h.raw(st.key, text);
    h.text(st.key, text, what);
}

// Any language or subkey counts: `UNITS("men")` is enough to keep the default UNITS from being
// written.
bool has_keyword(const px_write_options& opts, std::string_view keyword) {
    for (const px_statement& st : opts.metadata)
        if (keyword_of(st.key) == keyword) return true;
    return false;
}

// The key as it stands in the file, in the same form in which find_keys looks for KEYS in the
// metadata.
std::string dimension_key(std::string_view keyword, const dimension& d) {
    return std::string(keyword) + "(\"" + d.name + "\")";
}

// STUB, HEADING, then every dimension's VALUES and CODES.
void write_dimensions(header_text& h, const table_columns& t, const layout& l) {
    for (auto [keyword, dims] : {std::pair{"STUB", &l.stub}, std::pair{"HEADING", &l.heading}}) {
        // With all dimensions on one side the other keyword is left out altogether.
        if (dims->empty()) continue;
        std::vector<std::string> names;
        for (size_t d : *dims) names.push_back(t.dims[d].name);
        h.list(keyword, names, "dimension name");
    }
    for (size_t d : l.order) h.list(dimension_key("VALUES", t.dims[d]), t.dims[d].labels, "value of " + quoted(t.dims[d].name));
    for (size_t d : l.order)
        if (!t.dims[d].codes.empty()) h.list(dimension_key("CODES", t.dims[d]), t.dims[d].codes, "code of " + quoted(t.dims[d].name));
}

// The header: CHARSET and CODEPAGE first, defaults for the required keywords the metadata
// lacks, the metadata in its order with the dimensions where its STUB stood (else after it),
// then KEYS.
std::string header_of(const encoder& enc, const px_write_options& opts, const table_columns& t, const layout& l,
                      const std::vector<uint64_t>& cells) {
    header_text h(enc);
    h.text("CHARSET", "ANSI", "CHARSET");
    h.text("CODEPAGE", opts.encoding, "encoding");
    std::string contents = "value";
    if (const px_statement* st = find_statement(opts, "CONTENTS"); st && !st->items.empty()) contents = st->items[0];
    std::string title = contents + " by ";
    // Region, sex and year with the contents "value" give "value by region, sex and year".
    for (size_t k = 0; k < l.order.size(); ++k)
        title += (k == 0 ? "" : k + 1 == l.order.size() ? " and " : ", ") + t.dims[l.order[k]].name;
    const std::pair<const char*, std::string> defaults[] = {
        {"MATRIX", "table"}, {"SUBJECT-CODE", "table"}, {"SUBJECT-AREA", "table"}, {"CONTENTS", contents},
        {"UNITS", "number"}, {"TITLE", title}};
    // A DESCRIPTION in the metadata also stands in for TITLE, so no title is made up beside it.
    for (const auto& [keyword, value] : defaults)
        if (!has_keyword(opts, keyword) && !(std::string_view(keyword) == "TITLE" && has_keyword(opts, "DESCRIPTION")))
            h.text(keyword, value, keyword);
    if (!has_keyword(opts, "DECIMALS")) h.raw("DECIMALS", std::to_string(decimals_needed(cells)));
    bool dimensions_written = false;
    std::vector<const px_statement*> after;  // refer to VALUES or CODES, so come after them
    for (const px_statement& st : opts.metadata) {
        std::string keyword = keyword_of(st.key);
        // Tested before derived_keyword, which skips STUB: here the statement only marks the
        // place. STUB in another language has the same keyword, so the flag keeps the dimensions
        // from being written twice.
        if (keyword == "STUB" && !dimensions_written) {
            write_dimensions(h, t, l);
            dimensions_written = true;
        }
        if (derived_keyword(keyword)) continue;
        if (!dimensions_written && (keyword == "TIMEVAL" || keyword == "ATTRIBUTES")) after.push_back(&st);
        else write_statement(h, st);
    }
    if (!dimensions_written) write_dimensions(h, t, l);
    for (const px_statement* st : after) write_statement(h, *st);
    // KEYS follow the order of the STUB, which is also the order of the keys at the start of each
    // data line.
    for (size_t d : l.stub)
        if (l.keyed[d]) h.raw(dimension_key("KEYS", t.dims[d]), l.keyed_by_codes[d] ? "CODES" : "VALUES");
    h.text() += "DATA=\n";
    return std::move(h.text());
}

// One line per STUB combination: its keys when keyed, then its cells; keyed rows of zeros
// are left out.
void write_data(out_buffer& out, const encoder& enc, const table_columns& t, const layout& l,
                const std::vector<uint64_t>& cells, const symbol_table& symbols) {
    // Keys cover the whole STUB or nothing, so its first dimension answers for all.
    bool keyed = !l.stub.empty() && l.keyed[l.stub[0]];
    // By place in the STUB, then by position: each key already encoded, quoted and followed by its
    // comma, as the same few are repeated over many lines.
    std::vector<std::vector<std::string>> keys;
    if (keyed)
        for (size_t d : l.stub) {
            const dimension& dim = t.dims[d];
            keys.emplace_back();
            for (const std::string& item : l.keyed_by_codes[d] ? dim.codes : dim.labels)
                keys.back().push_back("\"" + enc.encode(item) + "\",");
        }
    // The cells of one line. Without a HEADING the product is 1 and each line has a single cell.
    size_t row_length = 1;
    for (size_t d : l.heading) row_length *= t.dims[d].labels.size();
    // The STUB position of the current line, counted along with `start` so that the keys need no
    // division.
    std::vector<size_t> position(l.stub.size());
    std::unique_ptr<char[]> line(new char[(1 << 16) + 1024]);  // cells and marks are shorter than 400 bytes
    for (size_t start = 0; start < cells.size(); start += row_length) {
        const uint64_t* row = cells.data() + start;
        bool write = true;
        if (keyed) {
            write = false;
            // The shift drops the sign bit, so both zeros give 0. Marks and missing cells keep
            // other bits set, so a row that has one is written even if all its numbers are zero.
            for (size_t c = 0; c < row_length && !write; ++c) write = (row[c] << 1) != 0;  // not +0 or -0
            for (size_t k = 0; write && k < keys.size(); ++k) out.append(keys[k][position[k]]);
        }
        if (write) {
            char* p = line.get();
            for (size_t c = 0; c < row_length; ++c) {
                if (c) *p++ = ' ';
                uint64_t bits = row[c];
                if (!tagged(bits)) {
                    double v;
                    std::memcpy(&v, &bits, sizeof v);
                    p = put_number(p, v);
                } else {
                    // A cell no row gave and a cell given without a value look the same in the
                    // file.
                    std::string_view mark = bits == absent || bits == missing ? std::string_view("\".\"")
                                                                           : std::string_view(symbols.written(bits - symbol_tag));
                    // A mark may be longer than the room kept at the end of the buffer. What was
                    // gathered so far goes out first, to keep the order, and then the mark
                    // directly.
                    if (mark.size() > 390) {
                        out.append({line.get(), size_t(p - line.get())});
                        out.append(mark);
                        p = line.get();
                    } else {
                        p = copy_short(p, mark);
                    }
                }
                // Checked after each cell: at most 2^16 bytes are then in use, and the 1024 beyond
                // take the next blank and cell or the line end.
                if (p - line.get() > 1 << 16) {
                    out.append({line.get(), size_t(p - line.get())});
                    p = line.get();
                }
            }
            *p++ = '\n';
            out.append({line.get(), size_t(p - line.get())});
        }
        // Counts like an odometer with the last STUB dimension fastest: with 2 and 3 labels, (0,
        // 2) is followed by (1, 0). It runs for rows left out too, or the keys of later lines
        // would be wrong.
        for (size_t k = position.size(); k-- > 0;) {
            if (++position[k] < t.dims[l.stub[k]].labels.size()) break;
            position[k] = 0;
        }
    }
    // The semicolon closes the DATA statement that the header opened.
    out.append(";\n");
}

}  // namespace

// Reads the data once when every dimension has a domain, and otherwise twice, so `open` must be
// able to give a fresh stream. Any refusal comes before the first byte goes to the sink, except
// that of a key which the encoding cannot express in write_data.
void write_px(const stream_opener& open, const px_write_options& opts, byte_sink& sink, interrupt_check check) {
    encoder enc(opts.encoding);
    std::unique_ptr<stream_pass> pass = std::make_unique<stream_pass>(open);
    table_columns t = columns_of(pass->schema());
    // Domains come before learning, because a fixed dimension takes no new values. A domain whose
    // name fits no dimension has no effect.
    for (const px_domain& domain : opts.domains)
        for (dimension& d : t.dims)
            if (d.name == domain.name) d.set_domain(domain);
    bool all_fixed = true;
    for (const dimension& d : t.dims) all_fixed = all_fixed && d.fixed;
    // Stays -1 when there was no learning pass and so no row count to compare with.
    int64_t learnt = -1;
    if (!all_fixed) {
        learnt = learn_values(*pass, t, check);
        // A pass cannot be rewound, so the second one needs its own stream; it is opened before
        // the old one is let go.
        pass = std::make_unique<stream_pass>(open);
        columns_of(pass->schema());
    }
    // Checked before the array is allocated: at the limit of 2^31 cells it takes 16 GiB.
    uint64_t size = cube_size(t);
    layout l = layout_of(t, opts);
    std::vector<uint64_t> cells(size, absent);
    symbol_table symbols(enc);
    int64_t placed = place_cells(*pass, t, l, symbols, cells, check);
    if (learnt >= 0 && placed != learnt)
        refuse("the data gave " + std::to_string(learnt) + " rows, then " + std::to_string(placed) +
               ": it must give the same rows each time it is asked for a stream (a one-pass reader: write pyarrow.table(reader))");
    // The stream and its last batch are no longer needed, so they are given back before the header
    // and data are built.
    pass.reset();
    std::string header = header_of(enc, opts, t, l, cells);
    out_buffer out(sink);
    out.append(header);
    write_data(out, enc, t, l, cells, symbols);
    out.flush();
    // Asked after the flush, so that a failure to write the last bytes counts too.
    if (out.failed()) throw std::runtime_error("Failed to write output file");
}

}  // namespace cubeflat_core
