#include "cells.hpp"

#include "encoding.hpp"

#include "utils.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace cubeflat_core {

namespace {

// A keyed row's keys are quoted texts, which may hold a ';'.
std::string_view before_semicolon(std::string_view line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        else if (line[i] == ';' && !quoted) return line.substr(0, i);
    }
    return line;
}

}  // namespace

odometer::odometer(const cube& c) : position_(c.dims.size(), 0) {
    for (const cube_dimension& dim : c.dims) {
        if (dim.positions() > 1) moving_.push_back(limit_.size());
        limit_.push_back(dim.positions());
    }
    if (!moving_.empty()) {
        fastest_ = moving_.back();
        fastest_limit_ = limit_[fastest_];
    }
}

// The fastest dimension has passed its last position: it wraps, and the next slower one moves.
size_t odometer::carry() {
    if (moving_.empty()) return npos;
    position_[fastest_] = 0;
    for (size_t i = moving_.size() - 1; i-- > 0;) {
        size_t d = moving_[i];
        if (++position_[d] < limit_[d]) return d;
        position_[d] = 0;
    }
    return npos;
}

// Values kept in blocks that never move, so that holding them costs their size and not
// twice it while a buffer grows. Each value is followed by one blank; no value spans blocks.
class value_store {
public:
    // Appends `value` and returns where it starts.
    uint64_t add(std::string_view value) {
        if (blocks_.empty() || used_ + value.size() + 1 > block_size(blocks_.back())) {
            size_t size = std::max(default_block, value.size() + 1);
            blocks_.emplace_back(std::string());
            blocks_.back().reserve(size);
            used_ = 0;
            first_.push_back(first_.empty() ? 0 : first_.back() + block_size(blocks_[blocks_.size() - 2]));
        }
        uint64_t at = first_.back() + used_;
        blocks_.back().append(value).push_back(' ');
        used_ += value.size() + 1;
        return at;
    }

    // The value that starts at `at`; `at` moves on to the value added after it.
    std::string_view next(uint64_t& at) {
        // Cells are mostly read in order, so the block of the last value usually holds this one.
        size_t b = last_;
        if (at < first_[b] || (b + 1 < first_.size() && at >= first_[b + 1]))
            last_ = b = std::upper_bound(first_.begin(), first_.end(), at) - first_.begin() - 1;
        const std::string& block = blocks_[b];
        size_t from = at - first_[b];
        size_t end = block.find(' ', from);
        at = end + 1 < block.size() || b + 1 == blocks_.size() ? first_[b] + end + 1 : first_[b + 1];
        return std::string_view(block).substr(from, end - from);
    }

private:
    static constexpr size_t default_block = size_t(1) << 20;
    static size_t block_size(const std::string& block) { return block.capacity(); }

    std::vector<std::string> blocks_;
    std::vector<uint64_t> first_;  // where each block starts
    size_t used_ = 0;              // bytes used in the last block
    size_t last_ = 0;              // the block of the value last read
};

namespace {

// Reads a quoted key and the comma after it, blanks allowed around them; `at` moves past the
// comma.
bool read_key(std::string_view line, size_t& at, std::string_view& key) {
    constexpr const char* blanks = " \t\v\f";
    size_t open = line.find_first_not_of(blanks, at);
    if (open == std::string_view::npos || line[open] != '"') return false;
    size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    size_t comma = line.find_first_not_of(blanks, close + 1);
    if (comma == std::string_view::npos || line[comma] != ',') return false;
    key = line.substr(open, close + 1 - open);
    at = comma + 1;
    return true;
}

}  // namespace

row_keys::row_keys(const cube& c) {
    std::vector<bool> keyed(c.dims.size(), false);
    for (const cube_key& key : c.keys) {
        key_dimension k{key.dim, 0, {}};
        // Surplus codes lie outside the cube: a row keyed by one would land on another row.
        size_t positions = c.dims[key.dim].positions();
        for (size_t p = 0; p < key.items->size() && p < positions; ++p) k.position_of.emplace((*key.items)[p], p);
        keys_.push_back(std::move(k));
        keyed[key.dim] = true;
    }
    // Row numbers run in the order of the dimensions, whatever the order of the keys.
    std::vector<uint64_t> stride(c.dims.size(), 0);
    uint64_t next_stride = 1;
    for (size_t d = c.dims.size(); d-- > 0;) {
        if (keyed[d]) {
            stride[d] = next_stride;
            next_stride *= c.dims[d].positions();
        } else {
            cell_stride_.push_back({d, cells_per_row_});
            cells_per_row_ *= c.dims[d].positions();
        }
    }
    for (key_dimension& key : keys_) key.stride = stride[key.dim];
    in_order_ = keys_first(c);
}

