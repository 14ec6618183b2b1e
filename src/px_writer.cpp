#include "px_writer.hpp"

#include "out_buffer.hpp"
#include "px_cube.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace cubeflat_core {

using namespace px_write;

namespace {

// The fewest decimals k <= 4 for which v is the integer `m` over 10^k, or -1. m / 10^k == v,
// both sides rounded correctly, means that the k-decimal text of m reads back as v.
int short_decimals(double v, int64_t& m) {
    static constexpr double scale[] = {1, 10, 100, 1000, 10000};
    if (!(std::fabs(v) < 1e11) || (v == 0 && std::signbit(v))) return -1;
    for (int k = 0; k <= 4; ++k) {
        double scaled = v * scale[k];
        if (scaled == std::trunc(scaled) && scaled / scale[k] == v) {
            m = static_cast<int64_t>(scaled);
            return k;
        }
    }
    return -1;
}

// Writes `v` as the fewest decimals that read back as `v`, without exponent: short decimals
// directly, others through the general shortest-form algorithm.
char* put_number(char* p, double v) {
    int64_t m;
    int k = short_decimals(v, m);
    if (k < 0) return std::to_chars(p, p + 400, v, std::chars_format::fixed).ptr;
    if (k == 0) return std::to_chars(p, p + 32, m).ptr;
    if (m < 0) *p++ = '-';
    char digits[40];  // more than a number needs: copy_short's 16-byte moves stay inside it
    char* end = std::to_chars(digits, digits + sizeof digits, m < 0 ? -m : m).ptr;
    int n = static_cast<int>(end - digits);
    if (n <= k) {
        *p++ = '0';
        *p++ = '.';
        for (int z = n; z < k; ++z) *p++ = '0';
        return copy_short(p, {digits, size_t(n)});
    }
    p = copy_short(p, {digits, size_t(n - k)});
    *p++ = '.';
    return copy_short(p, {digits + n - k, size_t(k)});
}

// The most decimals any value needs, at most 15.
size_t decimals_needed(const std::vector<uint64_t>& cells) {
    size_t most = 0;
    char buf[400];
    for (uint64_t bits : cells) {
        if (tagged(bits)) continue;
        double v;
        std::memcpy(&v, &bits, sizeof v);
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

// Keywords whose value is a number or a flag, written without quotes.
bool bare_keyword(std::string_view keyword) {
    for (std::string_view k : {"DECIMALS", "SHOWDECIMALS", "PRECISION", "PRESTEXT", "ROUNDING", "HIERARCHYLEVELS",
                               "HIERARCHYLEVELSOPEN", "DEFAULT-GRAPH", "CONFIDENTIAL", "AGGREGALLOWED", "AUTOPEN",
                               "COPYRIGHT", "DAYADJ", "SEASADJ", "DESCRIPTIONDEFAULT", "DOUBLECOLUMN",
                               "OFFICIAL-STATISTICS", "KEYS", "ELIMINATION"})
        if (keyword == k) return true;
    return false;
}

bool bare_word(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

// What the writer itself decides from the data, never taken from the metadata.
bool derived_keyword(std::string_view keyword) {
    for (std::string_view k : {"CHARSET", "CODEPAGE", "STUB", "HEADING", "VALUES", "CODES", "KEYS", "DATA"})
        if (keyword == k) return true;
    return false;
}

// Builds the header in the output encoding, lines kept near 256 bytes.
class header_text {
public:
    explicit header_text(const encoder& enc) : enc_(enc) {}

    std::string& text() { return out_; }

    // KEY=value; the value as it stands, quotes included.
    void raw(std::string_view key, std::string_view value) {
        enc_.append(key, out_);
        out_ += '=';
        enc_.append(value, out_);
        out_ += ";\n";
    }

    // KEY="item","item",...; items broken only after a comma.
    void list(std::string_view key, const std::vector<std::string>& items, std::string_view what) {
        size_t line = out_.size();
        enc_.append(key, out_);
        out_ += '=';
        for (size_t i = 0; i < items.size(); ++i) {
            check_text(what, items[i]);
            std::string item = "\"" + enc_.encode(items[i]) + "\"";
            if (i) {
                out_ += ',';
                if (out_.size() - line + item.size() > 250) {
                    out_ += '\n';
                    line = out_.size();
                }
            }
            out_ += item;
        }
        if (items.empty()) out_ += "\"\"";
        out_ += ";\n";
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
    }

private:
    const encoder& enc_;
    std::string out_;
};

// KEYWORD, then [lang] and ("subkey",...) as the reader names them; the subkeys go out as
// they stand.
void check_key(std::string_view key, std::string_view keyword) {
    bool good = !keyword.empty() && key.find_first_of("\n\r") == std::string_view::npos;
    for (char c : keyword) good = good && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.');
    std::string_view rest = key.substr(keyword.size());
    good = good && (rest.empty() || ((rest[0] == '[' || rest[0] == '(') && (rest.back() == ']' || rest.back() == ')')));
    if (!good) refuse("metadata key " + quoted(key) + " is not a PX keyword with its language and subkeys");
}

void write_statement(header_text& h, const px_statement& st) {
    std::string keyword = keyword_of(st.key);
    std::string what = "metadata " + st.key;
    check_key(st.key, keyword);
    if (keyword == "TIMEVAL" && !st.items.empty() && st.items[0].compare(0, 6, "TLIST(") == 0) {
        // TLIST(A1),"2003",... or the range TLIST(A1,"2003"-"2005"), as the reader gives them.
        std::string value = st.items[0];
        size_t first = 1;
        if (value.back() != ')' && st.items.size() > 1 && ends_with(st.items[1], "\")")) {
            value += ",\"" + st.items[1];
            first = 2;
        }
        for (size_t i = first; i < st.items.size(); ++i) {
            check_text(what, st.items[i]);
            value += ",\"" + st.items[i] + "\"";
        }
        if (value.find_first_of("\n\r;") != std::string::npos) refuse(what + " is not a time list");
        return h.raw(st.key, value);
    }
    if (keyword == "HIERARCHIES") {
        // Items are "parent":"child" pairs whose inner quotes the reader leaves in place.
        std::string value;
        for (size_t i = 0; i < st.items.size(); ++i) {
            if (st.items[i].find_first_of("\n\r") != std::string::npos) check_text(what, st.items[i]);
            value += (i ? ",\"" : "\"") + st.items[i] + "\"";
        }
        return h.raw(st.key, value);
    }
    if (st.list) return h.list(st.key, st.items, what);
    std::string text = st.items.empty() ? std::string() : st.items[0];
    if ((bare_keyword(keyword) && bare_word(text)) || text == "YES" || text == "NO") return h.raw(st.key, text);
    h.text(st.key, text, what);
}

bool has_keyword(const px_write_options& opts, std::string_view keyword) {
    for (const px_statement& st : opts.metadata)
        if (keyword_of(st.key) == keyword) return true;
    return false;
}

std::string dimension_key(std::string_view keyword, const dimension& d) {
    return std::string(keyword) + "(\"" + d.name + "\")";
}

// STUB, HEADING, then every dimension's VALUES and CODES.
void write_dimensions(header_text& h, const table_columns& t, const layout& l) {
    for (auto [keyword, dims] : {std::pair{"STUB", &l.stub}, std::pair{"HEADING", &l.heading}}) {
        if (dims->empty()) continue;
        std::vector<std::string> names;
        for (size_t d : *dims) names.push_back(t.dims[d].name);
        h.list(keyword, names, "dimension name");
    }
    for (size_t d : l.order) h.list(dimension_key("VALUES", t.dims[d]), t.dims[d].labels, "value of " + quoted(t.dims[d].name));
    for (size_t d : l.order)
        if (!t.dims[d].codes.empty()) h.list(dimension_key("CODES", t.dims[d]), t.dims[d].codes, "code of " + quoted(t.dims[d].name));
}

// The header: CHARSET and CODEPAGE first, defaults for the required keywords the metadata
// lacks, the metadata in its order with the dimensions where its STUB stood (else after it),
// then KEYS.
std::string header_of(const encoder& enc, const px_write_options& opts, const table_columns& t, const layout& l,
                      const std::vector<uint64_t>& cells) {
    header_text h(enc);
    h.text("CHARSET", "ANSI", "CHARSET");
    h.text("CODEPAGE", opts.encoding, "encoding");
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
    bool dimensions_written = false;
    std::vector<const px_statement*> after;  // refer to VALUES or CODES, so come after them
    for (const px_statement& st : opts.metadata) {
        std::string keyword = keyword_of(st.key);
        if (keyword == "STUB" && !dimensions_written) {
            write_dimensions(h, t, l);
            dimensions_written = true;
        }
        if (derived_keyword(keyword)) continue;
        if (!dimensions_written && (keyword == "TIMEVAL" || keyword == "ATTRIBUTES")) after.push_back(&st);
        else write_statement(h, st);
    }
    if (!dimensions_written) write_dimensions(h, t, l);
    for (const px_statement* st : after) write_statement(h, *st);
    for (size_t d : l.stub)
        if (l.keyed[d]) h.raw(dimension_key("KEYS", t.dims[d]), l.keyed_by_codes[d] ? "CODES" : "VALUES");
    h.text() += "DATA=\n";
    return std::move(h.text());
}

// One line per STUB combination: its keys when keyed, then its cells; keyed rows of zeros
// are left out.
void write_data(out_buffer& out, const encoder& enc, const table_columns& t, const layout& l,
                const std::vector<uint64_t>& cells, const symbol_table& symbols) {
    bool keyed = !l.stub.empty() && l.keyed[l.stub[0]];
    std::vector<std::vector<std::string>> keys;
    if (keyed)
        for (size_t d : l.stub) {
            const dimension& dim = t.dims[d];
            keys.emplace_back();
            for (const std::string& item : l.keyed_by_codes[d] ? dim.codes : dim.labels)
                keys.back().push_back("\"" + enc.encode(item) + "\",");
        }
    size_t row_length = 1;
    for (size_t d : l.heading) row_length *= t.dims[d].labels.size();
    std::vector<size_t> position(l.stub.size());
    std::unique_ptr<char[]> line(new char[(1 << 16) + 1024]);  // cells and marks are shorter than 400 bytes
    for (size_t start = 0; start < cells.size(); start += row_length) {
        const uint64_t* row = cells.data() + start;
        bool write = true;
        if (keyed) {
            write = false;
            for (size_t c = 0; c < row_length && !write; ++c) write = (row[c] << 1) != 0;  // not +0 or -0
            for (size_t k = 0; write && k < keys.size(); ++k) out.append(keys[k][position[k]]);
        }
        if (write) {
            char* p = line.get();
            for (size_t c = 0; c < row_length; ++c) {
                if (c) *p++ = ' ';
                uint64_t bits = row[c];
                if (!tagged(bits)) {
                    double v;
                    std::memcpy(&v, &bits, sizeof v);
                    p = put_number(p, v);
                } else {
                    std::string_view mark = bits == absent || bits == missing ? std::string_view("\".\"")
                                                                           : std::string_view(symbols.written(bits - symbol_tag));
                    if (mark.size() > 390) {
                        out.append({line.get(), size_t(p - line.get())});
                        out.append(mark);
                        p = line.get();
                    } else {
                        p = copy_short(p, mark);
                    }
                }
                if (p - line.get() > 1 << 16) {
                    out.append({line.get(), size_t(p - line.get())});
                    p = line.get();
                }
            }
            *p++ = '\n';
            out.append({line.get(), size_t(p - line.get())});
        }
        for (size_t k = position.size(); k-- > 0;) {
            if (++position[k] < t.dims[l.stub[k]].labels.size()) break;
            position[k] = 0;
        }
    }
    out.append(";\n");
}

}  // namespace

void write_px(const stream_opener& open, const px_write_options& opts, byte_sink& sink, interrupt_check check) {
    encoder enc(opts.encoding);
    std::unique_ptr<stream_pass> pass = std::make_unique<stream_pass>(open);
    table_columns t = columns_of(pass->schema());
    for (const px_domain& domain : opts.domains)
        for (dimension& d : t.dims)
            if (d.name == domain.name) d.set_domain(domain);
    bool all_fixed = true;
    for (const dimension& d : t.dims) all_fixed = all_fixed && d.fixed;
    int64_t learnt = -1;
    if (!all_fixed) {
        learnt = learn_values(*pass, t, check);
        pass = std::make_unique<stream_pass>(open);
        columns_of(pass->schema());
    }
    uint64_t size = cube_size(t);
    layout l = layout_of(t, opts);
    std::vector<uint64_t> cells(size, absent);
    symbol_table symbols(enc);
    int64_t placed = place_cells(*pass, t, l, symbols, cells, check);
    if (learnt >= 0 && placed != learnt)
        refuse("the data gave " + std::to_string(learnt) + " rows, then " + std::to_string(placed) +
               ": it must give the same rows each time it is asked for a stream (a one-pass reader: write pyarrow.table(reader))");
    pass.reset();
    std::string header = header_of(enc, opts, t, l, cells);
    out_buffer out(sink);
    out.append(header);
    write_data(out, enc, t, l, cells, symbols);
    out.flush();
    if (out.failed()) throw std::runtime_error("Failed to write output file");
}

}  // namespace cubeflat_core
