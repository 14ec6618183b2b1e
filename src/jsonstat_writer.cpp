#include "jsonstat_writer.hpp"

#include "px_file.hpp"
#include "px_metadata.hpp"

#include "arrow_writer.hpp"
#include "utils.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <unordered_set>

namespace cubeflat_core {

namespace {

// ---- Texts of the header ----

// Reads the header's statements for the cube's language: its own first, else the default
// language's, decoded to UTF-8.
class header_texts {
public:
    header_texts(const dimension_model& model, const cube& c)
        : model_(model), c_(c), language_(c.language == model.default_language() ? std::string() : c.language) {}

    std::string decode(std::string_view bytes) const { return c_.decoder ? c_.decoder->decode(bytes) : std::string(bytes); }

    // A statement's text without its quotes and padding, decoded.
    std::string text(const header_statement& st) const {
        std::string text = unquote_text(st.value);
        size_t start = text.find_first_not_of(' ');
        if (start == std::string::npos) return {};
        return decode(std::string_view(text).substr(start, text.find_last_not_of(' ') + 1 - start));
    }

    // The statements of `keyword` without subkeys: the cube's language's when it has any,
    // else the default language's.
    std::vector<const header_statement*> plain(std::string_view keyword) const {
        std::vector<const header_statement*> own, fallback;
        for (const header_statement& st : model_.statements) {
            if (st.keyword != keyword || !st.subkeys.empty()) continue;
            if (st.language == language_) own.push_back(&st);
            else if (st.language.empty()) fallback.push_back(&st);
        }
        return own.empty() ? fallback : own;
    }

    std::string first(std::string_view keyword) const {
        std::vector<const header_statement*> found = plain(keyword);
        return found.empty() ? std::string() : text(*found[0]);
    }

    // VARIABLECODE of dimension `i`, else its name, both of the default language.
    std::string dimension_id(size_t i) const {
        std::string_view name = trim_view(model_.dimensions[i]);
        for (const header_statement& st : model_.statements)
            if (st.keyword == "VARIABLECODE" && st.language.empty() && st.subkeys.size() == 1 && st.subkeys[0] == name) {
                std::string code = text(st);
                if (!code.empty()) return code;
            }
        return decode(name);
    }

    // The codes of dimension `i` in the default language (its labels without CODES), one per
    // position: the cube's own list, shared, when it is in the default language; else decoded
    // from the model when that list matches the cube.
    shared_list category_ids(size_t i) const {
        const cube_dimension& d = c_.dims[i];
        if (c_.language == model_.default_language() && d.code_list()->size() == d.positions()) return d.code_list();
        std::string name(trim_view(model_.dimensions[i]));
        const item_list* items = nullptr;
        for (const item_lists* lists : {&model_.codes, &model_.values})
            if (auto found = lists->find(name); !items && found != lists->end()) items = found->second.get();
        bool own = items && items->size() == d.positions();
        auto ids = std::make_shared<item_list>();
        for (size_t p = 0; p < d.positions(); ++p) ids->push_back(own ? decode((*items)[p]) : std::string(d.code(p)));
        return ids;
    }

    // The header's statements as Table.metadata gives them, but for what the dataset holds
    // in its own terms (values, codes, keys) and the encoding: `KEY: text` or `KEY: [items]`.
    // TIMEVAL keeps its value whole, as the reader of the format takes it.
    void append_px(std::string& out) const {
        std::unordered_set<std::string> keys;
        out += '{';
        bool any = false;
        auto put_key = [&](const std::string& key) {
            if (any) out += ',';
            any = true;
            append_json_string(out, key);
            out += ':';
        };
        if (!c_.language.empty()) {
            put_key("LANGUAGE");
            append_json_string(out, decode(c_.language));
        }
        for_each_statement_in(model_, c_, false, [&](const header_statement& st, px_statement& seen) {
            if (skipped_in_px(st.keyword) || !keys.insert(seen.key).second) return;
            put_key(seen.key);
            if (st.keyword == "TIMEVAL") {
                std::string_view value = st.value;
                size_t start = value.find_first_not_of(" \t");
                value = start == std::string_view::npos ? std::string_view() : value.substr(start, value.find_last_not_of(" \t") + 1 - start);
                append_json_string(out, decode(value));
            } else if (seen.list) {
                out += '[';
                for (size_t k = 0; k < seen.items.size(); ++k) {
                    if (k) out += ',';
                    append_json_string(out, seen.items[k]);
                }
                out += ']';
            } else {
                append_json_string(out, seen.items.empty() ? std::string() : seen.items[0]);
            }
        });
        out += '}';
    }

private:
    // Said by the dataset itself, or of the file rather than the table.
    static bool skipped_in_px(std::string_view keyword) {
        for (std::string_view k : {"VALUES", "CODES", "KEYS", "DATA", "CHARSET", "CODEPAGE", "LANGUAGE", "LANGUAGES"})
            if (keyword == k) return true;
        return false;
    }