bool row_keys::keys_first(const cube& c) {
    std::vector<bool> keyed(c.dims.size(), false);
    for (const cube_key& key : c.keys) keyed[key.dim] = true;
    for (size_t d = 0; d < c.keys.size(); ++d)
        if (!keyed[d]) return false;
    return true;
}

uint64_t row_keys::row_of(const std::vector<size_t>& position) const {
    uint64_t number = 0;
    for (const key_dimension& key : keys_) number += position[key.dim] * key.stride;
    return number;
}

uint64_t row_keys::cell_in_row(const std::vector<size_t>& position) const {
    uint64_t cell = 0;
    for (const auto& [d, stride] : cell_stride_) cell += position[d] * stride;
    return cell;
}

row_keys::line_kind row_keys::read_line(std::string_view line, std::string_view& values, uint64_t& number) const {
    line = before_semicolon(line);
    size_t at = 0;
    std::string_view key;
    if (!read_key(line, at, key)) {
        values = line;
        return line_kind::continues;
    }
    at = 0;
    number = 0;
    values = {};
    for (const key_dimension& k : keys_) {
        auto found = k.position_of.end();
        if (read_key(line, at, key)) found = k.position_of.find(trim_view(key));
        if (found == k.position_of.end()) return line_kind::unmatched;
        number += found->second * k.stride;
    }
    values = line.substr(at);
    return line_kind::row;
}

void refuse_sparse(uint64_t cells, uint64_t held) {
    if (cells <= cell_reader::sparse_floor || cells / cell_reader::sparse_ratio <= held) return;
    throw std::runtime_error("the cube has " + std::to_string(cells) + " cells, over " +
                             std::to_string(cell_reader::sparse_ratio) + " times the " + std::to_string(held) +
                             " values its keyed rows hold: surely a mistake (--allow-sparse, or "
                             "allow_sparse=True in pxtable.read, reads it all the same)");
}

// Keyed files start every data row with the quoted keys of the keyed dimensions and leave
// out rows whose cells are all zero. The data section is read whole, then looked up cell by
// cell in the usual order.
class keyed_data {
public:
    explicit keyed_data(const cube& c) : keys_(c), lines_(keys_) {}

    // Reads the data section; `first_line` (the start of a line) follows the "DATA=" marker.
    void read(line_reader& lines, std::string_view first_line, cell_counts& counts,
              std::vector<row_fault>* faults) {
        faults_ = faults;
        line_ = lines.line_number();
        std::string joined;
        if (!lines.line_ended()) {
            std::string_view rest;
            joined = first_line;
            if (lines.next(rest)) joined += rest;
            first_line = joined;
        }
        read_line(first_line, counts);
        std::string_view line;
        while (lines.next(line)) {
            line_ = lines.line_number();
            read_line(line, counts);
        }
        values_held_ = keep_first_rows(rows_, keys_.cells_per_row(), counts, [&](const row& r) {
            if (faults_) faults_->push_back({row_fault::repeated, r.line});
        });
    }

    // The values of the kept rows, once read.
    uint64_t values_held() const { return values_held_; }

    // Calls `f` with each value of the kept rows and the line its row starts on.
    void each_value(const std::function<void(std::string_view, uint64_t)>& f) {
        for (const row& r : rows_) {
            uint64_t at = r.values;
            for (size_t i = 0; i < r.count; ++i) {
                if (!keys_.in_order()) at = starts_[r.first + i];
                f(values_.next(at), r.line);
            }
        }
    }

    // The value of the cell at `position`: "0" for an absent row, empty past a short row.
    std::string_view value_at(const std::vector<size_t>& position) {
        uint64_t number = keys_.row_of(position);
        if (!row_ || row_->number != number) {
            auto found = std::lower_bound(rows_.begin(), rows_.end(), number,
                                          [](const row& r, uint64_t n) { return r.number < n; });
            row_ = found != rows_.end() && found->number == number ? &*found : nullptr;
            if (row_) next_value_ = row_->values;
        }
        if (!row_) return "0";
        uint64_t cell = keys_.cell_in_row(position);
        if (cell >= row_->count) return std::string_view();
        if (!keys_.in_order()) {
            uint64_t at = starts_[row_->first + cell];
            return values_.next(at);
        }
        // The cells of a row come one after the other, and so do its values.
        return values_.next(next_value_);
    }

private:
    struct row {
        uint64_t number;  // row-major over the keyed dimensions
        uint64_t values;  // where its first value starts in values_
        size_t first;     // its first entry in starts_
        size_t count;
        uint64_t line;
    };

