#include "px_cube.hpp"

#include "thread_pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>

namespace cubeflat_core::px_write {

namespace {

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

}  // namespace

const px_statement* find_statement(const px_write_options& opts, std::string_view key) {
    for (const px_statement& st : opts.metadata)
        if (st.key == key) return &st;
    return nullptr;
}

std::string keyword_of(std::string_view key) {
    size_t end = key.find_first_of("[(");
    return std::string(key.substr(0, end));
}

namespace {

// STUB and HEADING: as given, one of them taking the other dimensions in column order; else
// those of the metadata when they name every dimension; else all but the last in STUB.
void split_dimensions(const table_columns& t, const px_write_options& opts, layout& l) {
    std::vector<std::string> stub = opts.stub, heading = opts.heading;
    bool stub_given = opts.stub_given, heading_given = opts.heading_given;
    if (!stub_given && !heading_given && !opts.keys.empty()) {
        stub = opts.keys;
        stub_given = true;
    }
    if (!stub_given && !heading_given) {
        const px_statement* s = find_statement(opts, "STUB");
        const px_statement* h = find_statement(opts, "HEADING");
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
        l.stub.assign(rest.begin(), rest.end() - 1);
        l.heading.push_back(rest.back());
    }
    l.order = l.stub;
    l.order.insert(l.order.end(), l.heading.begin(), l.heading.end());
}

// The keyed dimensions: every STUB dimension or none; by codes where a dimension has codes,
// or as the metadata's KEYS say.
void find_keys(const table_columns& t, const px_write_options& opts, layout& l) {
    l.keyed.assign(t.dims.size(), false);
    l.keyed_by_codes.assign(t.dims.size(), false);
    std::vector<std::string> keys = opts.keys;
    std::vector<bool> by_codes(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) by_codes[i] = !t.dims[indices_of(t, {keys[i]}, "keys")[0]].codes.empty();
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
    for (size_t d : l.stub)
        if (!keys.empty() && !l.keyed[d]) refuse("keys lacks " + quoted(t.dims[d].name) + ": keys are every STUB dimension");
}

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

}  // namespace

layout layout_of(const table_columns& t, const px_write_options& opts) {
    layout l;
    split_dimensions(t, opts, l);
    find_keys(t, opts, l);
    return l;
}

uint64_t cube_size(const table_columns& t, int64_t rows) {
    constexpr uint64_t limit = uint64_t(1) << 31;
    if (rows == 0) refuse("the data gave no rows, so dimension " + quoted(t.dims[0].name) + " has no values");
    uint64_t cells = 1;
    for (const dimension& d : t.dims) {
        if (d.labels.empty()) refuse("dimension " + quoted(d.name) + " has no values");
        if (d.labels.size() > limit / cells)
            refuse("the cube would hold more than 2^31 cells (" + std::to_string(limit) + ")");
        cells *= d.labels.size();
    }
    if (cells > limit) refuse("the cube would hold more than 2^31 cells (" + std::to_string(limit) + ")");
    if (rows > 0 && cells > sparse_floor && cells / sparse_ratio > static_cast<uint64_t>(rows))
        refuse("the cube would hold " + std::to_string(cells) + " cells for " + std::to_string(rows) +
               " rows, more than " + std::to_string(sparse_ratio) + " per row: the dimensions' values do not "
               "combine into one cube (write it as several tables, or give the rows of the missing cells)");
    return cells;
}

cell_array empty_cells(uint64_t size) {
    cell_array cells(size);
    constexpr size_t piece = size_t(1) << 18;
    run_tasks((cells.size() + piece - 1) / piece, available_cores(), [&](size_t i) {
        std::fill(cells.begin() + i * piece, cells.begin() + std::min(cells.size(), (i + 1) * piece), absent);
    });
    return cells;
}

namespace {

[[noreturn]] void changed_rows(int64_t first, const std::string& then) {
    refuse("the data gave " + std::to_string(first) + " rows, then " + then +
           ": it must give the same rows each time it is asked for a stream (a one-pass reader: write pyarrow.table(reader))");
}

// Rows take their positions a piece of this many at a time, one piece after the other or
// pieces at once on the pool; the first fault in row order is told either way, since both
// take a piece's positions before its rows.
constexpr int64_t piece_rows = 4096;

// A batch whose dimensions are dictionaries without nulls and without codes, whose marks are
// a dictionary: each entry's id is found before the rows are read, so that pieces of rows can
// take their cells on the pool, then be placed in order.
bool placed_on_the_pool(const table_columns& t, const text_ids& symbol_ids, const ArrowArray* marks) {
    for (const dimension& d : t.dims)
        if (!d.ids.dictionary() || d.ids.has_nulls() || d.code_column >= 0) return false;
    return !marks || symbol_ids.dictionary();
}

// The cell and the bits of each row of [from, to) of a batch, into cell[row - from] and
// bits[row - from]. Throws what the rows break, as placing them one by one would; `stand` is
// then the row where the failure stands: `from` for what the dimensions refuse.
void find_cells(table_columns& t, const layout& l, const std::vector<uint64_t>& strides, text_ids& symbol_ids,
                const std::function<uint32_t(std::string_view, int64_t)>& symbol_id, int64_t from, int64_t to,
                uint64_t* cell, uint64_t* bits, int64_t& stand) {
    stand = from;
    std::fill(cell, cell + (to - from), 0);
    for (size_t d = 0; d < t.dims.size(); ++d) {
        dimension& dim = t.dims[d];
        for (int64_t row = dim.ids.add_found(from, to, strides[d], cell); row < to;) {
            // Says what is wrong in the words of the one-by-one walk.
            cell[row - from] += static_cast<uint64_t>(dim.position(row)) * strides[d];
            row = dim.ids.add_found(row + 1, to, strides[d], cell + (row + 1 - from));
        }
    }
    // Copies of the columns, which the stores into bits[] cannot alias: their fields stay in
    // registers instead of being read again for every row.
    const ArrowArray values = t.batch[t.value];
    const ArrowArray marks = t.symbol >= 0 ? t.batch[t.symbol] : ArrowArray{};
    const value_type kind = t.value_kind;
    const bool marked = t.symbol >= 0;
    for (int64_t row = from; row < to; ++row) {
        stand = row;
        uint64_t b = missing;
        if (marked && valid_at(&marks, row)) {
            int64_t id = symbol_ids.found(row);
            b = symbol_tag + (id >= 0 ? static_cast<uint64_t>(id) : symbol_ids.id(row, symbol_id));
        } else if (valid_at(&values, row)) {
            double v = value_at(&values, kind, row);
            if (std::isinf(v))
                refuse("the value of the cell " + cell_name(t, l, cell[row - from]) + " is infinite, which PX cannot write");
            if (!std::isnan(v)) std::memcpy(&b, &v, sizeof b);
        }
        bits[row - from] = b;
    }
}

// Places the rows of a batch that placed_on_the_pool() takes: a window of rows at a time,
// pieces of it on the pool, then its cells in row order, each failure where it stands.
void place_on_the_pool(table_columns& t, const layout& l, const std::vector<uint64_t>& strides, symbol_table& symbols,
                       text_ids& symbol_ids, int64_t length, cell_array& cells) {
    for (dimension& d : t.dims) d.ids.find_entries([&d](std::string_view text) { return d.find(text); });
    symbol_ids.find_entries([&symbols](std::string_view text) -> int64_t {
        try {
            return symbols.id(text);
        } catch (const std::invalid_argument&) {
            return -1;  // a mark that cannot be written: the row that has it says why
        }
    });
    std::function<uint32_t(std::string_view, int64_t)> symbol_id = [&](std::string_view text, int64_t) { return symbols.id(text); };
    constexpr int64_t piece = piece_rows, window = 64 * piece;
    std::vector<uint64_t> cell(static_cast<size_t>(std::min(length, window))), bits(cell.size());
    std::vector<int64_t> stand(window / piece);
    std::vector<std::exception_ptr> failure(stand.size());
    for (int64_t first = 0; first < length; first += window) {
        int64_t end = std::min(length, first + window);
        size_t pieces = static_cast<size_t>((end - first + piece - 1) / piece);
        run_tasks(pieces, available_cores(), [&](size_t i) {
            int64_t from = first + static_cast<int64_t>(i) * piece;
            failure[i] = nullptr;
            try {
                find_cells(t, l, strides, symbol_ids, symbol_id, from, std::min(end, from + piece),
                           cell.data() + (from - first), bits.data() + (from - first), stand[i]);
            } catch (...) {
                failure[i] = std::current_exception();
            }
        });
        for (size_t i = 0; i < pieces; ++i) {
            int64_t from = first + static_cast<int64_t>(i) * piece, to = std::min(end, from + piece);
            int64_t fails_at = failure[i] ? stand[i] : to;
            for (int64_t row = from; row < to; ++row) {
                if (row == fails_at) std::rethrow_exception(failure[i]);
                uint64_t c = cell[static_cast<size_t>(row - first)];
                if (cells[c] != absent) refuse("two rows give the cell " + cell_name(t, l, c));
                cells[c] = bits[static_cast<size_t>(row - first)];
            }
        }
    }
}

}  // namespace

int64_t place_cells(stream_pass& pass, table_columns& t, const layout& l, symbol_table& symbols,
                    cell_array& cells, int64_t learnt, interrupt_check check) {
    int64_t rows = 0;
    std::vector<uint64_t> strides(t.dims.size());
    uint64_t stride = 1;
    for (size_t k = l.order.size(); k-- > 0;) {
        strides[l.order[k]] = stride;
        stride *= t.dims[l.order[k]].labels.size();
    }
    text_ids symbol_ids;
    auto symbol_id = [&](std::string_view text, int64_t) { return symbols.id(text); };
    constexpr int64_t chunk = piece_rows;
    std::vector<uint64_t> at(chunk);  // each row's cell
    while (const ArrowArray* batch = pass.next()) {
        if (check) check();
        bind_batch(t, *batch);
        rows += batch->length;
        if (learnt >= 0 && rows > learnt) changed_rows(learnt, "more");
        const ArrowArray* values = &t.batch[t.value];
        const ArrowArray* marks = t.symbol >= 0 ? &t.batch[t.symbol] : nullptr;
        if (marks) symbol_ids.bind(marks, t.symbol_type);
        if (available_cores() > 1 && placed_on_the_pool(t, symbol_ids, marks)) {
            place_on_the_pool(t, l, strides, symbols, symbol_ids, batch->length, cells);
            continue;
        }
        for (int64_t row = 0; row < batch->length; ++row) {
            // Positions come a chunk of rows at a time, so that `at` stays in the cache.
            if (row % chunk == 0) {
                int64_t to = std::min(batch->length, row + chunk);
                std::fill(at.begin(), at.end(), 0);
                for (size_t d = 0; d < t.dims.size(); ++d) t.dims[d].add_positions(row, to, strides[d], at.data());
            }
            uint64_t cell = at[static_cast<size_t>(row % chunk)];
            uint64_t bits = missing;
            if (marks && !symbol_ids.null(row)) {
                bits = symbol_tag + symbol_ids.id(row, symbol_id);
            } else if (valid_at(values, row)) {
                double v = value_at(values, t.value_kind, row);
                if (std::isinf(v)) refuse("the value of the cell " + cell_name(t, l, cell) + " is infinite, which PX cannot write");
                if (!std::isnan(v)) std::memcpy(&bits, &v, sizeof bits);
            }
            if (cells[cell] != absent) refuse("two rows give the cell " + cell_name(t, l, cell));
            cells[cell] = bits;
        }
    }
    if (learnt >= 0 && rows != learnt) changed_rows(learnt, std::to_string(rows));
    return rows;
}

}  // namespace cubeflat_core::px_write
