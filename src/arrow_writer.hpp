#pragma once

// The Arrow writer: the cells of the cube as Arrow record batches, beside the CSV writer.
// A batch is a struct array with one dictionary-encoded string column per dimension (labels,
// codes or both; indices of the narrowest signed type that numbers the dictionary, which is
// known before the first cell), then `value` (float64, null where the cell holds no number)
// and `symbol` (dictionary-encoded string with int32 indices, its dictionary growing with the
// data; null where a number stands; `-` has both).

#include "arrow_c_abi.h"
#include "cells.hpp"
#include "data_chunks.hpp"
#include "keyed_chunks.hpp"
#include "header.hpp"
#include "meaning.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cubeflat_core {

// Strings laid out as the buffers of an Arrow utf8 array, whose 32-bit offsets limit the text
// to 2 GiB: push_back throws std::length_error beyond that.
struct string_dictionary {
    std::vector<int32_t> offsets{0};
    std::string data;

    size_t size() const { return offsets.size() - 1; }
    std::string_view operator[](size_t i) const {
        return std::string_view(data.data() + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i]));
    }
    void push_back(std::string_view s) {
        if (s.size() > size_t(INT32_MAX) - data.size()) throw std::length_error("text of one column exceeds 2 GiB");
        data.append(s);
        offsets.push_back(static_cast<int32_t>(data.size()));
    }
};

// The buffers of an Arrow utf8 array and what holds them: a string_dictionary, or a list of
// the cube shared as it is.
struct string_buffers {
    std::shared_ptr<const void> owner;
    const int32_t* offsets = nullptr;
    const char* data = nullptr;
    int64_t length = 0;
};

// The value of a cell as the `value` and `symbol` columns hold it: a token that from_chars
// reads whole as a decimal number is a number, one beyond the range of a double an infinity
// or a zero, as Python's float() gives; an empty token is neither; anything else is a
// symbol, without its enclosing double quotes; a token that is a lone "." once the quotes
// and ';' around it are trimmed (`"."`, `".`, `.`) is the symbol `.`, as the CSV leaves it
// empty. The symbol `-`, the absolute zero, also has the value 0.
bool parse_number(std::string_view token, double& number);
std::string_view symbol_text(std::string_view token);

// The number of cells of `c`, SIZE_MAX when it does not fit.
size_t cube_cells(const cube& c);

class arrow_writer {
public:
    // Columns for the dimensions of `c`: one per dimension holding codes or labels, or two
    // (`<name>_code`, `<name>_label`) when both are chosen, named by column_names and
    // make_names_unique (column_names.hpp). Copies the lists it needs; symbols
    // with bytes of 0x80 or more go through the cube's decoder, when it has one. Batches hold
    // up to `batch_rows` rows. Calls `check` (when set) every so many items; what it throws
    // propagates.
    // With `meaning`, the columns that `extra` asks for are added: `<name>_date` (date32, null
    // where the period is unknown, its field metadata holding the `frequency` when known) after
    // each time dimension's columns, then after `symbol` the dictionary-encoded strings `unit`
    // (indexed as narrowly as a dimension), `flag` and `note` (null where none applies; indexed
    // as narrowly as the number of the file's notes allows). `meaning` must outlive the writer.
    arrow_writer(const cube& c, bool include_codes, bool include_labels, size_t batch_rows,
                 interrupt_check check = nullptr, const table_meaning* meaning = nullptr, annotations extra = {});
    ~arrow_writer();

    // Fills `out` with the schema of every batch. Allocates; throws std::bad_alloc.
    void schema(ArrowSchema* out) const;

    // Moves up to `max_rows` further cells of `cells` into the pending batch and returns how
    // many it moved: fewer than `max_rows` only once `cells` has ended or the batch is full.
    // Allocates the batch's buffers at its first row. Exceptions of the reader propagate; the
    // pending batch keeps the rows it had.
    size_t append(cell_reader& cells, size_t max_rows);

    size_t pending_rows() const;
    bool batch_full() const;
    // Cells written so far, over all batches.
    uint64_t rows() const { return rows_; }

    // Moves the pending batch into `out`, which then owns it, and starts a new one. Batches
    // may share the rows of columns that repeat within a few rows (see `repeated`), which
    // stay read-only, as Arrow's buffers are.
    void finish_batch(ArrowArray* out);

