#pragma once

// The PX writer's cube: how the dimensions are laid out (STUB, HEADING, keys), and every
// row's value or mark placed in one dense array of cells, in the order PX writes them.

#include "px_columns.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cubeflat_core::px_write {

// A cell is the bits of its double, or a tag: a NaN payload that no value takes, since values
// that are NaN are stored as missing.
constexpr uint64_t tag_bits = 0xFFFF000000000000ull;
constexpr uint64_t absent = tag_bits;
constexpr uint64_t missing = tag_bits | 1;
constexpr uint64_t symbol_tag = tag_bits | 2;  // + the symbol's index

inline bool tagged(uint64_t bits) { return (bits & tag_bits) == tag_bits; }

struct layout {
    std::vector<size_t> stub, heading;  // indices into table_columns::dims
    std::vector<size_t> order;          // stub then heading
    std::vector<bool> keyed;            // by dimension: written as keys
    std::vector<bool> keyed_by_codes;
};

const px_statement* find_statement(const px_write_options& opts, std::string_view key);
std::string keyword_of(std::string_view key);

// STUB, HEADING and keys; refuses names that are not dimensions, or that are named twice.
layout layout_of(const table_columns& t, const px_write_options& opts);

// A cube of more than sparse_floor cells is refused when it holds more than sparse_ratio cells
// per row of the data: its dimensions' values surely do not combine into one table.
constexpr uint64_t sparse_floor = uint64_t(1) << 26;
constexpr uint64_t sparse_ratio = 1000;

// The number of cells, refused beyond 2^31, or for no rows, or beyond sparse_ratio per row
// when `rows` is known (not -1).
uint64_t cube_size(const table_columns& t, int64_t rows);

// An allocator that leaves what it allocates untouched, so that the cells' pages are first
// touched by the threads that fill them (see empty_cells).
template <class T>
struct untouched : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = untouched<U>;
    };
    untouched() = default;
    template <class U>
    untouched(const untouched<U>&) {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
        else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The cube's cells, in the order PX writes them.
using cell_array = std::vector<uint64_t, untouched<uint64_t>>;

// `size` cells, each `absent`, filled on the pool.
cell_array empty_cells(uint64_t size);

// Data marks, each encoded and quoted once, by id.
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

// Places every row's value or mark in `cells`, laid out as written; returns the number of rows.
// Refuses two rows of one cell, infinite values, and a number of rows other than `learnt`
// (unless -1), as soon as it is passed.
int64_t place_cells(stream_pass& pass, table_columns& t, const layout& l, symbol_table& symbols,
                    cell_array& cells, int64_t learnt, interrupt_check check);

}  // namespace cubeflat_core::px_write
