#pragma once

// The data section read as the cells of the cube, in row-major order (last dimension
// fastest): dense data token by token, keyed data through its row keys.

#include "header.hpp"
#include "input.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cubeflat_core {

// How the data walk sees each byte: blanks separate tokens; a comma or double quote makes
// a token special (its CSV field is quoted); a byte of 0x80 or more makes it high (it is
// decoded when the output is UTF-8).
namespace byte_class {
enum : unsigned char { plain = 0, blank = 1, special = 2, high = 4 };
}

// The byte_class of every byte.
struct byte_classes {
    unsigned char of[256] = {};
    constexpr byte_classes() {
        for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) of[c] = byte_class::blank;
        of[static_cast<unsigned char>(',')] = byte_class::special;
        of[static_cast<unsigned char>('"')] = byte_class::special;
        for (int c = 0x80; c < 0x100; ++c) of[c] = byte_class::high;
    }
};
inline constexpr byte_classes classes;

inline unsigned char class_of(char c) { return classes.of[static_cast<unsigned char>(c)]; }

// Scans a token eight bytes at a time while eight remain, so that finding its end costs no
// branch per byte: stops at the first byte below 0x21 (a blank, or a control byte that the
// caller looks at) and adds the classes of the bytes before it to `seen`.
inline const char* scan_words(const char* p, const char* end, unsigned char& seen) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint64_t ones = 0x0101010101010101ull, tops = 0x8080808080808080ull;
    // The top bit of each byte of `w` below `n`: exact up to the first such byte.
    auto below = [](uint64_t w, uint64_t n) { return (w - ones * n) & ~w & tops; };
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        uint64_t stops = below(w, 0x21);
        unsigned n = stops ? __builtin_ctzll(stops) / 8 : 8;
        uint64_t before = n == 8 ? tops : tops & ((uint64_t(1) << (8 * n)) - 1);
        if (w & before) seen |= byte_class::high;
        if ((below(w ^ (ones * ','), 1) | below(w ^ (ones * '"'), 1)) & before) seen |= byte_class::special;
        p += n;
        if (n < 8) return p;
    }
#endif
    return p;
}

// Takes the first blank-separated token off `text`; false when only blanks are left.
// `kinds` gathers the classes of the token's bytes (special, high).
// Always inlined: it runs for every cell, in loops that the compiler might otherwise keep it out of.
__attribute__((always_inline)) inline bool take_token(std::string_view& text, std::string_view& token, unsigned char& kinds) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && class_of(*p) == byte_class::blank) ++p;
    if (p == end) {
        text = {};
        return false;
    }
    const char* start = p;
    unsigned char seen = 0, cls;
    p = scan_words(p, end, seen);
    while (p < end && (cls = class_of(*p)) != byte_class::blank) {
        seen |= cls;
        ++p;
    }
    token = std::string_view(start, p - start);
    text = std::string_view(p, end - p);
    kinds = seen;
    return true;
}

// Counts positions like an odometer, last dimension fastest. Dimensions of one position
// never move, so a step costs what changes, however many of them the cube has.
class odometer {
public:
    explicit odometer(const cube& c);

    const std::vector<size_t>& position() const { return position_; }

    // Moves to the next cell and returns the slowest dimension whose position changed, or
    // `npos` once the last cell has been passed (the position is then all zeros again).
    size_t advance() {
        // Most steps move only the fastest dimension.
        if (fastest_limit_ != 0 && ++position_[fastest_] < fastest_limit_) return fastest_;
        return carry();
    }

    // Moves to the cell numbered `cell` in row-major order, from 0; one of the cube's.
    void seek(uint64_t cell) {
        for (size_t d = limit_.size(); d-- > 0;) {
            position_[d] = static_cast<size_t>(cell % limit_[d]);
            cell /= limit_[d];
        }
    }

    static constexpr size_t npos = size_t(-1);

private:
    size_t carry();

    std::vector<size_t> position_;
    std::vector<size_t> limit_;
    std::vector<size_t> moving_;  // the dimensions of more than one position
    size_t fastest_ = 0;          // the last of them, with its limit (0 when none)
    size_t fastest_limit_ = 0;
};

// The data section measured against the cube, for callers that refuse a mismatch.
struct cell_counts {
    uint64_t cells = 0;           // cells of the cube (the largest uint64_t when more)
    uint64_t given = 0;           // cells with a value from the data; keyed: absent rows count
    uint64_t surplus = 0;         // values beyond the cube or a row, in no row, or in a repeated row
    uint64_t unmatched_rows = 0;  // keyed rows whose keys match no value (a repeated row counts as surplus)
};

// A keyed data row that read_header's cube cannot place, kept for a checker.
struct row_fault {
    enum kind { unknown_keys, repeated };
    kind what;
    uint64_t line;  // the line the row starts on
};

