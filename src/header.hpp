#pragma once

// The header of a PX file: its statements read into one model, then resolved into the
// cube that the writers walk.

#include "encoding.hpp"
#include "input.hpp"
#include "option_error.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cubeflat_core {

// Byte strings held in one buffer with the offsets of their bounds, as an Arrow string array
// lays them out, so that a list of millions of short items costs its bytes and four bytes per
// item rather than a string object per item. Items are views into the list, valid while it
// lives and takes no more items. push_back throws std::runtime_error("a header list exceeds
// 4 GiB") when the bytes would pass 4 GiB, before it copies anything.
class item_list {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;
        iterator(const item_list* list, size_t i) : list_(list), i_(i) {}
        std::string_view operator*() const { return (*list_)[i_]; }
        iterator& operator++() { ++i_; return *this; }
        bool operator==(const iterator& other) const { return i_ == other.i_; }
        bool operator!=(const iterator& other) const { return i_ != other.i_; }
    private:
        const item_list* list_;
        size_t i_;
    };

    item_list() = default;
    item_list(std::initializer_list<std::string_view> items) {
        for (std::string_view item : items) push_back(item);
    }
    void reserve(size_t items, size_t bytes) {
        bounds_.reserve(items + 1);
        bytes_.reserve(bytes);
    }
    void push_back(std::string_view item) {
        if (item.size() > UINT32_MAX - bytes_.size()) throw std::runtime_error("a header list exceeds 4 GiB");
        bytes_.append(item);
        bounds_.push_back(static_cast<uint32_t>(bytes_.size()));
    }
    size_t size() const { return bounds_.size() - 1; }
    bool empty() const { return bounds_.size() == 1; }
    std::string_view joined() const { return bytes_; }  // all items, one after the other
    // Where each item starts in joined(), then where the last one ends: size() + 1 offsets.
    const uint32_t* offsets() const { return bounds_.data(); }
    std::string_view operator[](size_t i) const {
        return std::string_view(bytes_.data() + bounds_[i], bounds_[i + 1] - bounds_[i]);
    }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

private:
    std::string bytes_;
    std::vector<uint32_t> bounds_{0};
};

// Lists are built once and then only read, so the model and the cubes resolved from it share them.
using shared_list = std::shared_ptr<const item_list>;
using item_lists = std::unordered_map<std::string, shared_list>;

struct key_statement {
    std::string name;
    bool by_codes;
};

// One header statement as written: KEYWORD[language]("subkey",...)=value; with the keyword,
// language and subkeys trimmed (read_header drops a leading byte-order mark) and
// the value as raw bytes between the equals sign and the final semicolon, never decoded.
// Split a list value with split_quoted_list_sv (utils.hpp).
struct header_statement {
    std::string keyword;
    std::string language;              // empty without [..]
    std::vector<std::string> subkeys;  // empty without (..)
    std::string value;
    uint64_t line = 0;  // the line it starts on
};

// A statement that read_header could not take as written, or that the two views of
// statement_view read apart, kept for a checker.
struct statement_fault {
    // no_semicolon: a line that ends a statement's text without ';', the next beginning as a
    // statement does (`MATRIX="m"` then `SUBJECT-CODE="s";`), so that the two read as one.
    enum kind {
        no_equals,
        open_quote,
        unterminated,
        no_semicolon,
        // The views give the dimensions, labels, codes or keys apart: statements share a line
        // and one goes on to the next lines, or another shares the line with one of those ...
        shared_line,
        // ... or a lone statement is written with blanks (before '(', around '=', after ';')
        // where the whole-lines view allows none.
        loose_form,
    };
    kind what;
    uint64_t line;  // the line the statement starts on; for no_semicolon, the line without ';'
};

// How the statements that shape the cube (STUB, HEADING, VALUES, CODES, KEYS) are read. Both
// views come from one pass of read_header over one statement grammar.
enum class statement_view {
    // The format's: a statement ends at its ';' outside quotes; text after that ';' starts
    // the next statement, which may go on over the next lines.
    split,
    // cubeflat.convert()'s and the plain command line's, as they have always read: a statement
    // is the lines up to one that holds a ';', all of that line included; its keyword is what
    // stands before the first '='; VALUES, CODES and KEYS count only as
    // `VALUES("name")=list;` with nothing before, between or after.
    whole_lines,
};

// Where a dimension of the default language was named: its index in the joined STUB
// statements or in the joined HEADING statements. The same dimension of another language
// stands at the same index of that language's STUB or HEADING.
struct dimension_origin {
    bool heading;
    size_t index;
};

// The statements of one language other than the default: STUB[L], HEADING[L],
// VALUES[L]("name in L"), CODES[L]("name in L"). First statement per name wins.
struct language_texts {
    std::vector<std::string> stub;
    std::vector<std::string> heading;
    item_lists values;
    item_lists codes;
};

// The dimensions, labels, codes and keys of the default language, as one statement_view reads
// them: names, labels and codes are trimmed bytes, never decoded. The first VALUES, CODES or
// KEYS statement for a name wins.
struct default_lists {
    std::vector<std::string> dimensions;  // the names of every STUB, then of every HEADING
    item_lists values;
    item_lists codes;
    std::vector<key_statement> keys;
    std::unordered_set<std::string> keyed;  // the names in `keys`
    std::vector<dimension_origin> origins;  // one per entry of `dimensions`
};