    const dimension_model& model_;
    const cube& c_;
    std::string language_;  // of the cube's statements: empty for the default language
};

// A PX time stamp (`CCYYMMDD hh:mm`, with or without the time or the seconds, the date also
// as CCYY-MM-DD) as an ISO 8601 date or local date-time, without a zone, since PX says none;
// empty when unreadable.
std::string iso_time_stamp(std::string_view text) {
    text = trim_view(text);
    std::string digits;
    size_t i = 0;
    for (; i < text.size() && digits.size() < 8; ++i) {
        if (text[i] >= '0' && text[i] <= '9') digits += text[i];
        else if (!(text[i] == '-' && (digits.size() == 4 || digits.size() == 6))) return {};
    }
    if (digits.size() != 8) return {};
    int month = std::stoi(digits.substr(4, 2)), day = std::stoi(digits.substr(6, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31) return {};
    std::string iso = digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
    std::string_view rest = trim_view(text.substr(i));
    if (rest.empty()) return iso;
    auto two = [&](size_t at, int limit) {
        return at + 2 <= rest.size() && rest[at] >= '0' && rest[at] <= '9' && rest[at + 1] >= '0' && rest[at + 1] <= '9' &&
               (rest[at] - '0') * 10 + (rest[at + 1] - '0') < limit;
    };
    if (rest.size() == 5 && two(0, 24) && rest[2] == ':' && two(3, 60)) return iso + "T" + std::string(rest);
    if (rest.size() == 8 && two(0, 24) && rest[2] == ':' && two(3, 60) && rest[5] == ':' && two(6, 60))
        return iso + "T" + std::string(rest);
    return iso;  // a time that cannot be read leaves the date
}

// A count of decimals as PX writes it; -1 when it is not one.
int decimals_of(const std::string& text) {
    if (text.empty() || text.size() > 2) return -1;
    for (char ch : text)
        if (ch < '0' || ch > '9') return -1;
    return std::stoi(text);
}

std::string_view content_text(const std::vector<std::pair<std::string, std::string>>& keywords, std::string_view keyword) {
    for (const auto& [k, text] : keywords)
        if (k == keyword) return text;
    return {};
}

// Whether no item of `list` repeats another; sorts positions rather than copying the items.
bool all_unique(const item_list& list) {
    std::vector<uint32_t> order(list.size());
    for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return list[a] < list[b]; });
    for (size_t k = 1; k < order.size(); ++k)
        if (list[order[k]] == list[order[k - 1]]) return false;
    return true;
}

// The items of `list` as unique keys: a repeated one gets the first free suffix of _2, _3, ...
shared_list unique_keys(shared_list list) {
    if (all_unique(*list)) return list;
    std::unordered_set<std::string> used, seen;
    for (std::string_view item : *list) used.emplace(item);
    auto keys = std::make_shared<item_list>();
    for (std::string_view item : *list) {
        std::string key(item);
        if (!seen.insert(key).second) {
            // Never the name of another item, nor one given before.
            for (size_t n = 2; used.count(key = std::string(item) + "_" + std::to_string(n)); ++n) {
            }
            used.insert(key);
            seen.insert(key);
        }
        keys->push_back(key);
    }
    return keys;
}

// ---- The header part ----

struct dataset_ids {
    shared_list dimensions;
    std::vector<shared_list> categories;
};

template <class List>
void append_string_array(std::string& out, const List& items) {
    out += '[';
    for (size_t k = 0; k < items.size(); ++k) {
        if (k) out += ',';
        append_json_string(out, items[k]);
    }
    out += ']';
}

// Lines of a joined note, as the items of a JSON-stat note array.
std::vector<std::string> note_lines(const std::string& joined) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('\n', start);
        if (end == std::string::npos) end = joined.size();
        lines.push_back(joined.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The dataset's `updated`: LAST-UPDATED, else the newest of the content values', else
// CREATION-DATE; the first that reads as a time stamp.
std::string updated_of(const header_texts& texts, const table_meaning& m) {
    std::string updated = iso_time_stamp(texts.first("LAST-UPDATED"));
    if (!updated.empty()) return updated;
    for (const dimension_facts& facts : m.facts)
        for (const auto& keywords : facts.contents)
            if (std::string stamp = iso_time_stamp(content_text(keywords, "LAST-UPDATED")); stamp > updated)
                updated = stamp;
    return updated.empty() ? iso_time_stamp(texts.first("CREATION-DATE")) : updated;
}

// The decimals of a content value: its PRECISION, else SHOWDECIMALS, else its DECIMALS or the
// table's; 0 when none reads.
int unit_decimals(const header_texts& texts, const std::vector<std::pair<std::string, std::string>>* keywords) {
    for (const std::string& text : {keywords ? std::string(content_text(*keywords, "PRECISION")) : std::string(),
                                    texts.first("SHOWDECIMALS"),
                                    keywords ? std::string(content_text(*keywords, "DECIMALS")) : std::string(),
                                    texts.first("DECIMALS")})
        if (int d = decimals_of(text); d >= 0) return d;
    return 0;
}

void append_unit(std::string& out, std::string_view label, int decimals) {
    out += "{\"label\":";
    append_json_string(out, label);
    out += ",\"decimals\":" + std::to_string(decimals) + "}";
}

// Text for `out`, handed over in pieces of some 64 KiB so that a long header costs no more.
struct chunked_text {
    out_buffer& out;
    std::string s;

    void flush_if_large() {
        if (s.size() > (size_t(1) << 16)) flush();
    }
    void flush() {
        out.append(s);
        s.clear();
    }
};

// One role per dimension, as JSON-stat allows: metric, else time, else geo.
void append_roles(std::string& s, const table_meaning& m, const item_list& ids) {
    std::vector<std::string_view> roles[3];
    for (size_t i = 0; i < ids.size(); ++i) {
        const dimension_facts& f = m.facts[i];
        if (f.content) roles[0].push_back(ids[i]);
        else if (m.time[i].time) roles[1].push_back(ids[i]);
        else if (f.variable_type == "G" || f.variable_type == "g" || !f.map.empty()) roles[2].push_back(ids[i]);
    }
    if (roles[0].empty() && roles[1].empty() && roles[2].empty()) return;
    s += ",\"role\":{";
    bool any = false;
    const char* names[3] = {"metric", "time", "geo"};
    for (int r = 0; r < 3; ++r)
        if (!roles[r].empty()) {
            s += std::string(any ? "," : "") + "\"" + names[r] + "\":";
            append_string_array(s, roles[r]);
            any = true;
        }
    s += "}";
}

// VALUENOTE texts by category key, several of one value in file order.
void append_value_notes(std::string& s, const cube_dimension& d, const dimension_facts& f, const item_list& keys) {
    std::vector<std::vector<std::string>> by_position(keys.size());
    for (const auto& [value_label, text] : f.value_notes)
        for (size_t p = 0; p < keys.size(); ++p)
            if (d.label(p) == value_label) {
                by_position[p].push_back(text);
                break;
            }
    s += ",\"note\":{";
    bool any = false;
    for (size_t p = 0; p < keys.size(); ++p)
        if (!by_position[p].empty()) {
            if (any) s += ',';
            any = true;
            append_json_string(s, keys[p]);
            s += ':';
            append_string_array(s, by_position[p]);
        }
    s += '}';
}

void append_units(std::string& s, const header_texts& texts, const table_meaning& m, const dimension_facts& f,
                  const item_list& keys) {
    s += ",\"unit\":{";
    for (size_t p = 0; p < keys.size(); ++p) {
        if (p) s += ',';
        append_json_string(s, keys[p]);
        s += ':';
        append_unit(s, p < m.units.size() ? m.units[p] : std::string(),
                    unit_decimals(texts, p < f.contents.size() ? &f.contents[p] : nullptr));
    }
    s += '}';
}

void write_dimension(chunked_text& t, const header_texts& texts, const table_meaning& m, const cube_dimension& d,
                     const dimension_facts& f, std::string_view id, const item_list& keys) {
    std::string& s = t.s;
    append_json_string(s, id);
    s += ":{\"label\":";
    append_json_string(s, d.name);
    if (!f.note.empty()) s += ",\"note\":", append_string_array(s, note_lines(f.note));
    s += ",\"category\":{\"index\":{";
    for (size_t p = 0; p < keys.size(); ++p) {
        if (p) s += ',';
        append_json_string(s, keys[p]);
        s += ':' + std::to_string(p);
        t.flush_if_large();
    }
    s += "},\"label\":{";
    for (size_t p = 0; p < keys.size(); ++p) {
        if (p) s += ',';
        append_json_string(s, keys[p]);
        s += ':';
        append_json_string(s, d.label(p));
        t.flush_if_large();
    }
    s += '}';
    if (!f.value_notes.empty()) append_value_notes(s, d, f, keys);
    if (f.content) append_units(s, texts, m, f, keys);
    s += "}}";
    t.flush_if_large();
}

// Everything before `value`.
void write_head(const header_texts& texts, const cube& c, const table_meaning& m, const dataset_ids& ids,
                out_buffer& out) {
    chunked_text t{out, "{\"version\":\"2.0\",\"class\":\"dataset\""};
    std::string& s = t.s;
    std::string label = m.title.empty() ? texts.first("DESCRIPTION") : m.title;
    if (!label.empty()) s += ",\"label\":", append_json_string(s, label);
    if (std::string source = texts.first("SOURCE"); !source.empty()) s += ",\"source\":", append_json_string(s, source);
    if (std::string updated = updated_of(texts, m); !updated.empty()) s += ",\"updated\":\"" + updated + "\"";
    std::vector<std::string> notes;
    for (const char* keyword : {"NOTEX", "NOTE"})
        for (const header_statement* st : texts.plain(keyword)) notes.push_back(texts.text(*st));
    if (!notes.empty()) s += ",\"note\":", append_string_array(s, notes);
    s += ",\"id\":";
    append_string_array(s, *ids.dimensions);
    s += ",\"size\":[";
    for (size_t i = 0; i < c.dims.size(); ++i) s += (i ? "," : "") + std::to_string(c.dims[i].positions());
    s += "]";
    append_roles(s, m, *ids.dimensions);
    s += ",\"dimension\":{";
    for (size_t i = 0; i < c.dims.size(); ++i) {
        if (i) s += ',';
        write_dimension(t, texts, m, c.dims[i], m.facts[i], (*ids.dimensions)[i], *ids.categories[i]);
    }
    s += '}';
    t.flush();
}

// ---- The cells ----

// Entries `"index":"text"` of a JSON object, kept in memory up to a few megabytes, then in a
// temporary file, until they can be written after the values.
class deferred_entries {
public:
    ~deferred_entries() {
        if (file_) std::fclose(file_);
    }

    size_t count() const { return count_; }
    // Whether every entry so far holds the same text (true when there are none).
    bool uniform() const { return uniform_; }
    const std::string& first_text() const { return first_; }

    void add(uint64_t index, std::string_view text) {
        if (count_++ == 0) first_ = std::string(text);
        else if (uniform_ && text != first_) uniform_ = false;
        if (count_ > 1) buffer_ += ',';
        buffer_ += '"';
        char digits[24];
        buffer_.append(digits, std::to_chars(digits, digits + sizeof digits, index).ptr);
        buffer_ += "\":";
        append_json_string(buffer_, text);
        if (buffer_.size() > (size_t(1) << 22)) spill();
    }

    // Writes the entries as the members of an object, without its braces.
    void write_to(out_buffer& out) {
        if (file_) {
            spill();
            std::rewind(file_);
            char chunk[1 << 16];
            while (size_t n = std::fread(chunk, 1, sizeof chunk, file_)) out.append(std::string_view(chunk, n));
            if (std::ferror(file_)) throw std::runtime_error("Failed to write output file");
        } else {
            out.append(buffer_);
        }
    }

private:
    void spill() {
        if (!file_ && !(file_ = std::tmpfile())) throw std::runtime_error("Failed to write output file");
        if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
            throw std::runtime_error("Failed to write output file");
        buffer_.clear();
    }

    std::string buffer_;
    std::FILE* file_ = nullptr;
    size_t count_ = 0;
    bool uniform_ = true;
    std::string first_;
};

// Whether a data token is a JSON number as it stands, and a finite double: an optional
// minus, an integer part without a leading zero, an optional fraction, no exponent, and too
// few digits to pass the range of a double.
bool plain_json_number(std::string_view t) {
    size_t i = t.size() && t[0] == '-' ? 1 : 0;
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    size_t integer = i - start;
    if (integer == 0 || (integer > 1 && t[start] == '0') || integer > 300) return false;
    if (i == t.size()) return true;
    if (t[i] != '.' || ++i == t.size()) return false;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i == t.size();
}

}  // namespace

void write_jsonstat(const dimension_model& model, const cube& c, const table_meaning& meaning, cell_reader& cells,
                    out_buffer& out) {
    header_texts texts(model, c);
    dataset_ids ids;
    auto dimension_ids = std::make_shared<item_list>();
    for (size_t i = 0; i < c.dims.size(); ++i) {
        dimension_ids->push_back(texts.dimension_id(i));
        ids.categories.push_back(unique_keys(texts.category_ids(i)));
    }
    ids.dimensions = unique_keys(dimension_ids);
    write_head(texts, c, meaning, ids, out);

    deferred_entries status, flags, notes;
    bool with_notes = !meaning.flags.empty() || !meaning.notes.empty();
    std::string flag, note, decoded;
    const size_t total = cube_cells(c);
    uint64_t index = 0;
    std::string_view token;
    out.append(",\"value\":[");
    // Room for a number written anew: the shortest form of a double is at most 24 bytes.
    char number[32];
    while (cells.next(token)) {
        if (index) out.append(",");
        if (plain_json_number(token)) {
            out.append(token);
        } else if (double v; parse_number(token, v) && std::isfinite(v)) {
            out.append(std::string_view(number, std::to_chars(number, number + sizeof number, v).ptr - number));
        } else if (token.empty()) {
            out.append("null");
        } else {
            std::string_view symbol = symbol_text(token);
            if (cells.high() && c.decoder) {
                decoded.clear();
                c.decoder->append(symbol, decoded);
                symbol = decoded;
            }
            out.append(symbol == "-" ? "0" : "null");
            status.add(index, symbol);
        }
        if (with_notes && (index == 0 || cells.changed_from() < meaning.note_dims)) {
            table_meaning::join_notes(meaning.flags, cells.position(), flag);
            table_meaning::join_notes(meaning.notes, cells.position(), note);
        }
        if (!flag.empty()) flags.add(index, flag);
        if (!note.empty()) notes.add(index, note);
        ++index;
    }
    // A cube the data does not fill still has a value per cell.
    for (; total != SIZE_MAX && index < total; ++index) out.append(index ? ",null" : "null");
    out.append("]");

    if (status.count() && status.count() == index && status.uniform()) {
        std::string s = ",\"status\":";
        append_json_string(s, status.first_text());
        out.append(s);
    } else if (status.count()) {
        out.append(",\"status\":{");
        status.write_to(out);
        out.append("}");
    }

    std::string s = ",\"extension\":{\"status\":{\"label\":{";
    for (size_t k = 0; k < meaning.symbols.size(); ++k) {
        if (k) s += ',';
        append_json_string(s, meaning.symbols[k].first);
        s += ':';
        append_json_string(s, meaning.symbols[k].second);
    }
    s += "}}";
    if (meaning.unit_dim == SIZE_MAX && !meaning.units.empty() && !meaning.units[0].empty()) {
        // Without a content dimension no category carries the unit: it is the dataset's.
        s += ",\"unit\":";
        append_unit(s, meaning.units[0], unit_decimals(texts, nullptr));
    }
    out.append(s);
    for (auto [name, entries] : {std::pair{"flag", &flags}, std::pair{"cellnote", &notes}}) {
        if (!entries->count()) continue;
        out.append(std::string(",\"") + name + "\":{");
        entries->write_to(out);
        out.append("}");
    }
    s = ",\"px\":";
    texts.append_px(s);
    s += "}}\n";
    out.append(s);
}

void convert_to_jsonstat(byte_source& source, byte_sink& sink, const convert_options& options) {
    line_reader lines(source);
    px_header header;
    open_options opening{options.reading, true, {}};
    opening.reading.utf8 = true;
    std::string_view first_line = open_px(lines, header, opening, options.check_interrupt);
    countable_cells(header.shape);
    out_buffer out(sink);
    cell_reader cells(lines, first_line, header.shape);
    write_jsonstat(header.model, header.shape, header.meaning, cells, out);
    if (options.strict && !out.failed()) cells.require_full_cube();
    out.flush();
}

}  // namespace cubeflat_core