// The keys of keyed data: how each line of it reads, and where its rows lie in the cube.
// Allocates a map of each keyed dimension's items, which views the cube's lists: `c` must
// outlive it.
class row_keys {
public:
    explicit row_keys(const cube& c);

    // The cells of a row: the product of the positions of the dimensions without keys.
    uint64_t cells_per_row() const { return cells_per_row_; }
    // Whether the keyed dimensions come first, so that the cells of a row are consecutive in
    // the cube, row after row: the cells of row n are then [n, n + 1) * cells_per_row().
    bool in_order() const { return in_order_; }
    // in_order() of the keys of `c`, without building them.
    static bool keys_first(const cube& c);
    // The row of the cell at `position`, and its place in the row.
    uint64_t row_of(const std::vector<size_t>& position) const;
    uint64_t cell_in_row(const std::vector<size_t>& position) const;

    // What a line of keyed data is: one that opens with a quoted text directly followed by a
    // comma starts a row, numbered row-major over the keyed dimensions, or an unmatched one
    // when its keys are too few or match no item; any other line continues the row being read.
    enum class line_kind { continues, row, unmatched };
    // Reads `line`, whole and without its line end: sets `values` to the text that holds its
    // values (the line before its first ';' outside quotes, after the keys of a row; empty for
    // an unmatched row) and, for a row, `number`.
    line_kind read_line(std::string_view line, std::string_view& values, uint64_t& number) const;

private:
    struct key_dimension {
        size_t dim;
        uint64_t stride;
        std::unordered_map<std::string_view, size_t> position_of;
    };
    std::vector<key_dimension> keys_;
    std::vector<std::pair<size_t, uint64_t>> cell_stride_;  // (dimension, stride) of the others
    uint64_t cells_per_row_ = 1;
    bool in_order_ = true;
};

// Reads keyed data line by line, as every reader of it does: the values after a row's keys,
// and on the lines that continue it, are the row's, up to cells_per_row of them; the others,
// and those before the first row, are surplus; the lines of a row with unmatched keys are
// passed over.
class keyed_line_reader {
public:
    explicit keyed_line_reader(const row_keys& keys) : keys_(keys) {}

    // Reads `line` (see row_keys::read_line), counting surplus values and unmatched rows in
    // `counts`: calls on_row(number) where a row starts, on_unmatched() where an unmatched
    // one does, and on_value(token, kinds, text_end) for each value of the row, `text_end`
    // being the end of the text of the line that holds the row's values.
    template <class OnRow, class OnUnmatched, class OnValue>
    void read(std::string_view line, cell_counts& counts, OnRow on_row, OnUnmatched on_unmatched, OnValue on_value) {
        std::string_view values;
        uint64_t number = 0;
        switch (keys_.read_line(line, values, number)) {
        case row_keys::line_kind::row:
            state_ = state::in_row;
            taken_ = 0;
            on_row(number);
            break;
        case row_keys::line_kind::unmatched:
            state_ = state::in_unmatched_row;
            ++counts.unmatched_rows;
            on_unmatched();
            return;
        case row_keys::line_kind::continues:
            if (state_ == state::in_unmatched_row) return;
        }
        const char* text_end = values.data() + values.size();
        std::string_view token;
        unsigned char kinds;
        while (take_token(values, token, kinds)) {
            if (state_ != state::in_row || taken_ == keys_.cells_per_row()) {
                ++counts.surplus;
                continue;
            }
            ++taken_;
            on_value(token, kinds, text_end);
        }
    }

private:
    const row_keys& keys_;
    enum class state { before_rows, in_row, in_unmatched_row } state_ = state::before_rows;
    uint64_t taken_ = 0;  // values of the row being read
};

// Puts keyed rows, read in file order, into cube order by their `number`; a row given again
// is dropped, its `count` values counted as surplus, and the first one stays; calls
// on_repeated(row) for each dropped row. Each row kept short of `cells_per_row` values takes
// the cells it lacks off counts.given. Returns the values of the rows kept.
template <class Row, class OnRepeated>
uint64_t keep_first_rows(std::vector<Row>& rows, uint64_t cells_per_row, cell_counts& counts, OnRepeated on_repeated) {
    auto by_number = [](const Row& a, const Row& b) { return a.number < b.number; };
    if (!std::is_sorted(rows.begin(), rows.end(), by_number)) std::stable_sort(rows.begin(), rows.end(), by_number);
    size_t kept = 0;
    uint64_t held = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        if (kept > 0 && rows[kept - 1].number == rows[r].number) {
            counts.surplus += rows[r].count;
            on_repeated(rows[r]);
            continue;
        }
        rows[kept++] = rows[r];
        held += rows[r].count;
        counts.given -= std::min<uint64_t>(counts.given, cells_per_row - rows[r].count);
    }
    rows.resize(kept);
    return held;
}

