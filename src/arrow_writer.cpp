#include "arrow_writer.hpp"

#include "column_names.hpp"
#include "utils.hpp"
#include "thread_pool.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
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

string_buffers buffers_of(std::shared_ptr<const string_dictionary> strings) {
    const int32_t* offsets = strings->offsets.data();
    const char* data = strings->data.data();
    auto length = static_cast<int64_t>(strings->size());
    return {std::move(strings), offsets, data, length};
}

// A list's offsets serve as Arrow's as they are: both start at 0, and a list of at most 2 GiB
// holds no offset that int32 reads otherwise.
string_buffers buffers_of(const shared_list& list) {
    return {list, reinterpret_cast<const int32_t*>(list->offsets()), list->joined().data(),
            static_cast<int64_t>(list->size())};
}

void export_strings(ArrowArray* out, string_buffers strings) {
    auto parts = std::make_unique<array_parts>();
    parts->buffers[1] = strings.offsets;
    parts->buffers[2] = strings.data;
    int64_t length = strings.length;
    parts->owned.push_back(std::move(strings.owner));
    export_array(out, std::move(parts), length, 0, 3);
}

// What an exported schema points at, freed the same way.
struct schema_parts : exported_children<ArrowSchema> {
    std::string format;
    std::string name;
    std::string metadata;
};

// Arrow's metadata layout for one key and value: counts and lengths as native int32.
std::string one_pair_metadata(std::string_view key, std::string_view value) {
    std::string out;
    auto put_int = [&](int32_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); };
    put_int(1);
    put_int(static_cast<int32_t>(key.size()));
    out += key;
    put_int(static_cast<int32_t>(value.size()));
    out += value;
    return out;
}

void release_schema(ArrowSchema* schema) {
    delete static_cast<schema_parts*>(schema->private_data);
    schema->release = nullptr;
}

void export_schema(ArrowSchema* out, std::string format, std::string name, int64_t flags, bool dictionary_of_strings,
                   std::string metadata = {}) {
    auto parts = std::make_unique<schema_parts>();
    parts->format = std::move(format);
    parts->name = std::move(name);
    parts->metadata = std::move(metadata);
    if (dictionary_of_strings) {
        parts->dictionary = new ArrowSchema();
        export_schema(parts->dictionary, "u", "", 0, false);
    }
    out->format = parts->format.c_str();
    out->name = parts->name.c_str();
    out->metadata = parts->metadata.empty() ? nullptr : parts->metadata.data();
    out->flags = flags;
    out->n_children = 0;
    out->children = nullptr;
    out->dictionary = parts->dictionary;
    out->release = release_schema;
    out->private_data = parts.release();
}

// The bytes of the narrowest signed index that numbers `entries` dictionary entries, and
// its Arrow format.
uint8_t index_width(size_t entries) {
    if (entries <= size_t(INT8_MAX) + 1) return 1;
    if (entries <= size_t(INT16_MAX) + 1) return 2;
    return 4;
}

// The index width of a column of notes joined from `notes` notes: it holds at most one text
// per set of them that applies to a cell, 2^notes - 1 texts besides the null.
uint8_t note_index_width(size_t notes) { return notes < 16 ? index_width((size_t(1) << notes) - 1) : 4; }

const char* index_format(uint8_t width) { return width == 1 ? "c" : width == 2 ? "s" : "i"; }

template <class T>
std::shared_ptr<T[]> new_buffer(size_t n) {
    return std::shared_ptr<T[]>(new T[n]);
}

// A buffer of zeros. Fresh memory from the kernel is zero already, so the pages that stay
// zero are never written, and cost no page fault until read.
template <class T>
std::shared_ptr<T[]> zeroed_buffer(size_t n) {
    void* memory = std::calloc(std::max<size_t>(n, 1), sizeof(T));
    if (!memory) throw std::bad_alloc();
    return std::shared_ptr<T[]>(static_cast<T*>(memory), [](T* p) { std::free(p); });
}

template <class Index>
void fill_indices_as(uint8_t* buffer, size_t from, size_t to, Index index) {
    Index* column = reinterpret_cast<Index*>(buffer);
    // The column of the fastest dimension changes at every row.
    if (to - from == 1)
        column[from] = index;
    else
        std::fill(column + from, column + to, index);
}

// Writes `index` into the rows [from, to) of an index buffer of `width` bytes per row.
__attribute__((always_inline)) inline void fill_indices(uint8_t* buffer, uint8_t width, size_t from, size_t to, int32_t index) {
    switch (width) {
    case 1: fill_indices_as(buffer, from, to, static_cast<int8_t>(index)); break;
    case 2: fill_indices_as(buffer, from, to, static_cast<int16_t>(index)); break;
    default: fill_indices_as(buffer, from, to, index);
    }
}