// The header, read once. Its default_lists are the split view's; `whole_lines` holds the
// other view's, sharing every list that both read from the same statement.
struct dimension_model : default_lists {
    default_lists whole_lines;
    std::unordered_map<std::string, language_texts> translations;  // by language code
    std::string language;                   // LANGUAGE, the default language; may be empty
    std::vector<std::string> languages;     // LANGUAGES, in file order; may be empty
    std::vector<header_statement> statements;  // every statement that has an equals sign
    encoding_clues clues;
    std::vector<statement_fault> faults;  // in line order
    uint64_t data_line = 0;               // the line of "DATA="

    // LANGUAGE, else the first of LANGUAGES, else empty.
    std::string default_language() const;
    // The languages a file offers: LANGUAGES, with LANGUAGE first when LANGUAGES lacks it.
    std::vector<std::string> language_list() const;
    // The statement with this keyword and language (empty: none), or null. The first wins.
    const header_statement* find(std::string_view keyword, std::string_view language = {}) const;
    const default_lists& lists(statement_view view) const {
        return view == statement_view::split ? *this : whole_lines;
    }
};

// The text of a statement value such as `"Population by region, "` `"age and sex"`: its
// quoted pieces joined, what lies between them dropped; a value without quotes, trimmed.
std::string unquote_text(std::string_view value);

// What read_header throws for a UTF-16 file.
inline constexpr const char* utf16_refusal = "UTF-16 files are not supported; convert the file to UTF-8";

// No line begins with "DATA=". what() is "DATA= section not found in PX file", as convert()
// reports it; the faces that tell more say why with explained().
class missing_data_error : public std::runtime_error {
public:
    enum class cause { no_data_line, empty, not_text };
    explicit missing_data_error(cause why) : std::runtime_error("DATA= section not found in PX file"), why_(why) {}
    cause why() const { return why_; }
    // "the file is empty", "the file is not text: it holds NUL bytes", or what().
    std::string explained() const;

private:
    cause why_;
};

// Reads header statements from `lines` into `model` up to the first line that begins with
// "DATA=", and returns what follows the marker in the first part of that line (a view valid
// until the next read of `lines`; lines.line_ended() tells whether more of the line follows).
// A UTF-8 byte-order mark at the very start is skipped.
// Calls `check` (when set) every so many statements and list items.
// Throws missing_data_error when there is no such line,
// and std::runtime_error("UTF-16 files are not supported; convert the file to UTF-8") for a
// file that begins as UTF-16 does; exceptions of the source and the check propagate.
std::string_view read_header(line_reader& lines, dimension_model& model, interrupt_check check = nullptr);

// One dimension as written: the label and the code at each position. Without VALUES it has
// one position labelled with its own name; without CODES its labels serve as codes (held once);
// an empty VALUES list still gives one position, with an empty label. The lists are never
// null and may be shared with the model and with other cubes.
struct cube_dimension {
    std::string name;
    shared_list labels = std::make_shared<const item_list>();
    shared_list codes = std::make_shared<const item_list>();  // unused when codes_are_labels
    bool codes_are_labels = false;

    size_t positions() const { return labels->empty() ? 1 : labels->size(); }
    const shared_list& code_list() const { return codes_are_labels ? labels : codes; }
    // Empty beyond the end of the list: a code list may be shorter than the labels.
    std::string_view label(size_t p) const { return item_at(*labels, p); }
    std::string_view code(size_t p) const { return item_at(*code_list(), p); }

private:
    static std::string_view item_at(const item_list& list, size_t p) {
        return p < list.size() ? list[p] : std::string_view();
    }
};

// A keyed dimension: data rows name its position by label or by code. `items` are the
// labels or codes that rows use: those of the default language, undecoded, whatever
// language and encoding the cube is written in.
struct cube_key {
    size_t dim;
    bool by_codes;
    shared_list items;
};

struct cube {
    std::vector<cube_dimension> dims;  // slowest first: the last one varies fastest
    std::vector<cube_key> keys;        // empty for a dense data section
    // Set when values are written as UTF-8: data tokens with bytes of 0x80 or more go through
    // it. Names, labels and codes in `dims` are then UTF-8 already.
    std::shared_ptr<const text_decoder> decoder;
    std::string language;  // the language written: the chosen one, else the default
    // Decided by resolve_cube when options ask for UTF-8 or name an encoding; else empty
    // (detect_encoding(model.clues) tells it without decoding anything).
    detected_encoding encoding;
};

// The cube that `model` describes in the default language, as bytes, as `view` reads the
// statements. Shares the model's lists.
cube resolve_cube(const dimension_model& model, statement_view view = statement_view::split);

struct reading_options {
    std::string language;  // empty: the default language
    std::string encoding;  // empty: decided from the header (see detect_encoding)
    bool utf8 = false;     // write names, labels, codes and values as UTF-8
    // Only the default language as bytes can be read in the whole-lines view.
    statement_view view = statement_view::split;
};

// The cube in the language of `options`, decoded to UTF-8 when it asks so. Dimension i of a
// language is dimension i of the default language; a statement missing in that language
// falls back to the default language's one for the same dimension. Throws
// option_error("no language \"xx\" (languages: de, fr, it, en)") for a language the file
// lacks, and the errors of text_decoder's constructor for a chosen encoding. Calls `check`
// (when set) every so many items; what it throws propagates.
// The default language, chosen or not, without utf8 gives exactly resolve_cube(model, view);
// any other reading is the split view's.
cube resolve_cube(const dimension_model& model, const reading_options& options, interrupt_check check = nullptr);

}  // namespace cubeflat_core