// Throws what cell_reader::refuse_sparse_cube throws for a keyed cube of `cells` cells whose
// rows hold `held` values, for a reader of keyed data that counts them itself.
void refuse_sparse(uint64_t cells, uint64_t held);

class keyed_data;

// The number of cells of `c`. Throws std::runtime_error("the cube has 2^64 cells or more, more
// than any data can fill") when the count overflows 64 bits.
uint64_t countable_cells(const cube& c);

// Throws what cell_reader::require_full_cube throws for `counts`, for a reader of dense data
// that counts them itself.
void require_full_counts(const cell_counts& counts);

// Hands out the value of each cell in turn. Dense data: the blank-separated tokens after the
// "DATA=" marker, each line cut at its first ";", read part by part so that no line is held
// whole. Keyed data: the whole data section is read at the first call (its values held once,
// about the size of the section), then every cell of the cube is given, "0" for a row the
// file leaves out.
class cell_reader {
public:
    // `first_line` is the rest of the "DATA=" line, whose tokens are the first values.
    // `lines` and `c` must outlive the reader.
    cell_reader(line_reader& lines, std::string_view first_line, const cube& c);
    ~cell_reader();

    // Sets `value` to the next cell's value, valid until the next call; its position is
    // position(). Returns false once the data or the cube has ended. Exceptions of the source
    // propagate.
    bool next(std::string_view& value) {
        // Dense data after its first cell, the common case, inlines into the writers' loops.
        if (stage_ == stage::dense) {
            changed_from_ = cells_.advance();
            if (changed_from_ != odometer::npos &&
                (take_token(rest_, value, kinds_) || next_token(value))) {
                ++counts_.given;
                return true;
            }
            stage_ = stage::done;
            return false;
        }
        return next_in_other_stage(value);
    }

    // Position of the cell last handed out, and the slowest dimension that moved to reach it
    // (0 for the first cell).
    const std::vector<size_t>& position() const { return cells_.position(); }
    size_t changed_from() const { return changed_from_; }
    // Whether the value last handed out holds a comma or a double quote.
    bool special() const { return kinds_ & byte_class::special; }
    // Whether the value last handed out holds a byte of 0x80 or more.
    bool high() const { return kinds_ & byte_class::high; }

    // For callers that refuse data not filling the cube exactly: once next() has returned
    // false, reads what is left of the data section and throws std::runtime_error with "data
    // ends after G of C cells", "data holds S values beyond the C cells" or "data holds R rows
    // whose keys match no value" (singular for one), checked in that order.
    void require_full_cube();

    // For callers that write every cell of the cube. Before the first next(): reads a keyed
    // data section now and throws std::runtime_error("the cube has C cells, over 1000 times
    // the V values its keyed rows hold: surely a mistake (...)") when the cube has more than
    // sparse_floor cells and more than sparse_ratio times the values its rows hold. A keyed
    // file leaves out rows of zeros, so its cube may be larger than its data, but not by that
    // much: a few KB would otherwise make gigabytes of zeros. Dense data is never refused: it
    // gives no more cells than it holds.
    void refuse_sparse_cube();
    static constexpr uint64_t sparse_floor = 10'000'000, sparse_ratio = 1000;

    // For a checker. Before the first next(): keyed rows that match no value or repeat an
    // earlier row are added to `faults`, in no particular order.
    void keep_row_faults(std::vector<row_fault>* faults) { row_faults_ = faults; }
    // The line of the value last handed out, for dense data.
    uint64_t line() const { return lines_.line_number(); }
    // Once next() has handed out a value of keyed data: calls `f` with each value the kept
    // rows hold and the line its row starts on, row by row, without a walk over the cube.
    void each_keyed_value(const std::function<void(std::string_view value, uint64_t line)>& f) const;
    // Once next() has returned false: the next value of dense data beyond the cube, counted as
    // surplus; false at the end of the data and for keyed data.
    bool next_surplus(std::string_view& token);

private:
    bool next_in_other_stage(std::string_view& value);
    void read_keyed();
    void read_rest();
    // Takes the next token, reading on part by part; false at the end of the data.
    bool next_token(std::string_view& token);
    void take_part(std::string_view part);

    line_reader& lines_;
    std::string_view first_line_;  // what follows "DATA=", until the first call
    std::string_view rest_;        // what is left of the current part of a data line
    bool past_semicolon_ = false;  // the rest of the current line holds no data
    odometer cells_;
    cell_counts counts_;
    size_t changed_from_ = 0;
    unsigned char kinds_ = 0;  // byte classes of the value last handed out
    enum class stage : unsigned char { first, dense, keyed, done } stage_ = stage::first;
    std::unique_ptr<keyed_data> keyed_;
    bool keyed_read_ = false;
    std::vector<row_fault>* row_faults_ = nullptr;
};

}  // namespace cubeflat_core