    // Filling the pending batch on several threads at once from chunks of dense data, or from
    // keyed data, in place of append (never both on one writer).
    // begin_fill allocates the batch and returns the rows it takes. fill_chunk, which threads
    // may call at once for ranges of rows that do not overlap, writes the rows [first, first
    // + rows) from the first `rows` tokens that walk_tokens finds in [begin, end), numbering
    // their symbols and notes in `texts`, and returns where the walk stopped. end_fill ends
    // the batch at `rows` rows, once every chunk is written: it numbers the symbols and notes
    // of the chunks, in their order, as append would have (throwing its std::length_error),
    // on up to `threads` threads.
    struct chunk_texts {
        std::unordered_map<std::string_view, int32_t> ids;  // viewing the chunk's bytes
        std::vector<std::string_view> texts;                // by id
        std::vector<bool> high;                             // by id: holds a byte of 0x80 or more
        std::vector<size_t> rows;                           // the rows that hold a symbol
        // The flag and note texts from each row of `note_rows` on, where they change,
        // numbered by their place in `notes` (-1 for none).
        std::vector<size_t> note_rows;
        std::vector<std::pair<int32_t, int32_t>> note_ids;
        std::vector<std::string> notes;
        std::unordered_map<std::string, int32_t> note_id;
    };
    size_t begin_fill();
    token_walk fill_chunk(const char* begin, const char* end, bool in_comment, size_t first, size_t rows,
                          chunk_texts& texts) const;
    void end_fill(size_t rows, std::vector<chunk_texts>& texts, unsigned threads);
    // fill_chunk for keyed data: writes the rows [first, first + rows) from the cells of `cells`
    // that they hold.
    void fill_keyed(const keyed_chunks& cells, size_t first, size_t rows, chunk_texts& texts) const;

private:
    struct dimension_column {
        std::string name;
        size_t dim;
        string_buffers dictionary;
        std::vector<int32_t> index_of_position;  // equal items share one dictionary entry
        uint8_t width = 4;      // bytes per index: the narrowest that numbers the dictionary
        bool date = false;      // a date32 column: index_of_position holds days, or no_date
        std::string frequency;  // of a date column; empty when unknown
        // For a column that repeats itself every `period` rows, a short period against a
        // batch: its rows from the cube's first cell on, for a batch and a period more, which
        // every batch shares from its own place on rather than writing (and faulting in)
        // pages of its own.
        std::shared_ptr<uint8_t[]> repeated;
        uint64_t period = 0;  // of `repeated`
    };
    struct batch;

    // The index widths of `flag` and `note`; null without those columns.
    const uint8_t* note_widths() const { return notes_ ? note_widths_ : nullptr; }

    size_t batch_rows_;
    size_t cube_cells_;  // saturated at SIZE_MAX
    uint64_t rows_ = 0;
    std::vector<dimension_column> columns_;
    size_t before_value_ = 0;  // the columns that come before `value` and `symbol`
    std::vector<int32_t> current_;  // the index of each column that does not move
    // A column of a dimension of more than one position, filled a run at a time.
    struct moving_column {
        size_t column;
        size_t dim;
        const int32_t* index_of_position;  // that column's, set once every column is added
    };
    std::vector<moving_column> moving_columns_;  // by dimension
    std::shared_ptr<const text_decoder> decoder_;
    const table_meaning* meaning_ = nullptr;
    bool notes_ = false;  // with `flag` and `note` columns
    bool notes_fresh_ = false;  // the batch's flag and note runs hold the last row's texts
    uint8_t note_widths_[2] = {4, 4};  // of the `flag` and `note` indices
    std::string note_;
    std::vector<size_t> noted_dims_;     // the dimensions that some flag or note names
    std::vector<size_t> noted_strides_;  // numbering their combinations of positions
    size_t noted_keys_ = 0;  // those combinations when at most max_noted_keys, else 0
    static constexpr size_t max_noted_keys = 4096;
    static constexpr int32_t not_looked_up = INT32_MIN;
    // append's flag and note ids of the pending batch by noted_key, or not_looked_up.
    std::vector<std::pair<int32_t, int32_t>> noted_ids_;
    std::unique_ptr<batch> batch_;
    // For fill_dimensions: each dimension's positions, the cells of one of its positions (the
    // product of the later dimensions' positions, saturated), and the position of the cell
    // of the batch's first row.
    std::vector<size_t> positions_;
    std::vector<uint64_t> strides_;
    std::vector<size_t> fill_position_;

    // Writes the rows [first, first + rows) of the batch's moving columns, for the cells those
    // rows hold in cube order.
    void fill_dimensions(size_t first, size_t rows) const;
    // Writes the rows [first, first + rows) of column `m` into `buffer`, `position` being the
    // cell of row `first`.
    void fill_moving(const moving_column& m, uint8_t* buffer, const std::vector<size_t>& position, size_t first,
                     size_t rows) const;
    // Gives the moving columns with a short period their `repeated` rows, once the cube
    // spans more than one batch.
    void repeat_short_periods();
    // Allocates the pending batch's buffers, at its first row.
    void allocate_batch(size_t rows);
    void find_notes(size_t first, size_t rows, chunk_texts& texts) const;
    // The number of the combination of noted_dims_ positions at `position`.
    size_t noted_key(const std::vector<size_t>& position) const;
    // The flag and note of the cell at `position` from `row` on, for append.
    void put_cell_notes(size_t row, const std::vector<size_t>& position);
    void put_notes(std::vector<chunk_texts>& texts);
};

}  // namespace cubeflat_core