    void read_line(std::string_view line, cell_counts& counts) {
        lines_.read(
            line, counts, [&](uint64_t number) { rows_.push_back({number, 0, starts_.size(), 0, line_}); },
            [&] {
                if (faults_) faults_->push_back({row_fault::unknown_keys, line_});
            },
            [&](std::string_view token, unsigned char, const char*) {
                row& current = rows_.back();
                uint64_t where = values_.add(token);
                if (current.count++ == 0) current.values = where;
                if (!keys_.in_order()) starts_.push_back(where);
            });
    }

    row_keys keys_;
    keyed_line_reader lines_;
    value_store values_;
    std::vector<uint64_t> starts_;  // where each value starts, when not in order
    std::vector<row> rows_;
    const row* row_ = nullptr;  // the row of the cell last looked up
    uint64_t line_ = 0;         // the line being read
    std::vector<row_fault>* faults_ = nullptr;
    uint64_t next_value_ = 0;   // where the value of its next cell starts
    uint64_t values_held_ = 0;
};

uint64_t countable_cells(const cube& c) {
    uint64_t cells = 1;
    for (const cube_dimension& dim : c.dims)
        if (__builtin_mul_overflow(cells, dim.positions(), &cells))
            throw std::runtime_error("the cube has 2^64 cells or more, more than any data can fill");
    return cells;
}

namespace {

void require_full(const cell_counts& counts) {
    auto n = [](uint64_t count, const char* thing) {
        return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
    };
    if (counts.given < counts.cells)
        throw std::runtime_error("data ends after " + std::to_string(counts.given) + " of " +
                                 n(counts.cells, "cell"));
    if (counts.surplus)
        throw std::runtime_error("data holds " + n(counts.surplus, "value") + " beyond the " +
                                 n(counts.cells, "cell"));
    if (counts.unmatched_rows)
        throw std::runtime_error("data holds " + n(counts.unmatched_rows, "row") + " whose keys match no value");
}

}  // namespace

cell_reader::cell_reader(line_reader& lines, std::string_view first_line, const cube& c)
    : lines_(lines), first_line_(first_line), cells_(c) {
    counts_.cells = 1;
    for (const cube_dimension& dim : c.dims) {
        uint64_t n = dim.positions();
        counts_.cells = n > UINT64_MAX / counts_.cells ? UINT64_MAX : counts_.cells * n;
    }
    if (c.keys.empty()) take_part(first_line);
    else keyed_ = std::make_unique<keyed_data>(c);
}

cell_reader::~cell_reader() = default;

bool cell_reader::next_in_other_stage(std::string_view& value) {
    switch (stage_) {
    case stage::first:
        if (!keyed_) {
            stage_ = stage::dense;
            if (!next_token(value)) return (stage_ = stage::done, false);
            ++counts_.given;
            return true;
        }
        read_keyed();
        stage_ = stage::keyed;
        break;
    case stage::keyed:
        changed_from_ = cells_.advance();
        if (changed_from_ == odometer::npos) return (stage_ = stage::done, false);
        break;
    default:
        return false;
    }
    value = keyed_->value_at(cells_.position());
    kinds_ = (value.find_first_of(",\"") != std::string_view::npos ? byte_class::special : byte_class::plain) |
             (has_high_bytes(value) ? byte_class::high : byte_class::plain);
    return true;
}

void cell_reader::read_keyed() {
    if (keyed_read_) return;
    keyed_read_ = true;
    counts_.given = counts_.cells;
    keyed_->read(lines_, first_line_, counts_, row_faults_);
}

void cell_reader::refuse_sparse_cube() {
    if (!keyed_) return;
    read_keyed();
    refuse_sparse(counts_.cells, keyed_->values_held());
}

void require_full_counts(const cell_counts& counts) { require_full(counts); }

void cell_reader::require_full_cube() {
    read_rest();
    require_full(counts_);
}

void cell_reader::read_rest() {
    std::string_view token;
    while (next_surplus(token)) {
    }
}

bool cell_reader::next_surplus(std::string_view& token) {
    if (keyed_ || !next_token(token)) return false;
    ++counts_.surplus;
    return true;
}

void cell_reader::each_keyed_value(const std::function<void(std::string_view, uint64_t)>& f) const {
    if (keyed_) keyed_->each_value(f);
}

bool cell_reader::next_token(std::string_view& token) {
    while (!take_token(rest_, token, kinds_)) {
        std::string_view part;
        if (!lines_.next_part(part)) return false;
        take_part(part);
    }
    return true;
}

// Keeps what comes before the first ";" of a line, part by part.
void cell_reader::take_part(std::string_view part) {
    size_t semicolon = past_semicolon_ ? 0 : part.find(';');
    rest_ = part.substr(0, semicolon);
    past_semicolon_ = semicolon != std::string_view::npos && !lines_.line_ended();
}

}  // namespace cubeflat_core
