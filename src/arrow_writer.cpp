#include "arrow_writer.hpp"

#include "column_names.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include <locale.h>

namespace cubeflat_core {

namespace {

// The children and dictionary of an exported array or schema, released with it unless the
// consumer has moved them away (a moved-out slot has no release callback).
template <class T>
struct exported_children {
    std::vector<T*> children;
    T* dictionary = nullptr;

    exported_children() = default;
    exported_children(const exported_children&) = delete;
    exported_children& operator=(const exported_children&) = delete;
    ~exported_children() {
        for (T* child : children) drop(child);
        drop(dictionary);
    }

    static void drop(T* item) {
        if (!item) return;
        if (item->release) item->release(item);
        delete item;
    }

    // A new child slot; the slot is listed before it exists, so a failed allocation leaks nothing.
    T* add_child() {
        children.push_back(nullptr);
        return children.back() = new T();
    }
};

// What an exported array points at. Its release callback frees it.
struct array_parts : exported_children<ArrowArray> {
    std::vector<std::shared_ptr<const void>> owned;
    const void* buffers[3] = {nullptr, nullptr, nullptr};
};

void release_array(ArrowArray* array) {
    delete static_cast<array_parts*>(array->private_data);
    array->release = nullptr;
}

void export_array(ArrowArray* out, std::unique_ptr<array_parts> parts, int64_t length, int64_t null_count,
                  int64_t n_buffers) {
    out->length = length;
    out->null_count = null_count;
    out->offset = 0;
    out->n_buffers = n_buffers;
    out->n_children = static_cast<int64_t>(parts->children.size());
    out->buffers = parts->buffers;
    out->children = parts->children.empty() ? nullptr : parts->children.data();
    out->dictionary = parts->dictionary;
    out->release = release_array;
    out->private_data = parts.release();
}

void export_strings(ArrowArray* out, std::shared_ptr<const string_dictionary> strings) {
    auto parts = std::make_unique<array_parts>();
    parts->buffers[1] = strings->offsets.data();
    parts->buffers[2] = strings->data.data();
    int64_t length = static_cast<int64_t>(strings->size());
    parts->owned.push_back(std::move(strings));
    export_array(out, std::move(parts), length, 0, 3);
}

// What an exported schema points at, freed the same way.
struct schema_parts : exported_children<ArrowSchema> {
    std::string format;
    std::string name;
};

void release_schema(ArrowSchema* schema) {
    delete static_cast<schema_parts*>(schema->private_data);
    schema->release = nullptr;
}

void export_schema(ArrowSchema* out, std::string format, std::string name, int64_t flags, bool dictionary_of_strings) {
    auto parts = std::make_unique<schema_parts>();
    parts->format = std::move(format);
    parts->name = std::move(name);
    if (dictionary_of_strings) {
        parts->dictionary = new ArrowSchema();
        export_schema(parts->dictionary, "u", "", 0, false);
    }
    out->format = parts->format.c_str();
    out->name = parts->name.c_str();
    out->metadata = nullptr;
    out->flags = flags;
    out->n_children = 0;
    out->children = nullptr;
    out->dictionary = parts->dictionary;
    out->release = release_schema;
    out->private_data = parts.release();
}

template <class T>
std::shared_ptr<T[]> new_buffer(size_t n) {
    return std::shared_ptr<T[]>(new T[n]);
}

}  // namespace

size_t cube_cells(const cube& c) {
    size_t cells = 1;
    for (const cube_dimension& dim : c.dims) {
        size_t n = dim.positions();
        cells = cells > size_t(-1) / n ? size_t(-1) : cells * n;
    }
    return cells;
}

namespace {

// Most data values are short decimals such as "1234" or "-12.5". With at most 15 digits the
// digits form an integer that a double holds exactly, and so does the power of ten that
// scales it; one correctly rounded division then gives the nearest double, as from_chars
// does. Returns false for anything else.
bool parse_short_decimal(std::string_view token, double& number) {
    static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* p = token.data();
    const char* end = p + token.size();
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (end - p > 16) return false;
    uint64_t digits = 0;
    int count = 0, fraction = -1;
    for (; p < end; ++p) {
        unsigned d = static_cast<unsigned char>(*p) - '0';
        if (d < 10) {
            digits = digits * 10 + d;
            ++count;
            if (fraction >= 0) ++fraction;
        } else if (*p == '.' && fraction < 0) {
            fraction = 0;
        } else {
            return false;
        }
    }
    if (count == 0 || count > 15) return false;
    double value = static_cast<double>(digits);
    if (fraction > 0) value /= powers_of_ten[fraction];
    number = negative ? -value : value;
    return true;
}

// A decimal number too large or too small for a double, as Python's float() reads it: an
// infinity or a zero of its sign. strtod gives that; the C locale keeps its decimal point.
double beyond_double_range(std::string_view token) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    return ::strtod_l(std::string(token).c_str(), nullptr, c_locale);
}

}  // namespace

