#pragma once

// Keyed data read in parallel. A keyed row starts on a line of its own, so the data section,
// held whole as cell_reader holds it, is split before lines that start rows into chunks that
// threads read at once, each into rows of its own; the rows are then put in cube order. Any
// range of the cube's cells can then be read from them, ranges on several threads at once.

#include "cells.hpp"
#include "input.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cubeflat_core {

// The lines of [p, end), split at LF, CR LF and lone CR as line_reader splits them.
class byte_lines {
public:
    byte_lines(const char* p, const char* end) : p_(p), end_(end), lf_(p) {}

    // Sets `line` to the next line, without its line end; false at the end.
    bool next(std::string_view& line) {
        if (p_ == end_) return false;
        // Lines ending in a lone CR would otherwise search on for a LF once per line.
        if (lf_ <= p_) {
            auto lf = static_cast<const char*>(std::memchr(p_, '\n', end_ - p_));
            lf_ = lf ? lf : end_;
        }
        auto cr = static_cast<const char*>(std::memchr(p_, '\r', lf_ - p_));
        const char* stop = cr ? cr : lf_;
        line = std::string_view(p_, stop - p_);
        p_ = stop == end_ ? end_ : stop + (*stop == '\r' && stop + 1 < end_ && stop[1] == '\n' ? 2 : 1);
        return true;
    }
    // Where the next line starts.
    const char* position() const { return p_; }

private:
    const char* p_;
    const char* end_;
    const char* lf_;  // the first LF at or after p_, or end_
};

// The keyed data section of a cube whose keyed dimensions come first (row_keys::in_order),
// read on up to `threads` threads in chunks of about `chunk_bytes` bytes (at least 1) and
// blocks of 128 chunks. Holds the data's bytes, 32 bytes per row and 16 per 256 of its values,
// and the keys' maps (row_keys); `c` must outlive it. The constructor throws what
// countable_cells throws.
class keyed_chunks {
public:
    keyed_chunks(const cube& c, size_t chunk_bytes, unsigned threads);

    // Reads the data from `source`, which starts after "DATA=", to its end, and puts its rows in
    // cube order as cell_reader does. Throws `interrupted` once `stopping` is set; exceptions of
    // the source propagate.
    void read(byte_source& source, const std::atomic<bool>& stopping);

    // Once read: the cells, the cells given, the surplus values and the unmatched rows, as
    // cell_reader counts them; and the values of the rows kept.
    const cell_counts& counts() const { return counts_; }
    uint64_t values_held() const { return held_; }

    // Once read, from any thread: calls on_token(value, kinds) for each cell of [first, first +
    // cells) in turn, as cell_reader gives them: the value of its row ("0" for a row the data
    // leaves out, empty past the values of a short row), with the byte_class of its bytes.
    template <class OnToken>
    void walk(uint64_t first, uint64_t cells, OnToken on_token) const {
        uint64_t per_row = keys_.cells_per_row();
        uint64_t number = first / per_row, cell = first % per_row;
        auto r = std::lower_bound(rows_.begin(), rows_.end(), number,
                                  [](const row& a, uint64_t n) { return a.number < n; });
        while (cells > 0) {
            uint64_t take = std::min(cells, per_row - cell), values = 0;
            if (r != rows_.end() && r->number == number) {
                values = r->count > cell ? std::min(take, r->count - cell) : 0;
                if (values > 0) walk_values(*r, cell, values, on_token);
                for (uint64_t i = values; i < take; ++i) on_token(std::string_view(), 0);
                ++r;
            } else {
                for (uint64_t i = 0; i < take; ++i) on_token(std::string_view("0"), 0);
            }
            cells -= take;
            cell = 0;
            ++number;
        }
    }

private:
    // Where a value of a row starts, and where the text of its line ends (see row_keys::read_line).
    struct mark {
        const char* at;
        const char* text_end;
    };
    // A row kept: its values lie on its lines, which end before `end`, and marks[i] is where
    // its value i * values_per_mark starts.
    struct row {
        uint64_t number;
        uint64_t count;
        const mark* marks;
        const char* end;
    };
    static constexpr uint64_t values_per_mark = 256;
    // What a chunk holds: its rows in file order, their first marks as indices, and its counts.
    struct chunk_rows {
        struct local_row {
            uint64_t number;
            uint64_t count;
            size_t first_mark;
        };
        std::vector<local_row> rows;
        std::vector<mark> marks;
        const char* end = nullptr;
        cell_counts counts;
    };

    // Calls on_token for the values [cell, cell + values) of `r`, which holds them.
    template <class OnToken>
    void walk_values(const row& r, uint64_t cell, uint64_t values, OnToken on_token) const {
        const mark& m = r.marks[cell / values_per_mark];
        uint64_t skip = cell % values_per_mark;
        std::string_view text(m.at, static_cast<size_t>(m.text_end - m.at)), token, line;
        byte_lines lines(m.text_end, r.end);
        lines.next(line);  // what follows the text on its line holds no value
        unsigned char kinds;
        uint64_t number;
        while (values > 0) {
            while (!take_token(text, token, kinds)) {
                lines.next(line);
                keys_.read_line(line, text, number);  // a line that continues the row
            }
            if (skip > 0) {
                --skip;
                continue;
            }
            on_token(token, kinds);
            --values;
        }
    }

    // Bytes of the data that never move.
    struct data_block {
        std::unique_ptr<char[]> bytes;
        size_t size = 0;
    };

    data_block next_block(byte_source& source, data_block& carry, bool& ended) const;
    size_t last_row_start(const data_block& block, size_t& floor) const;
    bool starts_row(std::string_view line) const;
    std::vector<std::pair<size_t, size_t>> split(const data_block& block) const;
    void read_chunk(const char* begin, const char* end, chunk_rows& chunk) const;

    row_keys keys_;
    size_t chunk_bytes_;
    unsigned threads_;
    std::deque<data_block> blocks_;
    std::deque<chunk_rows> chunks_;  // rows read, not yet put in order, and the marks of kept ones
    std::vector<row> rows_;
    cell_counts counts_;
    uint64_t held_ = 0;
};

}  // namespace cubeflat_core
