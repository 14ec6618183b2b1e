#include "cells.hpp"

#include "encoding.hpp"

#include "utils.hpp"

#include <unordered_map>
#include <utility>

namespace cubeflat_core {

namespace {

using namespace byte_class;

struct byte_classes {
    unsigned char of[256] = {};
    constexpr byte_classes() {
        for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) of[c] = blank;
        of[static_cast<unsigned char>(',')] = special;
        of[static_cast<unsigned char>('"')] = special;
        for (int c = 0x80; c < 0x100; ++c) of[c] = high;
    }
};
constexpr byte_classes classes;

inline unsigned char class_of(char c) { return classes.of[static_cast<unsigned char>(c)]; }

// Takes the first blank-separated token off `text`; false when only blanks are left.
// `kinds` gathers the classes of the token's bytes (special, high).
inline bool take_token(std::string_view& text, std::string_view& token, unsigned char& kinds) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && class_of(*p) == blank) ++p;
    if (p == end) {
        text = {};
        return false;
    }
    const char* start = p;
    unsigned char seen = 0, cls;
    while (p < end && (cls = class_of(*p)) != blank) {
        seen |= cls;
        ++p;
    }
    token = std::string_view(start, p - start);
    text = std::string_view(p, end - p);
    kinds = seen;
    return true;
}

inline std::string_view before_semicolon(std::string_view line) { return line.substr(0, line.find(';')); }

}  // namespace

odometer::odometer(const cube& c) : position_(c.dims.size(), 0) {
    for (const cube_dimension& dim : c.dims) limit_.push_back(dim.positions());
}

// Keyed files start every data row with the quoted keys of the keyed dimensions and leave
// out rows whose cells are all zero. The data section is read whole, then looked up cell by
// cell in the usual order.
class keyed_data {
public:
    explicit keyed_data(const cube& c) {
        for (const cube_key& key : c.keys) add_key(key.dim, key.items, c.dims[key.dim].positions());
        std::vector<bool> keyed(c.dims.size(), false);
        for (const key_dimension& key : keys_) keyed[key.dim] = true;
        for (size_t d = c.dims.size(); d-- > 0;) {
            if (keyed[d]) continue;
            cell_stride_.push_back({d, cells_per_row_});
            cells_per_row_ *= c.dims[d].positions();
        }
    }

    void read(line_reader& lines, std::string_view first_line) {
        append_line(first_line);
        std::string_view line;
        while (lines.next(line)) append_line(line);
        size_t start = 0;
        while (start < text_.size()) {
            size_t end = text_.find('\n', start);
            read_line(std::string_view(text_).substr(start, end - start));
            start = end + 1;
        }
    }

    // The value of the cell at `position`: "0" for an absent row, empty past a short row.
    std::string_view value_at(const std::vector<size_t>& position) const {
        uint64_t row_key = 0;
        for (const key_dimension& key : keys_) row_key = row_key * key.positions + position[key.dim];
        auto row = rows_.find(row_key);
        if (row == rows_.end()) return "0";
        size_t cell = 0;
        for (const auto& [d, stride] : cell_stride_) cell += position[d] * stride;
        return cell < row->second.count ? tokens_[row->second.first + cell] : std::string_view();
    }

private:
    struct key_dimension {
        size_t dim;
        size_t positions;
        std::unordered_map<std::string_view, size_t> position_of;
    };
    struct row_cells {
        size_t first;
        size_t count;
    };

    void add_key(size_t dim, const std::vector<std::string>& items, size_t positions) {
        key_dimension key{dim, positions, {}};
        // Surplus codes lie outside the cube: a row keyed by one would land on another row.
        for (size_t p = 0; p < items.size() && p < positions; ++p) key.position_of.emplace(items[p], p);
        keys_.push_back(std::move(key));
    }

    void append_line(std::string_view line) {
        text_.append(before_semicolon(line));
        text_ += '\n';
    }

    // A line that opens with a quoted text directly followed by a comma starts a row;
    // any other line continues the row being read.
    void read_line(std::string_view line) {
        size_t at = 0, probe = 0;
        std::string_view key;
        if (read_key(line, probe, key)) start_row(line, at);
        if (!current_) return;
        std::string_view rest = line.substr(at), token;
        unsigned char kinds;
        while (current_->count < cells_per_row_ && take_token(rest, token, kinds)) {
            tokens_.push_back(token);
            ++current_->count;
        }
    }

    // Reads a quoted key and the comma after it, blanks allowed around them; `at` moves
    // past the comma.
    static bool read_key(std::string_view line, size_t& at, std::string_view& key) {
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

    // Reads the keys; `at` moves past them. A row with too few or unknown keys, or one
    // already given, is skipped.
    void start_row(std::string_view line, size_t& at) {
        uint64_t row_key = 0;
        for (const key_dimension& key : keys_) {
            std::string_view text;
            if (!read_key(line, at, text)) return skip(line, at);
            auto found = key.position_of.find(trim_view(text));
            if (found == key.position_of.end()) return skip(line, at);
            row_key = row_key * key.positions + found->second;
        }
        auto [row, created] = rows_.try_emplace(row_key, row_cells{tokens_.size(), 0});
        if (created) current_ = &row->second;
        else skip(line, at);
    }

    void skip(std::string_view line, size_t& at) {
        current_ = nullptr;
        at = line.size();
    }

    std::vector<key_dimension> keys_;
    std::vector<std::pair<size_t, size_t>> cell_stride_;  // (dimension, stride) of the others
    size_t cells_per_row_ = 1;
    std::string text_;
    std::vector<std::string_view> tokens_;
    std::unordered_map<uint64_t, row_cells> rows_;
    row_cells* current_ = nullptr;
};

cell_reader::cell_reader(line_reader& lines, std::string_view first_line, const cube& c)
    : lines_(lines), rest_(before_semicolon(first_line)), cells_(c) {
    if (c.keys.empty()) return;
    keyed_ = std::make_unique<keyed_data>(c);
}

cell_reader::~cell_reader() = default;

bool cell_reader::next(std::string_view& value) {
    if (done_) return false;
    if (started_) {
        changed_from_ = cells_.advance();
        if (changed_from_ == odometer::npos) return !(done_ = true);
    } else if (keyed_) {
        keyed_->read(lines_, rest_);
    }
    started_ = true;
    if (keyed_) {
        value = keyed_->value_at(cells_.position());
        kinds_ = (value.find_first_of(",\"") != std::string_view::npos ? byte_class::special : plain) |
                 (has_high_bytes(value) ? byte_class::high : plain);
        return true;
    }
    if (!next_token(value)) return !(done_ = true);
    return true;
}

bool cell_reader::next_token(std::string_view& token) {
    while (!take_token(rest_, token, kinds_)) {
        std::string_view line;
        if (!lines_.next(line)) return false;
        rest_ = before_semicolon(line);
    }
    return true;
}

}  // namespace cubeflat_core