bool parse_number(std::string_view token, double& number) {
    if (token.empty()) return false;
    if (parse_short_decimal(token, number)) return true;
    // from_chars also reads "inf" and "nan", which are no numbers in a data section.
    char lead = token[0] == '-' && token.size() > 1 ? token[1] : token[0];
    if (!((lead >= '0' && lead <= '9') || lead == '.')) return false;
    const char* end = token.data() + token.size();
    auto [ptr, ec] = std::from_chars(token.data(), end, number);
    if (ptr != end) return false;
    if (ec == std::errc::result_out_of_range) number = beyond_double_range(token);
    return ec == std::errc() || ec == std::errc::result_out_of_range;
}

std::string_view symbol_text(std::string_view token) {
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"') return token.substr(1, token.size() - 2);
    return token;
}

// The rows gathered for the next batch, in buffers sized once at its first row.
struct arrow_writer::batch {
    size_t rows = 0;
    size_t capacity = 0;
    std::vector<std::shared_ptr<int32_t[]>> indices;  // one per dimension column
    std::shared_ptr<double[]> values;
    std::shared_ptr<uint8_t[]> value_valid;
    std::shared_ptr<int32_t[]> symbol_index;
    std::shared_ptr<uint8_t[]> symbol_valid;
    size_t value_nulls = 0;
    size_t symbol_nulls = 0;
    std::shared_ptr<string_dictionary> symbols = std::make_shared<string_dictionary>();
    std::unordered_map<std::string, int32_t> symbol_ids;
    std::vector<size_t> run_start;  // per dimension column: the row where its current index began
    std::string decoded;

    void allocate(size_t columns, size_t n) {
        capacity = n;
        run_start.assign(columns, 0);
        for (size_t k = 0; k < columns; ++k) indices.push_back(new_buffer<int32_t>(n));
        values = new_buffer<double>(n);
        symbol_index = new_buffer<int32_t>(n);
        size_t bitmap = (n + 7) / 8;
        value_valid = new_buffer<uint8_t>(bitmap);
        symbol_valid = new_buffer<uint8_t>(bitmap);
        std::fill_n(value_valid.get(), bitmap, 0);
        std::fill_n(symbol_valid.get(), bitmap, 0);
    }

    void put_value(size_t row, std::string_view token, const text_decoder* decoder) {
        double number;
        uint8_t bit = static_cast<uint8_t>(1u << (row & 7));
        if (parse_number(token, number)) {
            values[row] = number;
            value_valid[row >> 3] |= bit;
            symbol_index[row] = 0;
            ++symbol_nulls;
            return;
        }
        values[row] = 0;
        ++value_nulls;
        if (token.empty()) {
            symbol_index[row] = 0;
            ++symbol_nulls;
            return;
        }
        std::string_view symbol = symbol_text(token);
        if (decoder) {
            decoded.clear();
            decoder->append(symbol, decoded);
            symbol = decoded;
        }
        symbol_index[row] = symbol_id(symbol);
        symbol_valid[row >> 3] |= bit;
    }

    // Column `k` held `index` from its run's start up to `row`.
    void end_run(size_t k, size_t row, int32_t index) {
        std::fill(indices[k].get() + run_start[k], indices[k].get() + row, index);
        run_start[k] = row;
    }

    int32_t symbol_id(std::string_view text) {
        auto [entry, created] = symbol_ids.try_emplace(std::string(text), static_cast<int32_t>(symbols->size()));
        if (created) symbols->push_back(text);
        return entry->second;
    }
};

namespace {

// The entries of a dictionary by their text, for a dictionary built item by item. Open
// addressing over entry numbers: a dimension may have millions of positions, and a slot
// costs four bytes where a node of a hash map costs ten times that.
class dictionary_index {
public:
    explicit dictionary_index(size_t items) {
        size_t slots = 16;
        while (slots < items + items / 2) slots *= 2;
        slots_.assign(slots, -1);
    }

    // The entry of `dictionary` that holds `item`, appended when there is none.
    int32_t find_or_add(std::string_view item, string_dictionary& dictionary) {
        size_t mask = slots_.size() - 1;
        for (size_t at = std::hash<std::string_view>()(item) & mask;; at = (at + 1) & mask) {
            int32_t entry = slots_[at];
            if (entry < 0) {
                slots_[at] = static_cast<int32_t>(dictionary.size());
                dictionary.push_back(item);
                return slots_[at];
            }
            int32_t start = dictionary.offsets[entry];
            if (std::string_view(dictionary.data).substr(start, dictionary.offsets[entry + 1] - start) == item)
                return entry;
        }
    }

private:
    std::vector<int32_t> slots_;  // entry numbers, -1 where free
};

}  // namespace

