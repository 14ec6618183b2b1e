#include "px_writer.hpp"

#include "out_buffer.hpp"
#include "px_cube.hpp"
#include "thread_pool.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace cubeflat_core {

using namespace px_write;

namespace {

constexpr double powers_of_ten[] = {1, 10, 100, 1000, 10000};

// Whether v is far enough from the limits of an int64_t, and not -0, for short decimals.
bool short_range(double v) { return std::fabs(v) < 1e11 && !(v == 0 && std::signbit(v)); }

// Whether v, in short_range, is the integer `m` over 10^k, k <= 4. m / 10^k == v, both sides
// rounded correctly, means that the k-decimal text of m reads back as v.
bool decimals_of(double v, int k, int64_t& m) {
    double scaled = v * powers_of_ten[k];
    m = static_cast<int64_t>(scaled);  // |scaled| < 10^15: exact for an integer, any other loses its fraction
    return static_cast<double>(m) == scaled && scaled / powers_of_ten[k] == v;
}

// The fewest decimals k <= 4 for which v is the integer `m` over 10^k, or -1.
int short_decimals(double v, int64_t& m) {
    if (!short_range(v)) return -1;
    for (int k = 0; k <= 4; ++k)
        if (decimals_of(v, k, m)) return k;
    return -1;
}

// Whether short_decimals(v) is at most k: its test for k passes, so it stops there or
// before. One test in place of a search, for the cells that need no more than the most yet.
bool within_decimals(double v, size_t k) {
    int64_t m;
    return k <= 4 && short_range(v) && decimals_of(v, static_cast<int>(k), m);
}

// Writes m / 10^k, k from 1 to 4, as its whole part, a point and k decimals, straight into
// the output: digits made elsewhere and copied in pieces would be read back in other widths
// than they were stored, which stalls each number.
char* put_decimals(char* p, uint64_t m, int k) {
    uint64_t whole, fraction;
    switch (k) {  // constant divisors, which compile to multiplications
    case 1: whole = m / 10, fraction = m % 10; break;
    case 2: whole = m / 100, fraction = m % 100; break;
    case 3: whole = m / 1000, fraction = m % 1000; break;
    default: whole = m / 10000, fraction = m % 10000; break;
    }
    p = std::to_chars(p, p + 32, whole).ptr;
    *p++ = '.';
    for (int i = k; i-- > 0; fraction /= 10) p[i] = static_cast<char>('0' + fraction % 10);
    return p + k;
}

// Writes `v` as the fewest decimals that read back as `v`, without exponent: short decimals
// directly, others through the general shortest-form algorithm.
char* put_number(char* p, double v) {
    int64_t m;
    int k = short_decimals(v, m);
    if (k < 0) return std::to_chars(p, p + 400, v, std::chars_format::fixed).ptr;
    if (k == 0) return std::to_chars(p, p + 32, m).ptr;
    if (m < 0) *p++ = '-';
    return put_decimals(p, static_cast<uint64_t>(m < 0 ? -m : m), k);
}

// The most decimals any of the cells [from, to) needs, at most 15.
size_t decimals_needed(const uint64_t* from, const uint64_t* to) {
    size_t most = 0;
    char buf[400];
    for (const uint64_t* cell = from; cell < to; ++cell) {
        uint64_t bits = *cell;
        if (tagged(bits)) continue;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (within_decimals(v, most)) continue;
        int64_t m;
        int k = short_decimals(v, m);
        if (k >= 0) {
            most = std::max(most, static_cast<size_t>(k));
            continue;
        }
        char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
        auto point = static_cast<const char*>(std::memchr(buf, '.', end - buf));
        if (point) most = std::max(most, static_cast<size_t>(end - point - 1));
        if (most >= 15) return 15;
    }
    return most;
}

// The most decimals any value needs, at most 15; the cells are looked at on the pool.
size_t decimals_needed(const cell_array& cells) {
    constexpr size_t piece = size_t(1) << 18;
    std::vector<size_t> most((cells.size() + piece - 1) / piece);
    run_tasks(most.size(), available_cores(), [&](size_t i) {
        const uint64_t* from = cells.data() + i * piece;
        most[i] = decimals_needed(from, from + std::min(piece, cells.size() - i * piece));
    });
    return most.empty() ? 0 : *std::max_element(most.begin(), most.end());
}

// Keywords whose value is a number or a flag, written without quotes.
bool bare_keyword(std::string_view keyword) {
    // Being on this list is not enough: write_statement also asks bare_word, and a value with a
    // blank or a sign is quoted all the same.
    for (std::string_view k : {"DECIMALS", "SHOWDECIMALS", "PRECISION", "PRESTEXT", "ROUNDING", "HIERARCHYLEVELS",
                               "HIERARCHYLEVELSOPEN", "DEFAULT-GRAPH", "CONFIDENTIAL", "AGGREGALLOWED", "AUTOPEN",
                               "COPYRIGHT", "DAYADJ", "SEASADJ", "DESCRIPTIONDEFAULT", "DOUBLECOLUMN",
                               "OFFICIAL-STATISTICS", "KEYS", "ELIMINATION"})
        if (keyword == k) return true;
    return false;
}

// ASCII letters and digits only. An empty text is no word, so it is written as a pair of quotes
// rather than as nothing.
bool bare_word(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

// What the writer itself decides from the data, never taken from the metadata.
bool derived_keyword(std::string_view keyword) {
    // Copying these from the metadata would repeat or contradict what the header writes from the
    // data. Some are still read elsewhere: STUB and HEADING can set the split, and KEYS the keys.
    for (std::string_view k : {"CHARSET", "CODEPAGE", "STUB", "HEADING", "VALUES", "CODES", "KEYS", "DATA"})
        if (keyword == k) return true;
    return false;
}

// Builds the header in the output encoding, lines kept near 256 bytes. Without `emit` it
// holds the text while it stays within `held` bytes; beyond, it goes on checking and encoding
// but drops what it built, and complete() turns false: the caller then builds the header
// again with `emit`, which takes it in parts, so that a header of millions of values is never
// held whole.
class header_text {
public:
    using emitter = std::function<void(std::string_view)>;
    explicit header_text(const encoder& enc, emitter emit = nullptr) : enc_(enc), emit_(std::move(emit)) {}

    bool complete() const { return complete_; }
    // The text; with `emit`, what was not emitted yet.
    std::string& text() { return out_; }

    void finish() {
        if (!emit_) return;
        emit_(out_);
        out_.clear();
    }

    // KEY=value; the value as it stands, quotes included.
    void raw(std::string_view key, std::string_view value) {
        enc_.append(key, out_);
        out_ += '=';
        enc_.append(value, out_);
        out_ += ";\n";
        spill();
    }

    // KEY="item","item",...; items broken only after a comma.
    template <class Items>
    void list(std::string_view key, const Items& items, std::string_view what) {
        size_t start = out_.size();
        enc_.append(key, out_);
        out_ += '=';
        size_t line = out_.size() - start;  // bytes on the current line
        for (size_t i = 0; i < items.size(); ++i) {
            check_item(what, items[i]);
            item_.assign(1, '"');
            enc_.append(items[i], item_);
            item_ += '"';
            if (i) {
                out_ += ',';
                if (line + 1 + item_.size() > 250) {
                    out_ += '\n';
                    line = 0;
                } else {
                    ++line;
                }
            }
            out_ += item_;
            line += item_.size();
            spill();
        }
        if (items.empty()) out_ += "\"\"";
        out_ += ";\n";
        spill();
    }

    // KEY="text"; a long text cut into quoted pieces, which readers join with nothing between.
    void text(std::string_view key, std::string_view text, std::string_view what) {
        check_text(what, text);
        std::string value = enc_.encode(text);
        enc_.append(key, out_);
        out_ += '=';
        constexpr size_t piece = 240;
        size_t at = 0;
        do {
            size_t end = std::min(value.size(), at + piece);
            // Never between the bytes of one UTF-8 character.
            while (end < value.size() && end > at + 1 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
            if (at) out_ += '\n';
            out_ += '"';
            out_.append(value, at, end - at);
            out_ += '"';
            at = end;
        } while (at < value.size());
        out_ += ";\n";
        spill();
    }

private:
    static constexpr size_t part = size_t(1) << 20;
    static constexpr size_t held = size_t(16) << 20;

    void spill() {
        if (emit_ ? out_.size() < part : out_.size() < held) return;
        if (emit_) emit_(out_);
        else complete_ = false;
        out_.clear();
    }

    const encoder& enc_;
    emitter emit_;
    std::string out_, item_;
    bool complete_ = true;
};

// A metadata key taken apart: KEYWORD, then [language], then ("subkey",...).
struct statement_key {
    std::string keyword, language;
    std::vector<std::string> subkeys;

    std::string text() const {
        std::string key = keyword;
        if (!language.empty()) key += "[" + language + "]";
        for (size_t i = 0; i < subkeys.size(); ++i) key += (i ? "\",\"" : "(\"") + subkeys[i];
        return subkeys.empty() ? key : key + "\")";
    }
};

bool word_byte(char c, std::string_view more) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || more.find(c) != std::string_view::npos;
}

// Reads a key as the writer writes it again, so that nothing in it can end the statement:
// subkeys are quoted texts holding no '"', ';' or line break.
statement_key parse_key(std::string_view key) {
    auto bad = [&](const std::string& why) -> statement_key {
        refuse("metadata key " + quoted(key) + " is not a PX keyword with its language and subkeys: " + why);
    };
    statement_key out;
    size_t at = 0;
    while (at < key.size() && word_byte(key[at], "-_.")) ++at;
    out.keyword = std::string(key.substr(0, at));
    if (out.keyword.empty()) return bad("it does not begin with a keyword");
    if (at < key.size() && key[at] == '[') {
        size_t close = key.find(']', at);
        if (close == std::string_view::npos) return bad("'[' is not closed");
        out.language = std::string(key.substr(at + 1, close - at - 1));
        for (char c : out.language)
            if (!word_byte(c, "-_")) return bad("the language is not a code");
        if (out.language.empty()) return bad("the language is not a code");
        at = close + 1;
    }
    if (at < key.size() && key[at] == '(') {
        ++at;
        for (;;) {
            while (at < key.size() && key[at] == ' ') ++at;
            if (at >= key.size() || key[at] != '"') return bad("a subkey is not quoted");
            size_t close = key.find('"', at + 1);
            if (close == std::string_view::npos) return bad("a subkey is not closed by '\"'");
            std::string_view subkey = key.substr(at + 1, close - at - 1);
            if (subkey.find_first_of(";\n\r") != std::string_view::npos) return bad("a subkey holds ';' or a line break");
            check_item("a subkey of metadata " + std::string(key), subkey);
            out.subkeys.emplace_back(subkey);
            at = close + 1;
            while (at < key.size() && key[at] == ' ') ++at;
            if (at < key.size() && key[at] == ',') {
                ++at;
                continue;
            }
            if (at < key.size() && key[at] == ')') break;
            return bad("the subkeys are not closed by ')'");
        }
        ++at;
    }
    if (at != key.size()) return bad("it goes on after its keyword, language and subkeys");
    return out;
}

// HIERARCHIES items are a root, or "parent":"child" pairs whose inner quotes the reader
// leaves in place.
void check_hierarchy_item(std::string_view what, std::string_view item) {
    size_t colon = item.find("\":\"");
    std::string_view parent = item.substr(0, colon);
    check_item(what, parent);
    if (colon == std::string_view::npos) return;
    std::string_view child = item.substr(colon + 3);
    if (child.find('"') != std::string_view::npos || parent.find('"') != std::string_view::npos)
        refuse(std::string(what) + " is not a \"parent\":\"child\" pair: " + std::string(item));
    check_item(what, child);
}

void write_statement(header_text& h, const statement_key& key, const px_statement& st) {
    std::string name = key.text();
    std::string what = "metadata " + name;
    if (key.keyword == "TIMEVAL" && !st.items.empty() && st.items[0].compare(0, 6, "TLIST(") == 0) {
        // TLIST(A1),"2003",... or the range TLIST(A1,"2003"-"2005"), as the reader gives them.
        std::string value = st.items[0];
        size_t first = 1;
        if (value.back() != ')' && st.items.size() > 1 && ends_with(st.items[1], "\")")) {
            value += ",\"" + st.items[1];
            first = 2;
        }
        for (size_t i = first; i < st.items.size(); ++i) {
            check_item(what, st.items[i]);
            value += ",\"" + st.items[i] + "\"";
        }
        if (value.find_first_of("\n\r;") != std::string::npos) refuse(what + " is not a time list");
        return h.raw(name, value);
    }
    if (key.keyword == "HIERARCHIES") {
        std::string value;
        for (size_t i = 0; i < st.items.size(); ++i) {
            check_hierarchy_item(what, st.items[i]);
            value += (i ? ",\"" : "\"") + st.items[i] + "\"";
        }
        return h.raw(name, value);
    }
    if (st.list) return h.list(name, st.items, what);
    std::string text = st.items.empty() ? std::string() : st.items[0];
    if ((key.keyword == "DECIMALS" || key.keyword == "SHOWDECIMALS") &&
        !(text.size() <= 2 && bare_word(text) && text.find_first_not_of("0123456789") == std::string::npos && std::stoi(text) <= 15))
        refuse(what + " is " + quoted(text) + ": decimals are a whole number from 0 to 15");
    if ((bare_keyword(key.keyword) && bare_word(text)) || text == "YES" || text == "NO") return h.raw(name, text);
    h.text(name, text, what);
}

// Any language or subkey counts: `UNITS("men")` is enough to keep the default UNITS from being
// written.
bool has_keyword(const px_write_options& opts, std::string_view keyword) {
    for (const px_statement& st : opts.metadata)
        if (keyword_of(st.key) == keyword) return true;
    return false;
}

std::string dimension_key(std::string_view keyword, std::string_view language, std::string_view name) {
    std::string key(keyword);
    if (!language.empty()) key += "[" + std::string(language) + "]";
    return key + "(\"" + std::string(name) + "\")";
}

// A dimension's names, values and codes in each language: the table's, then its translations'.
struct dimension_texts {
    const px_write_options& opts;
    const table_columns& t;
    std::vector<size_t> domain;  // by dimension: its index in opts.domains, SIZE_MAX for none

    dimension_texts(const px_write_options& o, const table_columns& columns) : opts(o), t(columns) {
        for (const dimension& d : t.dims) {
            size_t k = 0;
            while (k < opts.domains.size() && opts.domains[k].name != d.name) ++k;
            domain.push_back(k < opts.domains.size() ? k : SIZE_MAX);
        }
    }
    // Language 0 is the table's; language i > 0 is translation i - 1.
    size_t languages() const { return 1 + opts.translations.size(); }
    std::string_view language(size_t i) const { return i ? std::string_view(opts.translations[i - 1].language) : ""; }
    const px_domain* translated(size_t i, size_t d) const {
        if (!i || domain[d] == SIZE_MAX || domain[d] >= opts.translations[i - 1].domains.size()) return nullptr;
        return &opts.translations[i - 1].domains[domain[d]];
    }
    const std::string& name(size_t i, size_t d) const {
        const px_domain* tr = translated(i, d);
        return tr ? tr->name : t.dims[d].name;
    }
    const item_list& labels(size_t i, size_t d) const {
        const px_domain* tr = translated(i, d);
        return tr && tr->labels->size() == t.dims[d].labels.size() ? *tr->labels : t.dims[d].labels.items();
    }
    const item_list& codes(size_t i, size_t d) const {
        const px_domain* tr = translated(i, d);
        return tr && tr->codes && tr->codes->size() == t.dims[d].codes.size() ? *tr->codes : t.dims[d].codes.items();
    }
};

// Codes name one value each: a code given twice would make the second value unreachable.
void check_unique_codes(const item_list& codes, const std::string& dimension_name) {
    text_list list(shared_list(shared_list(), &codes));  // borrowed for the check
    text_index index;
    index.build(list);
    for (size_t p = 0; p < list.size(); ++p)
        if (index.find(list, list[p]) != p)
            refuse("dimension " + quoted(dimension_name) + " has the code " + quoted(list[p]) + " for two values: a code names one value");
}

// STUB, HEADING, then every dimension's VALUES and CODES, each followed by its translations.
void write_dimensions(header_text& h, const dimension_texts& texts, const layout& l) {
    const table_columns& t = texts.t;
    for (auto [keyword, dims] : {std::pair{"STUB", &l.stub}, std::pair{"HEADING", &l.heading}}) {
        if (dims->empty()) continue;
        for (size_t i = 0; i < texts.languages(); ++i) {
            std::vector<std::string> names;
            for (size_t d : *dims) names.push_back(texts.name(i, d));
            std::string key = keyword;
            if (i) key += "[" + std::string(texts.language(i)) + "]";
            h.list(key, names, "dimension name");
        }
    }
    for (size_t d : l.order)
        for (size_t i = 0; i < texts.languages(); ++i)
            h.list(dimension_key("VALUES", texts.language(i), texts.name(i, d)), texts.labels(i, d),
                   "value of " + quoted(texts.name(i, d)));
    for (size_t d : l.order) {
        if (t.dims[d].codes.empty()) continue;
        for (size_t i = 0; i < texts.languages(); ++i) {
            check_unique_codes(texts.codes(i, d), texts.name(i, d));
            h.list(dimension_key("CODES", texts.language(i), texts.name(i, d)), texts.codes(i, d),
                   "code of " + quoted(texts.name(i, d)));
        }
    }
}

// Keywords that one statement gives for every language.
bool shared_keyword(std::string_view keyword) {
    for (std::string_view k : {"AGGREGALLOWED", "ATTRIBUTE-ID", "ATTRIBUTES", "AUTOPEN", "AXIS-VERSION", "CONFIDENTIAL",
                               "COPYRIGHT", "CREATION-DATE", "DECIMALS", "DEFAULT-GRAPH", "DESCRIPTIONDEFAULT",
                               "DIRECTORY-PATH", "FIRST-PUBLISHED", "MATRIX", "NEXT-UPDATE", "OFFICIAL-STATISTICS",
                               "PX-SERVER", "ROUNDING", "SHOWDECIMALS", "SUBJECT-CODE", "SYNONYMS", "TABLEID",
                               "UPDATE-FREQUENCY", "LANGUAGE", "LANGUAGES"})
        if (keyword == k) return true;
    return false;
}

// Each translation's statements, with [language]; those that every language shares and
// those the writer derives are written once, in the table's language, and so are those that
// the metadata gives with their [language].
void write_translated_statements(header_text& h, const px_write_options& opts) {
    std::unordered_set<std::string> given;
    for (const px_statement& st : opts.metadata)
        if (statement_key key = parse_key(st.key); !key.language.empty()) given.insert(key.text());
    for (const px_translation& tr : opts.translations)
        for (const px_statement& st : tr.metadata) {
            statement_key key = parse_key(st.key);
            if (derived_keyword(key.keyword) || shared_keyword(key.keyword) || !key.language.empty()) continue;
            key.language = tr.language;
            if (!given.count(key.text())) write_statement(h, key, st);
        }
}

// The header: CHARSET and CODEPAGE first (and the languages, for a table with translations),
// defaults for the required keywords the metadata lacks, the metadata in its order with the
// dimensions where its STUB stood (else after it), the translations' statements, then KEYS.
void write_header(header_text& h, const px_write_options& opts, const table_columns& t, const layout& l,
                  const cell_array& cells) {
    h.text("CHARSET", "ANSI", "CHARSET");
    h.text("CODEPAGE", opts.encoding, "encoding");
    bool languages = !opts.translations.empty() && !opts.language.empty();
    if (languages) {
        h.text("LANGUAGE", opts.language, "language");
        std::vector<std::string> all{opts.language};
        for (const px_translation& tr : opts.translations) all.push_back(tr.language);
        h.list("LANGUAGES", all, "language");
    }
    std::string contents = "value";
    if (const px_statement* st = find_statement(opts, "CONTENTS"); st && !st->items.empty()) contents = st->items[0];
    std::string title = contents + " by ";
    for (size_t k = 0; k < l.order.size(); ++k)
        title += (k == 0 ? "" : k + 1 == l.order.size() ? " and " : ", ") + t.dims[l.order[k]].name;
    const std::pair<const char*, std::string> defaults[] = {
        {"MATRIX", "table"}, {"SUBJECT-CODE", "table"}, {"SUBJECT-AREA", "table"}, {"CONTENTS", contents},
        {"UNITS", "number"}, {"TITLE", title}};
    for (const auto& [keyword, value] : defaults)
        if (!has_keyword(opts, keyword) && !(std::string_view(keyword) == "TITLE" && has_keyword(opts, "DESCRIPTION")))
            h.text(keyword, value, keyword);
    if (!has_keyword(opts, "DECIMALS")) h.raw("DECIMALS", std::to_string(decimals_needed(cells)));
    dimension_texts texts(opts, t);
    bool dimensions_written = false;
    std::vector<std::pair<statement_key, const px_statement*>> after;  // refer to VALUES or CODES, so come after them
    for (const px_statement& st : opts.metadata) {
        statement_key key = parse_key(st.key);
        if (key.keyword == "STUB" && !dimensions_written) {
            write_dimensions(h, texts, l);
            dimensions_written = true;
        }
        if (derived_keyword(key.keyword) || (languages && (key.keyword == "LANGUAGE" || key.keyword == "LANGUAGES"))) continue;
        if (!dimensions_written && (key.keyword == "TIMEVAL" || key.keyword == "ATTRIBUTES")) after.emplace_back(std::move(key), &st);
        else write_statement(h, key, st);
    }
    if (!dimensions_written) write_dimensions(h, texts, l);
    for (const auto& [key, st] : after) write_statement(h, key, *st);
    write_translated_statements(h, opts);
    for (size_t d : l.stub)
        if (l.keyed[d]) h.raw(dimension_key("KEYS", "", t.dims[d].name), l.keyed_by_codes[d] ? "CODES" : "VALUES");
    h.text() += "DATA=\n";
    h.finish();
}

// The data lines, one per STUB combination: its keys when keyed, then its cells; keyed
// rows of zeros are left out.
class data_lines {
public:
    data_lines(const encoder& enc, const table_columns& t, const layout& l, const cell_array& cells,
               const symbol_table& symbols)
        : t_(t), l_(l), cells_(cells), symbols_(symbols) {
        keyed_ = !l.stub.empty() && l.keyed[l.stub[0]];
        if (keyed_)
            for (size_t d : l.stub) {
                const dimension& dim = t.dims[d];
                keys_.emplace_back();
                for (std::string_view item : l.keyed_by_codes[d] ? dim.codes : dim.labels)
                    keys_.back().push_back("\"" + enc.encode(item) + "\",");
            }
        for (size_t d : l.heading) row_length_ *= t.dims[d].labels.size();
    }

    size_t count() const { return cells_.size() / row_length_; }
    size_t cells_per_line() const { return row_length_; }

    // Appends the lines [from, to) to `out`.
    void format(size_t from, size_t to, std::string& out) const {
        std::vector<size_t> position(l_.stub.size());
        for (size_t k = position.size(), rest = from; k-- > 0;) {
            size_t n = t_.dims[l_.stub[k]].labels.size();
            position[k] = rest % n;
            rest /= n;
        }
        text_buffer text(out);
        for (size_t at = from; at < to; ++at) {
            format_line(cells_.data() + at * row_length_, position, text);
            for (size_t k = position.size(); k-- > 0;) {
                if (++position[k] < t_.dims[l_.stub[k]].labels.size()) break;
                position[k] = 0;
            }
        }
        text.flush();
    }

private:
    // Lines built in 64 KB, then appended to `out` at once.
    struct text_buffer {
        static constexpr ptrdiff_t full = 1 << 16;
        std::string& out;
        std::unique_ptr<char[]> start{new char[full + 1024]};  // a cell, a mark or a key is shorter than 400 bytes
        char* p = start.get();

        explicit text_buffer(std::string& o) : out(o) {}
        void flush() {
            out.append(start.get(), p);
            p = start.get();
        }
        void make_room() {
            if (p - start.get() > full) flush();
        }
        void put(std::string_view s) {
            if (s.size() > 390) {
                flush();
                out += s;
            } else {
                p = copy_short(p, s);
            }
            make_room();
        }
    };

    void format_line(const uint64_t* row, const std::vector<size_t>& position, text_buffer& text) const {
        if (keyed_) {
            bool write = false;
            for (size_t c = 0; c < row_length_ && !write; ++c) write = (row[c] << 1) != 0;  // not +0 or -0
            if (!write) return;
            for (size_t k = 0; k < keys_.size(); ++k) text.put(keys_[k][position[k]]);
        }
        for (size_t c = 0; c < row_length_; ++c) {
            if (c) *text.p++ = ' ';
            uint64_t bits = row[c];
            if (!tagged(bits)) {
                double v;
                std::memcpy(&v, &bits, sizeof v);
                text.p = put_number(text.p, v);
                text.make_room();
            } else {
                text.put(bits == absent || bits == missing ? std::string_view("\".\"")
                                                           : std::string_view(symbols_.written(bits - symbol_tag)));
            }
        }
        *text.p++ = '\n';
    }

    const table_columns& t_;
    const layout& l_;
    const cell_array& cells_;
    const symbol_table& symbols_;
    bool keyed_ = false;
    std::vector<std::vector<std::string>> keys_;
    size_t row_length_ = 1;
};

// Formats the data lines on the pool, a round of pieces at a time, each piece's text handed
// on in file order; holds a round's text, at most 64 pieces of about 32K cells.
void write_data(out_buffer& out, const data_lines& lines, interrupt_check check) {
    constexpr size_t piece_cells = size_t(1) << 15;
    const size_t per_piece = std::max<size_t>(1, piece_cells / lines.cells_per_line());
    const unsigned threads = available_cores();
    std::vector<std::string> pieces(std::min<size_t>(4 * size_t(threads), 64));
    for (size_t first = 0; first < lines.count();) {
        if (check) check();
        size_t n = std::min(pieces.size(), (lines.count() - first + per_piece - 1) / per_piece);
        run_tasks(n, threads, [&](size_t i) {
            pieces[i].clear();
            size_t from = first + i * per_piece;
            lines.format(from, std::min(lines.count(), from + per_piece), pieces[i]);
        });
        for (size_t i = 0; i < n; ++i) out.append(pieces[i]);
        first = std::min(lines.count(), first + n * per_piece);
    }
    out.append(";\n");
}

}  // namespace

void write_px(const stream_opener& open, const px_write_options& opts, byte_sink& sink, interrupt_check check) {
    encoder enc(opts.encoding);
    std::unique_ptr<stream_pass> pass = std::make_unique<stream_pass>(open);
    table_columns t = columns_of(pass->schema());
    set_domains(t, opts.domains);
    bool all_fixed = true;
    for (const dimension& d : t.dims) all_fixed = all_fixed && d.fixed;
    int64_t learnt = -1;
    if (!all_fixed) {
        learnt = learn_values(*pass, t, check);
        pass = std::make_unique<stream_pass>(open);
        check_same_columns(t, pass->schema());
    }
    uint64_t size = cube_size(t, learnt);
    layout l = layout_of(t, opts);
    cell_array cells = empty_cells(size);
    symbol_table symbols(enc);
    place_cells(*pass, t, l, symbols, cells, learnt, check);
    pass.reset();
    header_text held(enc);
    write_header(held, opts, t, l, cells);
    out_buffer out(sink);
    if (held.complete()) {
        out.append(held.text());
    } else {
        header_text parts(enc, [&out](std::string_view part) { out.append(part); });
        write_header(parts, opts, t, l, cells);
    }
    write_data(out, data_lines(enc, t, l, cells, symbols), check);
    out.flush();
    if (out.failed()) throw std::runtime_error("Failed to write output file");
}

}  // namespace cubeflat_core