// Gives the days of a date column that are no_date a validity bitmap, owned by `parts`, and
// returns how many there are.
int64_t mark_unknown_dates(int32_t* days, size_t rows, array_parts& parts) {
    int64_t nulls = 0;
    for (size_t r = 0; r < rows; ++r) nulls += days[r] == no_date;
    if (!nulls) return 0;
    auto valid = zeroed_buffer<uint8_t>((rows + 7) / 8);
    for (size_t r = 0; r < rows; ++r) {
        if (days[r] == no_date) days[r] = 0;
        else valid[r >> 3] |= static_cast<uint8_t>(1u << (r & 7));
    }
    parts.buffers[0] = valid.get();
    parts.owned.push_back(std::move(valid));
    return nulls;
}

}  // namespace

namespace {

uint64_t saturated_product(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// Moves `position` on by `cells` cells, last dimension fastest.
void advance_position(std::vector<size_t>& position, const std::vector<size_t>& positions, uint64_t cells) {
    for (size_t d = position.size(); d-- > 0 && cells > 0;) {
        uint64_t at = position[d] + cells % positions[d];
        cells /= positions[d];
        if (at >= positions[d]) at -= positions[d], ++cells;
        position[d] = static_cast<size_t>(at);
    }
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
__attribute__((always_inline)) inline bool parse_short_decimal(std::string_view token, double& number) {
    static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* p = token.data();
    const char* end = p + token.size();
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (end - p > 16) return false;
    // At most 16 digits: the integer cannot overflow before the count is checked.
    uint64_t digits = 0;
    const char* start = p;
    for (unsigned d; p < end && (d = static_cast<unsigned char>(*p) - '0') < 10; ++p) digits = digits * 10 + d;
    ptrdiff_t count = p - start, fraction = 0;
    if (p < end && *p == '.') {
        const char* fraction_start = ++p;
        for (unsigned d; p < end && (d = static_cast<unsigned char>(*p) - '0') < 10; ++p) digits = digits * 10 + d;
        fraction = p - fraction_start;
        count += fraction;
    }
    if (p != end || count == 0 || count > 15) return false;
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

// parse_number, inlined into the loops that fill a batch, which call it for every cell.
__attribute__((always_inline)) inline bool parse_cell_number(std::string_view token, double& number) {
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

}  // namespace

bool parse_number(std::string_view token, double& number) { return parse_cell_number(token, number); }

std::string_view symbol_text(std::string_view token) {
    // A lone "." however its quotes stand, as the CSV reads it: the missing value.
    if (!token.empty() && (token[0] == '.' || token[0] == '"') && trim_view(token) == ".") return ".";
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"') return token.substr(1, token.size() - 2);
    return token;
}

namespace {

// A column of texts given per cell, dictionary-encoded per batch; an empty text is null.
// Its indices are `width` bytes wide, enough for every text the column can hold. A text
// mostly holds for a run of cells, so each run is written out once it ends.
struct cell_text_column {
    uint8_t width = 4;
    std::shared_ptr<uint8_t[]> index;
    std::shared_ptr<uint8_t[]> valid;
    size_t nulls = 0;
    std::shared_ptr<string_dictionary> texts = std::make_shared<string_dictionary>();
    std::unordered_map<std::string, int32_t> ids;
    int32_t current = -1;  // the text of the run from run_start on
    size_t run_start = 0;

    void allocate(size_t n, uint8_t index_width) {
        width = index_width;
        index = zeroed_buffer<uint8_t>(n * width);
        valid = zeroed_buffer<uint8_t>((n + 7) / 8);
    }

    // The index of `text` in this batch's dictionary; -1 (null) for an empty text.
    int32_t id(const std::string& text) {
        if (text.empty()) return -1;
        auto [entry, created] = ids.try_emplace(text, static_cast<int32_t>(texts->size()));
        if (created) texts->push_back(text);
        return entry->second;
    }

    // The cells from `row` on hold `id`, until the next call.
    void put(size_t row, int32_t id) {
        if (id == current) return;
        end_run(row);
        current = id;
    }

    // Writes the run that ends before `row`.
    void end_run(size_t row) {
        if (current < 0) nulls += row - run_start;
        else set_bits(valid.get(), run_start, row);
        // A null still points into the dictionary, at 0, which the zeroed buffer holds:
        // mostly a column of notes holds no note.
        if (current > 0) fill_indices(index.get(), width, run_start, row, current);
        run_start = row;
    }

    // Sets the bits [from, to) of `bitmap`.
    static void set_bits(uint8_t* bitmap, size_t from, size_t to) {
        for (; from < to && from % 8; ++from) bitmap[from / 8] |= static_cast<uint8_t>(1u << (from % 8));
        if (to - from >= 8) {
            std::fill(bitmap + from / 8, bitmap + to / 8, uint8_t(0xff));
            from = to / 8 * 8;
        }
        for (; from < to; ++from) bitmap[from / 8] |= static_cast<uint8_t>(1u << (from % 8));
    }

    void export_to(ArrowArray* out, int64_t rows) {
        auto parts = std::make_unique<array_parts>();
        if (nulls) parts->buffers[0] = valid.get();
        parts->buffers[1] = index.get();
        parts->owned = {valid, index};
        parts->dictionary = new ArrowArray();
        export_strings(parts->dictionary, buffers_of(texts));
        export_array(out, std::move(parts), rows, static_cast<int64_t>(nulls), 2);
    }
};

}  // namespace

// The rows gathered for the next batch, in buffers sized once at its first row.
struct arrow_writer::batch {
    size_t rows = 0;
    size_t capacity = 0;
    std::vector<std::shared_ptr<uint8_t[]>> indices;  // one per dimension column, of its index width
    std::shared_ptr<double[]> values;
    std::shared_ptr<uint8_t[]> value_valid;
    std::shared_ptr<int32_t[]> symbol_index;
    std::shared_ptr<uint8_t[]> symbol_valid;
    std::shared_ptr<string_dictionary> symbols = std::make_shared<string_dictionary>();
    std::deque<std::string> symbol_texts;  // what the keys of symbol_ids view; never moves
    std::unordered_map<std::string_view, int32_t> symbol_ids;
    std::vector<size_t> shift;       // per dimension column: the bytes of indices[k] before the batch's rows
    std::vector<uint8_t> widths;     // per dimension column: bytes per index
    std::vector<size_t> run_start;  // per dimension column: the row where its current index began
    std::string decoded;
    cell_text_column flags, notes;  // allocated with notes only

    // With `note_widths`, the flag and note columns too, of those index widths. `first_cell`
    // is the cube's cell of the first row.
    void allocate(const std::vector<dimension_column>& columns, size_t n, const uint8_t* note_widths,
                  uint64_t first_cell) {
        capacity = n;
        if (note_widths) {
            flags.allocate(n, note_widths[0]);
            notes.allocate(n, note_widths[1]);
        }
        run_start.assign(columns.size(), 0);
        for (const dimension_column& column : columns) {
            indices.push_back(column.repeated ? column.repeated : new_buffer<uint8_t>(n * column.width));
            shift.push_back(column.repeated ? static_cast<size_t>(first_cell % column.period) * column.width : 0);
            widths.push_back(column.width);
        }
        values = new_buffer<double>(n);
        symbol_index = new_buffer<int32_t>(n);
        size_t bitmap = (n + 7) / 8;
        value_valid = zeroed_buffer<uint8_t>(bitmap);
        symbol_valid = zeroed_buffer<uint8_t>(bitmap);
    }

    // The value and symbol buffers as the cell loop holds them, in locals: a store into a
    // bitmap may alias any memory, so pointers read through the batch would be read again
    // after every cell.
    struct value_buffers {
        double* values;
        uint8_t* value_valid;
        int32_t* symbol_index;
        uint8_t* symbol_valid;
    };
    value_buffers value_buffers_of() { return {values.get(), value_valid.get(), symbol_index.get(), symbol_valid.get()}; }

    void put_value(value_buffers out, size_t row, std::string_view token, const text_decoder* decoder) {
        double number;
        uint8_t bit = static_cast<uint8_t>(1u << (row & 7));
        if (parse_cell_number(token, number)) {
            out.values[row] = number;
            out.value_valid[row >> 3] |= bit;
            out.symbol_index[row] = 0;
            return;
        }
        out.values[row] = 0;
        out.symbol_index[row] = 0;
        if (token.empty()) return;
        std::string_view symbol = symbol_text(token);
        // The absolute zero is a number and keeps its mark.
        if (symbol == "-") out.value_valid[row >> 3] |= bit;
        if (decoder) {
            decoded.clear();
            decoder->append(symbol, decoded);
            symbol = decoded;
        }
        out.symbol_index[row] = symbol_id(symbol);
        out.symbol_valid[row >> 3] |= bit;
    }

    // put_value for a row of a chunk filled by one of several threads: the symbol gets the
    // chunk's own number, and a bitmap byte that another chunk's rows share is set atomically.
    // Always inlined: it runs for every cell, from the dense and the keyed fill alike.
    __attribute__((always_inline)) void put_value_of_chunk(value_buffers out, size_t row, std::string_view token, unsigned char kinds,
                            chunk_texts& symbols, bool shared_byte) {
        uint8_t bit = static_cast<uint8_t>(1u << (row & 7));
        auto set = [&](uint8_t* bitmap) {
            if (shared_byte) __atomic_fetch_or(bitmap + (row >> 3), bit, __ATOMIC_RELAXED);
            else bitmap[row >> 3] |= bit;
        };
        double number;
        out.symbol_index[row] = 0;
        if (parse_cell_number(token, number)) {
            out.values[row] = number;
            set(out.value_valid);
            return;
        }
        out.values[row] = 0;
        if (token.empty()) return;
        std::string_view symbol = symbol_text(token);
        // The absolute zero is a number and keeps its mark.
        if (symbol == "-") set(out.value_valid);
        auto [entry, added] = symbols.ids.try_emplace(symbol, static_cast<int32_t>(symbols.texts.size()));
        if (added) {
            symbols.texts.push_back(symbol);
            symbols.high.push_back(kinds & byte_class::high);
        }
        out.symbol_index[row] = entry->second;
        symbols.rows.push_back(row);
        set(out.symbol_valid);
    }

    // The rows of the batch without a bit in `valid`.
    size_t nulls(const uint8_t* valid) const {
        size_t set = 0, bytes = (rows + 7) / 8, i = 0;
        for (; i + 8 <= bytes; i += 8) {
            uint64_t word;
            std::memcpy(&word, valid + i, 8);
            set += static_cast<size_t>(__builtin_popcountll(word));
        }
        for (; i < bytes; ++i) set += static_cast<size_t>(__builtin_popcount(valid[i]));
        return rows - set;
    }

    // Column `k` held `index` from its run's start up to `row`.
    void end_run(size_t k, size_t row, int32_t index) {
        fill_indices(indices[k].get() + shift[k], widths[k], run_start[k], row, index);
        run_start[k] = row;
    }

    int32_t symbol_id(std::string_view text) {
        auto found = symbol_ids.find(text);
        if (found != symbol_ids.end()) return found->second;
        int32_t id = static_cast<int32_t>(symbols->size());
        symbols->push_back(text);
        symbol_ids.emplace(symbol_texts.emplace_back(text), id);
        return id;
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

    // The entry, of the `count` entries so far whose texts text_of(entry) gives, that holds
    // `item`; else `count`, which then becomes the entry of `item`.
    template <class TextOf>
    int32_t find_or_add(std::string_view item, int32_t count, TextOf text_of) {
        size_t mask = slots_.size() - 1;
        for (size_t at = std::hash<std::string_view>()(item) & mask;; at = (at + 1) & mask) {
            int32_t entry = slots_[at];
            if (entry < 0) return slots_[at] = count;
            if (text_of(entry) == item) return entry;
        }
    }

private:
    std::vector<int32_t> slots_;  // entry numbers, -1 where free
};

// Whether `list` can be a dictionary as it is: no item repeats, and Arrow's 32-bit offsets
// reach its end.
bool shareable(const item_list& list, interrupt_ticker& ticker) {
    if (list.joined().size() > size_t(INT32_MAX) || list.size() > size_t(INT32_MAX)) return false;
    dictionary_index seen(list.size());
    for (size_t p = 0; p < list.size(); ++p) {
        ticker.tick();
        auto entry = static_cast<int32_t>(p);
        if (seen.find_or_add(list[p], entry, [&](int32_t e) { return list[e]; }) != entry) return false;
    }
    return true;
}

}  // namespace

arrow_writer::arrow_writer(const cube& c, bool include_codes, bool include_labels, size_t batch_rows,
                           interrupt_check check, const table_meaning* meaning, annotations extra)
    : batch_rows_(std::max<size_t>(batch_rows, 1)), cube_cells_(cube_cells(c)), decoder_(c.decoder), batch_(new batch) {
    interrupt_ticker ticker(check);
    // A column whose item depends on the position of dimension `d` alone; SIZE_MAX for one
    // item in every row. `list`, when it holds exactly the items, is shared as the dictionary
    // rather than copied, if it can be.
    auto add_column = [&](size_t d, std::string name, size_t positions, auto item_at, const shared_list* list) {
        dimension_column column{std::move(name), d, {}, {}, 4, false, std::string(), nullptr, 0};
        size_t entries = positions;
        column.index_of_position.reserve(positions);
        if (list && (*list)->size() == positions && shareable(**list, ticker)) {
            column.dictionary = buffers_of(*list);
            for (size_t p = 0; p < positions; ++p) column.index_of_position.push_back(static_cast<int32_t>(p));
        } else {
            auto dictionary = std::make_shared<string_dictionary>();
            dictionary_index seen(positions);
            auto text_of = [&](int32_t e) { return (*dictionary)[e]; };
            // Arrow allows repeated dictionary items, but pandas categories must be unique.
            for (size_t p = 0; p < positions; ++p) {
                ticker.tick();
                std::string_view item = item_at(p);
                auto count = static_cast<int32_t>(dictionary->size());
                int32_t entry = seen.find_or_add(item, count, text_of);
                if (entry == count) dictionary->push_back(item);
                column.index_of_position.push_back(entry);
            }
            entries = dictionary->size();
            column.dictionary = buffers_of(std::move(dictionary));
        }
        column.width = index_width(entries);
        if (d != SIZE_MAX && positions > 1) moving_columns_.push_back({columns_.size(), d, nullptr});
        columns_.push_back(std::move(column));
        current_.push_back(0);
    };
    auto add_dimension_column = [&](size_t d, std::string name, bool codes) {
        const cube_dimension& dim = c.dims[d];
        add_column(d, std::move(name), dim.positions(), [&](size_t p) { return codes ? dim.code(p) : dim.label(p); },
                   codes ? &dim.code_list() : &dim.labels);
    };
    auto add_date_column = [&](size_t d, std::string name) {
        const dimension_time& time = meaning->time[d];
        dimension_column column{std::move(name), d, {}, time.days, 4, true, std::string(), nullptr, 0};
        if (time.frequency) column.frequency = std::string(1, time.frequency);
        if (time.days.size() > 1) moving_columns_.push_back({columns_.size(), d, nullptr});
        current_.push_back(time.days.empty() ? 0 : time.days[0]);
        columns_.push_back(std::move(column));
    };
    std::vector<bool> dated(c.dims.size(), false);
    if (meaning && extra.dates)
        for (size_t d = 0; d < c.dims.size(); ++d) dated[d] = meaning->time[d].time;
    bool units = meaning && extra.units;
    notes_ = meaning && extra.notes;
    meaning_ = meaning;
    if (notes_) {
        note_widths_[0] = note_index_width(meaning->flags.size());
        note_widths_[1] = note_index_width(meaning->notes.size());
        std::vector<bool> named(c.dims.size(), false);
        for (const cell_notes* list : {&meaning->flags, &meaning->notes})
            for (const cell_note& note : *list)
                for (size_t d = 0; d < note.at.size(); ++d) named[d] = named[d] || note.at[d] != SIZE_MAX;
        // The notes of a cell are a function of the positions of the dimensions they name:
        // when those have few combinations, each is looked up once per batch.
        uint64_t keys = 1;
        for (size_t d = named.size(); d-- > 0;) {
            if (!named[d]) continue;
            noted_dims_.insert(noted_dims_.begin(), d);
            noted_strides_.insert(noted_strides_.begin(), keys);
            keys = saturated_product(keys, c.dims[d].positions());
        }
        noted_keys_ = keys <= max_noted_keys ? static_cast<size_t>(keys) : 0;
        noted_ids_.assign(noted_keys_, {not_looked_up, not_looked_up});
    }
    std::vector<std::string> names = column_names(c, include_codes, include_labels, dated,
                                                  meaning && extra.code_names ? &meaning->identifiers : nullptr);
    std::vector<std::string> cell_columns{"value", "symbol"};
    if (units) cell_columns.push_back("unit");
    if (notes_) cell_columns.insert(cell_columns.end(), {"flag", "note"});
    make_names_unique(names, cell_columns);
    auto name = names.begin();
    for (size_t d = 0; d < c.dims.size(); ++d) {
        if (include_codes && include_labels) {
            add_dimension_column(d, std::move(*name++), true);
            add_dimension_column(d, std::move(*name++), false);
        } else if (include_codes || include_labels) {
            add_dimension_column(d, std::move(*name++), include_codes);
        }
        if (dated[d]) add_date_column(d, std::move(*name++));
    }
    before_value_ = columns_.size();
    if (units)
        add_column(meaning->unit_dim, "unit", meaning->units.size(),
                   [&](size_t p) { return std::string_view(meaning->units[p]); }, nullptr);
    // The unit column follows the value but moves with its dimension.
    std::stable_sort(moving_columns_.begin(), moving_columns_.end(),
                     [](const moving_column& a, const moving_column& b) { return a.dim < b.dim; });
    for (moving_column& m : moving_columns_) m.index_of_position = columns_[m.column].index_of_position.data();
    strides_.assign(c.dims.size(), 1);
    fill_position_.assign(c.dims.size(), 0);
    for (size_t d = c.dims.size(); d-- > 0;) {
        positions_.insert(positions_.begin(), c.dims[d].positions());
        if (d + 1 < c.dims.size())
            strides_[d] = saturated_product(strides_[d + 1], c.dims[d + 1].positions());
    }
}

arrow_writer::~arrow_writer() = default;

void arrow_writer::schema(ArrowSchema* out) const {
    auto parts = std::make_unique<schema_parts>();
    parts->format = "+s";
    auto export_column = [&](const dimension_column& column) {
        if (!column.date) return export_schema(parts->add_child(), index_format(column.width), column.name, 0, true);
        std::string metadata = column.frequency.empty() ? std::string() : one_pair_metadata("frequency", column.frequency);
        export_schema(parts->add_child(), "tdD", column.name, ARROW_FLAG_NULLABLE, false, std::move(metadata));
    };
    for (size_t k = 0; k < before_value_; ++k) export_column(columns_[k]);
    export_schema(parts->add_child(), "g", "value", ARROW_FLAG_NULLABLE, false);
    export_schema(parts->add_child(), "i", "symbol", ARROW_FLAG_NULLABLE, true);
    for (size_t k = before_value_; k < columns_.size(); ++k) export_column(columns_[k]);
    if (notes_) {
        export_schema(parts->add_child(), index_format(note_widths_[0]), "flag", ARROW_FLAG_NULLABLE, true);
        export_schema(parts->add_child(), index_format(note_widths_[1]), "note", ARROW_FLAG_NULLABLE, true);
    }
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
    if (b.capacity == 0) allocate_batch(std::min(batch_rows_, std::max<size_t>(cube_cells_ - rows_, 1)));
    size_t want = std::min(max_rows, b.capacity - b.rows);
    size_t moved = 0;
    std::string_view token;
    // Locals, not members: see batch::value_buffers.
    batch::value_buffers out = b.value_buffers_of();
    const text_decoder* decoder = decoder_.get();
    size_t first = b.rows;
    while (moved < want && cells.next(token)) {
        size_t row = b.rows++;
        b.put_value(out, row, token, cells.high() ? decoder : nullptr);
        if (notes_ && (!notes_fresh_ || cells.changed_from() < meaning_->note_dims)) {
            put_cell_notes(row, cells.position());
            notes_fresh_ = true;
        }
        ++moved;
    }
    // The cells come in cube order, one per row, so the dimension columns follow from the rows.
    fill_dimensions(first, moved);
    for (const moving_column& m : moving_columns_) b.run_start[m.column] = b.rows;
    rows_ += moved;
    return moved;
}

size_t arrow_writer::pending_rows() const { return batch_->rows; }

bool arrow_writer::batch_full() const { return batch_->capacity != 0 && batch_->rows == batch_->capacity; }

void arrow_writer::finish_batch(ArrowArray* out) {
    std::unique_ptr<batch> b = std::move(batch_);
    batch_.reset(new batch);
    advance_position(fill_position_, positions_, b->rows);
    notes_fresh_ = false;  // the next batch has dictionaries of its own
    std::fill(noted_ids_.begin(), noted_ids_.end(), std::pair<int32_t, int32_t>(not_looked_up, not_looked_up));
    if (b->capacity == 0) b->allocate(columns_, 1, note_widths(), rows_);
    for (size_t k = 0; k < columns_.size(); ++k) b->end_run(k, b->rows, current_[k]);
    int64_t rows = static_cast<int64_t>(b->rows);
    auto root = std::make_unique<array_parts>();
    auto export_column = [&](size_t k) {
        auto parts = std::make_unique<array_parts>();
        parts->buffers[1] = b->indices[k].get() + b->shift[k];
        parts->owned.push_back(b->indices[k]);
        if (columns_[k].date) {
            // A repeated date column holds no unknown date.
            int64_t nulls = columns_[k].repeated ? 0
                            : mark_unknown_dates(reinterpret_cast<int32_t*>(b->indices[k].get()), b->rows, *parts);
            return export_array(root->add_child(), std::move(parts), rows, nulls, 2);
        }
        parts->dictionary = new ArrowArray();
        export_strings(parts->dictionary, columns_[k].dictionary);
        export_array(root->add_child(), std::move(parts), rows, 0, 2);
    };
    for (size_t k = 0; k < before_value_; ++k) export_column(k);
    size_t value_nulls = b->nulls(b->value_valid.get());
    size_t symbol_nulls = b->nulls(b->symbol_valid.get());
    auto values = std::make_unique<array_parts>();
    if (value_nulls) values->buffers[0] = b->value_valid.get();
    values->buffers[1] = b->values.get();
    values->owned = {b->value_valid, b->values};
    export_array(root->add_child(), std::move(values), rows, static_cast<int64_t>(value_nulls), 2);
    auto symbols = std::make_unique<array_parts>();
    if (symbol_nulls) symbols->buffers[0] = b->symbol_valid.get();
    symbols->buffers[1] = b->symbol_index.get();
    symbols->owned = {b->symbol_valid, b->symbol_index};
    symbols->dictionary = new ArrowArray();
    export_strings(symbols->dictionary, buffers_of(b->symbols));
    export_array(root->add_child(), std::move(symbols), rows, static_cast<int64_t>(symbol_nulls), 2);
    for (size_t k = before_value_; k < columns_.size(); ++k) export_column(k);
    if (notes_) {
        b->flags.end_run(b->rows);
        b->notes.end_run(b->rows);
        b->flags.export_to(root->add_child(), rows);
        b->notes.export_to(root->add_child(), rows);
    }
    export_array(out, std::move(root), rows, 0, 1);
}

}  // namespace cubeflat_core

namespace cubeflat_core {

namespace {

// The index of each row of [from, to) of a column of the fastest moving dimension, which
// moves at every row, from position `p` of its `n` on.
template <class Index>
void fill_cycling(uint8_t* buffer, size_t from, size_t to, const int32_t* index_of_position, size_t p, size_t n) {
    Index* column = reinterpret_cast<Index*>(buffer);
    for (size_t r = from; r < to; ++r) {
        column[r] = static_cast<Index>(index_of_position[p]);
        if (++p == n) p = 0;
    }
}

}  // namespace

size_t arrow_writer::begin_fill() {
    batch& b = *batch_;
    if (b.capacity == 0) allocate_batch(std::min(batch_rows_, std::max<size_t>(cube_cells_ - rows_, 1)));
    return b.capacity - b.rows;
}

// Run by run rather than cell by cell: a column changes once every strides_[dim] rows, and
// repeats itself every strides_[dim] * positions_[dim] rows, so that one period is written and
// then copied on.
void arrow_writer::fill_moving(const moving_column& m, uint8_t* buffer, const std::vector<size_t>& position,
                               size_t first, size_t rows) const {
    size_t n = positions_[m.dim], p = position[m.dim];
    uint64_t stride = strides_[m.dim];
    uint8_t width = columns_[m.column].width;
    size_t period = static_cast<size_t>(std::min<uint64_t>(saturated_product(stride, n), rows));
    if (stride == 1) {
        if (width == 1) fill_cycling<int8_t>(buffer, first, first + period, m.index_of_position, p, n);
        else if (width == 2) fill_cycling<int16_t>(buffer, first, first + period, m.index_of_position, p, n);
        else fill_cycling<int32_t>(buffer, first, first + period, m.index_of_position, p, n);
    } else {
        // The rows left until the dimension moves; a saturated stride is never reached.
        uint64_t into = 0;
        for (size_t f = m.dim + 1; f < position.size(); ++f)
            into = std::min(UINT64_MAX - 1, into + saturated_product(position[f], strides_[f]));
        uint64_t left = stride == UINT64_MAX ? UINT64_MAX : stride - into;
        for (size_t r = first, end = first + period; r < end;) {
            size_t run = static_cast<size_t>(std::min<uint64_t>(left, end - r));
            fill_indices(buffer, width, r, r + run, m.index_of_position[p]);
            r += run;
            if (++p == n) p = 0;
            left = stride;
        }
    }
    // Doubling copies of whole periods.
    for (size_t done = period; done < rows;) {
        size_t take = std::min(done, rows - done);
        std::memcpy(buffer + (first + done) * width, buffer + first * width, take * width);
        done += take;
    }
}

void arrow_writer::fill_dimensions(size_t first, size_t rows) const {
    std::vector<size_t> position = fill_position_;
    advance_position(position, positions_, first);
    for (const moving_column& m : moving_columns_)
        if (!columns_[m.column].repeated) fill_moving(m, batch_->indices[m.column].get(), position, first, rows);
}

// Worth it only where the batches share the rows: a cube of one batch writes its own.
void arrow_writer::repeat_short_periods() {
    if (cube_cells_ <= batch_rows_) return;
    std::vector<size_t> origin(positions_.size(), 0);
    for (const moving_column& m : moving_columns_) {
        dimension_column& column = columns_[m.column];
        uint64_t period = saturated_product(strides_[m.dim], positions_[m.dim]);
        // At most a quarter of a batch, so that the rows shared cost little more than a batch.
        if (period > batch_rows_ / 4) continue;
        // An unknown date needs a validity bitmap of each batch's own.
        if (column.date && std::count(column.index_of_position.begin(), column.index_of_position.end(), no_date)) continue;
        size_t rows = batch_rows_ + static_cast<size_t>(period);
        column.repeated = new_buffer<uint8_t>(rows * column.width);
        column.period = period;
        fill_moving(m, column.repeated.get(), origin, 0, rows);
    }
}

void arrow_writer::allocate_batch(size_t rows) {
    if (rows_ == 0) repeat_short_periods();
    batch_->allocate(columns_, rows, note_widths(), rows_);
}

token_walk arrow_writer::fill_chunk(const char* begin, const char* end, bool in_comment, size_t first, size_t rows,
                                    chunk_texts& symbols) const {
    fill_dimensions(first, rows);
    if (notes_) find_notes(first, rows, symbols);
    batch& b = *batch_;
    batch::value_buffers out = b.value_buffers_of();
    // Bitmap bytes wholly within the rows are this chunk's alone.
    size_t own_from = (first + 7) / 8 * 8, own_to = (first + rows) / 8 * 8;
    size_t row = first;
    return walk_tokens(begin, end, in_comment, rows, [&](std::string_view token, unsigned char kinds) {
        b.put_value_of_chunk(out, row, token, kinds, symbols, row < own_from || row >= own_to);
        ++row;
    });
}

// The batch's first row is the cube's cell rows_.
void arrow_writer::fill_keyed(const keyed_chunks& cells, size_t first, size_t rows, chunk_texts& texts) const {
    fill_dimensions(first, rows);
    if (notes_) find_notes(first, rows, texts);
    batch& b = *batch_;
    batch::value_buffers out = b.value_buffers_of();
    size_t own_from = (first + 7) / 8 * 8, own_to = (first + rows) / 8 * 8;
    size_t row = first;
    cells.walk(rows_ + first, rows, [&](std::string_view token, unsigned char kinds) {
        b.put_value_of_chunk(out, row, token, kinds, texts, row < own_from || row >= own_to);
        ++row;
    });
}

void arrow_writer::end_fill(size_t rows, std::vector<chunk_texts>& texts, unsigned threads) {
    batch& b = *batch_;
    std::vector<std::vector<int32_t>> ids(texts.size());
    const text_decoder* decoder = decoder_.get();
    for (size_t i = 0; i < texts.size(); ++i) {
        for (size_t j = 0; j < texts[i].texts.size(); ++j) {
            std::string_view text = texts[i].texts[j];
            if (decoder && texts[i].high[j]) {
                b.decoded.clear();
                decoder->append(text, b.decoded);
                text = b.decoded;
            }
            ids[i].push_back(b.symbol_id(text));
        }
    }
    int32_t* symbol_index = b.symbol_index.get();
    run_tasks(texts.size(), threads, [&](size_t i) {
        for (size_t row : texts[i].rows) symbol_index[row] = ids[i][static_cast<size_t>(symbol_index[row])];
    });
    if (notes_) put_notes(texts);
    b.rows += rows;
    rows_ += rows;
    for (const moving_column& m : moving_columns_) b.run_start[m.column] = b.rows;
}

// The notes of a cell change only with the first note_dims dimensions, so they are looked up
// once per run of those, as append looks them up, from the chunk's first row on.
void arrow_writer::find_notes(size_t first, size_t rows, chunk_texts& texts) const {
    size_t dims = meaning_->note_dims;
    uint64_t run = dims == 0 ? UINT64_MAX : strides_[dims - 1];
    std::vector<size_t> position = fill_position_;
    advance_position(position, positions_, first);
    uint64_t into = 0;  // of the run of the first row
    for (size_t d = dims; d < position.size(); ++d)
        into = std::min(UINT64_MAX - 1, into + saturated_product(position[d], strides_[d]));
    std::string text;
    auto id_of = [&](const cell_notes& list) {
        table_meaning::join_notes(list, position, text);
        if (text.empty()) return int32_t(-1);
        auto [entry, added] = texts.note_id.try_emplace(text, static_cast<int32_t>(texts.notes.size()));
        if (added) texts.notes.push_back(text);
        return entry->second;
    };
    std::vector<std::pair<int32_t, int32_t>> memo(noted_keys_, {not_looked_up, not_looked_up});
    for (size_t row = first, end = first + rows; row < end;) {
        std::pair<int32_t, int32_t> found, &ids = noted_keys_ ? memo[noted_key(position)] : found;
        if (!noted_keys_ || ids.first == not_looked_up) {
            ids.first = id_of(meaning_->flags);
            ids.second = id_of(meaning_->notes);
        }
        // Only where they change: mostly a note holds for many runs.
        if (texts.note_ids.empty() || texts.note_ids.back() != ids) {
            texts.note_rows.push_back(row);
            texts.note_ids.push_back(ids);
        }
        uint64_t step = run == UINT64_MAX ? end - row : std::min<uint64_t>(run - into, end - row);
        row += static_cast<size_t>(step);
        advance_position(position, positions_, step);
        into = 0;
    }
}

size_t arrow_writer::noted_key(const std::vector<size_t>& position) const {
    size_t key = 0;
    for (size_t i = 0; i < noted_dims_.size(); ++i) key += position[noted_dims_[i]] * noted_strides_[i];
    return key;
}

void arrow_writer::put_cell_notes(size_t row, const std::vector<size_t>& position) {
    batch& b = *batch_;
    std::pair<int32_t, int32_t> found, &ids = noted_keys_ ? noted_ids_[noted_key(position)] : found;
    if (!noted_keys_ || ids.first == not_looked_up) {
        table_meaning::join_notes(meaning_->flags, position, note_);
        ids.first = b.flags.id(note_);
        table_meaning::join_notes(meaning_->notes, position, note_);
        ids.second = b.notes.id(note_);
    }
    b.flags.put(row, ids.first);
    b.notes.put(row, ids.second);
}

// Numbers the notes the chunks found in the batch's dictionaries, chunk by chunk, and writes
// their runs.
void arrow_writer::put_notes(std::vector<chunk_texts>& texts) {
    batch& b = *batch_;
    for (chunk_texts& chunk : texts) {
        std::vector<int32_t> flag_ids(chunk.notes.size(), INT32_MIN), note_ids(chunk.notes.size(), INT32_MIN);
        auto global = [&](cell_text_column& column, std::vector<int32_t>& ids, int32_t local) {
            if (local < 0) return int32_t(-1);
            int32_t& id = ids[static_cast<size_t>(local)];
            if (id == INT32_MIN) id = column.id(chunk.notes[static_cast<size_t>(local)]);
            return id;
        };
        for (size_t r = 0; r < chunk.note_rows.size(); ++r) {
            b.flags.put(chunk.note_rows[r], global(b.flags, flag_ids, chunk.note_ids[r].first));
            b.notes.put(chunk.note_rows[r], global(b.notes, note_ids, chunk.note_ids[r].second));
        }
    }
}

}  // namespace cubeflat_core