arrow_writer::arrow_writer(const cube& c, bool include_codes, bool include_labels, size_t batch_rows,
                           interrupt_check check)
    : batch_rows_(std::max<size_t>(batch_rows, 1)), cube_cells_(cube_cells(c)), decoder_(c.decoder), batch_(new batch) {
    interrupt_ticker ticker(check);
    auto add_column = [&](size_t d, std::string name, bool codes) {
        const cube_dimension& dim = c.dims[d];
        auto dictionary = std::make_shared<string_dictionary>();
        dictionary_index seen(dim.positions());
        dimension_column column{std::move(name), d, nullptr, {}};
        column.index_of_position.reserve(dim.positions());
        // Arrow allows repeated dictionary items, but pandas categories must be unique.
        for (size_t p = 0; p < dim.positions(); ++p) {
            ticker.tick();
            std::string_view item = codes ? dim.code(p) : dim.label(p);
            column.index_of_position.push_back(seen.find_or_add(item, *dictionary));
        }
        column.dictionary = std::move(dictionary);
        if (dim.positions() > 1) moving_columns_.push_back(columns_.size());
        columns_.push_back(std::move(column));
        current_.push_back(0);
    };
    std::vector<std::string> names = column_names(c, include_codes, include_labels);
    make_names_unique(names);
    auto name = names.begin();
    for (size_t d = 0; d < c.dims.size(); ++d) {
        if (include_codes && include_labels) {
            add_column(d, std::move(*name++), true);
            add_column(d, std::move(*name++), false);
        } else if (include_codes || include_labels) {
            add_column(d, std::move(*name++), include_codes);
        }
    }
    for (size_t d = 0, i = 0; d <= c.dims.size(); ++d) {
        while (i < moving_columns_.size() && columns_[moving_columns_[i]].dim < d) ++i;
        first_moving_column_.push_back(i);
    }
}

arrow_writer::~arrow_writer() = default;

void arrow_writer::schema(ArrowSchema* out) const {
    auto parts = std::make_unique<schema_parts>();
    parts->format = "+s";
    for (const dimension_column& column : columns_) export_schema(parts->add_child(), "i", column.name, 0, true);
    export_schema(parts->add_child(), "g", "value", ARROW_FLAG_NULLABLE, false);
    export_schema(parts->add_child(), "i", "symbol", ARROW_FLAG_NULLABLE, true);
    out->format = parts->format.c_str();
    out->name = parts->name.c_str();
    out->metadata = nullptr;
    out->flags = 0;
    out->n_children = static_cast<int64_t>(parts->children.size());
    out->children = parts->children.data();
    out->dictionary = nullptr;
    out->release = release_schema;
    out->private_data = parts.release();
}

size_t arrow_writer::append(cell_reader& cells, size_t max_rows) {
    batch& b = *batch_;
    if (b.capacity == 0) b.allocate(columns_.size(), std::min(batch_rows_, std::max<size_t>(cube_cells_ - rows_, 1)));
    size_t want = std::min(max_rows, b.capacity - b.rows);
    size_t moved = 0;
    std::string_view token;
    while (moved < want && cells.next(token)) {
        size_t row = b.rows++;
        // Mostly only the last dimension moves, so only its indices are looked up again; an
        // index is written out when it changes, for all the rows that held it.
        const std::vector<size_t>& position = cells.position();
        for (size_t i = first_moving_column_[cells.changed_from()]; i < moving_columns_.size(); ++i) {
            size_t k = moving_columns_[i];
            int32_t index = columns_[k].index_of_position[position[columns_[k].dim]];
            if (index != current_[k]) {
                b.end_run(k, row, current_[k]);
                current_[k] = index;
            }
        }
        b.put_value(row, token, cells.high() ? decoder_.get() : nullptr);
        ++moved;
    }
    rows_ += moved;
    return moved;
}

size_t arrow_writer::pending_rows() const { return batch_->rows; }

bool arrow_writer::batch_full() const { return batch_->capacity != 0 && batch_->rows == batch_->capacity; }

void arrow_writer::finish_batch(ArrowArray* out) {
    std::unique_ptr<batch> b = std::move(batch_);
    batch_.reset(new batch);
    if (b->capacity == 0) b->allocate(columns_.size(), 1);
    for (size_t k = 0; k < columns_.size(); ++k) b->end_run(k, b->rows, current_[k]);
    int64_t rows = static_cast<int64_t>(b->rows);
    auto root = std::make_unique<array_parts>();
    for (size_t k = 0; k < columns_.size(); ++k) {
        auto parts = std::make_unique<array_parts>();
        parts->buffers[1] = b->indices[k].get();
        parts->owned.push_back(b->indices[k]);
        parts->dictionary = new ArrowArray();
        export_strings(parts->dictionary, columns_[k].dictionary);
        export_array(root->add_child(), std::move(parts), rows, 0, 2);
    }
    auto values = std::make_unique<array_parts>();
    if (b->value_nulls) values->buffers[0] = b->value_valid.get();
    values->buffers[1] = b->values.get();
    values->owned = {b->value_valid, b->values};
    export_array(root->add_child(), std::move(values), rows, static_cast<int64_t>(b->value_nulls), 2);
    auto symbols = std::make_unique<array_parts>();
    if (b->symbol_nulls) symbols->buffers[0] = b->symbol_valid.get();
    symbols->buffers[1] = b->symbol_index.get();
    symbols->owned = {b->symbol_valid, b->symbol_index};
    symbols->dictionary = new ArrowArray();
    export_strings(symbols->dictionary, b->symbols);
    export_array(root->add_child(), std::move(symbols), rows, static_cast<int64_t>(b->symbol_nulls), 2);
    export_array(out, std::move(root), rows, 0, 1);
}

}  // namespace cubeflat_core
