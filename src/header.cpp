#include "header.hpp"

#include "utils.hpp"

#include <algorithm>
#include <stdexcept>

namespace cubeflat_core {

namespace {

// A pass over this many bytes of a statement counts as one tick of the interrupt check, as a
// list item does, so that a statement of a hundred megabytes, which each step reads whole,
// still stops soon.
constexpr size_t bytes_per_tick = 1024;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr size_t huge_statement = size_t(1) << 20;

// A UTF-16 file begins with its byte-order mark, or else with an ASCII character and a NUL
// byte in one order or the other; a PX file in an ASCII-based encoding begins with neither.
bool looks_like_utf16(std::string_view start) {
    if (start.size() < 2) return false;
    if (start.substr(0, 2) == "\xFF\xFE" || start.substr(0, 2) == "\xFE\xFF") return true;
    return (start[0] == '\0') != (start[1] == '\0');
}

// The parts of `KEYWORD[language]("subkey",...)=value` as spans of one statement's text: the
// one grammar of a statement, which both views of statement_view read.
struct statement_parts {
    std::string_view keyword;   // before the first '[', '(' or '=', untrimmed
    char opener = 0;            // that byte; 0 when the text has none
    std::string_view language;  // between '[' and ']'
    std::string_view subkeys;   // between '(' and the first ')' outside quotes after it
    size_t equals = std::string_view::npos;  // the '=' after those parts, blanks allowed before it
};

statement_parts scan_statement(std::string_view st) {
    statement_parts p;
    size_t at = st.find_first_of("[(=");
    if (at == std::string_view::npos) return p;
    p.keyword = st.substr(0, at);
    p.opener = st[at];
    auto skip_blanks = [&] { at = std::min(st.find_first_not_of(" \t", at), st.size()); };
    if (st[at] == '[') {
        size_t close = st.find(']', at);
        if (close == std::string_view::npos) return p;
        p.language = st.substr(at + 1, close - at - 1);
        at = close + 1;
        skip_blanks();
    }
    if (at < st.size() && st[at] == '(') {
        size_t close = at + 1;
        for (bool quoted = false; close < st.size() && (quoted || st[close] != ')'); ++close)
            if (st[close] == '"') quoted = !quoted;
        if (close == st.size()) return p;
        p.subkeys = st.substr(at + 1, close - at - 1);
        at = close + 1;
        skip_blanks();
    }
    if (at < st.size() && st[at] == '=') p.equals = at;
    return p;
}

// The split view's value: after the '=', without the blanks and the ';' that end it.
std::string_view split_value(std::string_view st, const statement_parts& p) {
    std::string_view value = st.substr(p.equals + 1);
    value = value.substr(0, value.find_last_not_of(" \t") + 1);
    if (!value.empty() && value.back() == ';') value.remove_suffix(1);
    return value;
}

// The split view's statement, with keyword, language and subkeys trimmed; false without an
// '=' in its place.
bool parse_statement(std::string_view st, const statement_parts& p, header_statement& out) {
    if (p.equals == std::string_view::npos) return false;
    out.keyword = std::string(trim_view(p.keyword));
    out.language = std::string(trim_view(p.language));
    for (std::string_view item : split_quoted_list_sv(p.subkeys)) out.subkeys.emplace_back(item);
    out.value = std::string(split_value(st, p));
    return true;
}

// What a statement gives the default language's dimensions, labels, codes and keys.
struct list_effect {
    enum kind { none, stub, heading, values, codes, keys } what = none;
    std::string_view name;  // the dimension of a list or a key, untrimmed
    std::string_view text;  // the names, the list, or the kind of key
};

list_effect::kind list_kind(std::string_view keyword) {
    if (keyword == "VALUES") return list_effect::values;
    if (keyword == "CODES") return list_effect::codes;
    return keyword == "KEYS" ? list_effect::keys : list_effect::none;
}

bool has_items(std::string_view list) {
    bool any = false;
    for_each_quoted_item(list, [&](std::string_view) { any = true; });
    return any;
}

list_effect names_effect(std::string_view keyword, std::string_view names) {
    if ((keyword != "STUB" && keyword != "HEADING") || !has_items(names)) return {};
    return {keyword == "STUB" ? list_effect::stub : list_effect::heading, {}, names};
}

list_effect split_effect(std::string_view st, const statement_parts& p) {
    if (p.equals == std::string_view::npos || !trim_view(p.language).empty()) return {};
    std::string_view keyword = trim_view(p.keyword);
    std::vector<std::string_view> subkeys = split_quoted_list_sv(p.subkeys);
    if (subkeys.empty()) return names_effect(keyword, split_value(st, p));
    if (subkeys.size() != 1) return {};
    return {list_kind(keyword), subkeys[0], split_value(st, p)};
}

// The whole-lines view: STUB and HEADING by the trimmed text before the first '=', their
// names all that follows it; the others only as `KEYWORD("name")=list;` from the first byte
// to the last, the name holding no '"'.
list_effect whole_line_effect(std::string_view st, const statement_parts& p) {
    if (p.opener == '=') return names_effect(trim_view(p.keyword), st.substr(p.keyword.size() + 1));
    std::string_view sub = p.subkeys;
    size_t close = p.keyword.size() + 1 + sub.size();
    if (p.opener != '(' || p.equals != close + 1 || st.back() != ';' || sub.size() < 3 || sub.front() != '"' ||
        sub.back() != '"' || sub.substr(1, sub.size() - 2).find('"') != std::string_view::npos)
        return {};
    return {list_kind(p.keyword), sub.substr(1, sub.size() - 2), st.substr(close + 2, st.size() - close - 3)};
}

bool same_effect(const list_effect& a, const list_effect& b) {
    if (a.what != b.what) return false;
    if (a.what == list_effect::stub || a.what == list_effect::heading)
        return split_quoted_list_sv(a.text) == split_quoted_list_sv(b.text);
    if (a.what == list_effect::keys) return trim_view(a.name) == trim_view(b.name) && trim_view(a.text) == trim_view(b.text);
    // Both views mostly read the one text: no need to compare a long list byte by byte.
    bool same_text = (a.text.data() == b.text.data() && a.text.size() == b.text.size()) || a.text == b.text;
    return trim_view(a.name) == trim_view(b.name) && same_text;
}

std::string first_item(std::string_view list) {
    auto items = split_quoted_list_sv(list);
    return items.empty() ? std::string() : std::string(items[0]);
}

// Cuts `text` after each semicolon outside double quotes; blank pieces are dropped.
std::vector<std::string_view> split_statements(std::string_view text) {
    std::vector<std::string_view> pieces;
    bool quoted = false;
    size_t start = 0;
    auto take = [&](size_t end) {
        std::string_view piece = text.substr(start, end - start);
        if (piece.find_first_not_of(" \t") != std::string_view::npos) pieces.push_back(piece);
        start = end;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        else if (text[i] == ';' && !quoted) take(i + 1);
    }
    take(text.size());
    return pieces;
}

// Fills the model statement by statement, in both views.
class header_builder {
public:
    header_builder(dimension_model& model, interrupt_check check)
        : model_(model), ticker_(check), split_{&model, {}, {}}, whole_{&model.whole_lines, {}, {}} {}

    // Takes a statement of whole lines, from `first` to `last`: one statement of the
    // whole-lines view, and in the split view what it completes of the text the last one
    // left on its line, the statements it holds, and perhaps the start of the next one.
    void add(std::string_view text, uint64_t first, uint64_t last) {
        std::string joined;
        std::string_view split_text = text;
        uint64_t split_first = first;
        if (!carry_.empty()) {
            joined = carry_ + std::string(text);
            split_text = joined;
            split_first = carry_line_;
        }
        std::vector<std::string_view> pieces = split_statements(split_text);
        scanned(split_text.size());
        std::string_view next;  // the start of a statement that goes on to the next lines
        if (pieces.size() >= 2 && pieces.back()[pieces.back().find_last_not_of(" \t")] != ';') {
            next = pieces.back();
            pieces.pop_back();
        }
        bool shared = pieces.size() > 1 || !next.empty() || !carry_.empty();
        std::vector<list_effect> split_effects;
        statement_parts parts;
        for (size_t i = 0; i < pieces.size(); ++i) {
            ticker_.tick();
            uint64_t line = i == 0 ? split_first : first;
            parts = scan_statement(pieces[i]);
            scanned(pieces[i].size());
            header_statement parsed;
            if (!parse_statement(pieces[i], parts, parsed)) {
                model_.faults.push_back({statement_fault::no_equals, line});
                continue;
            }
            list_effect effect = split_effect(pieces[i], parts);
            if (effect.what != list_effect::none) {
                take(effect, split_);
                split_effects.push_back(effect);
            }
            parsed.line = line;
            take_statement(parsed);
            model_.statements.push_back(std::move(parsed));
        }
        std::string_view stated = split_text.substr(0, next.empty() ? split_text.size() : next.data() - split_text.data());
        if (std::count(stated.begin(), stated.end(), '"') % 2)
            model_.faults.push_back({statement_fault::open_quote, split_first});
        scanned(stated.size());
        // A lone statement is scanned once for both views.
        if (shared || pieces.empty() || pieces[0].size() != text.size()) parts = scan_statement(text);
        list_effect whole = whole_line_effect(text, parts);
        if (whole.what != list_effect::none) take(whole, whole_);
        bool agree = whole.what == list_effect::none
                         ? split_effects.empty()
                         : split_effects.size() == 1 && same_effect(split_effects[0], whole);
        if (!agree) model_.faults.push_back({shared ? statement_fault::shared_line : statement_fault::loose_form, split_first});
        carry_ = std::string(next);
        carry_line_ = last;
        shared_text_ = {};
        shared_list_.reset();
    }

    // The split view's statement begun on the last line of the last one, and whether a quote
    // stays open in it.
    std::string_view carried() const { return carry_; }
    bool carried_quotes() const { return std::count(carry_.begin(), carry_.end(), '"') % 2; }

    // Whether a statement of either view is still open.
    bool pending(std::string_view text) const {
        return !carry_.empty() || text.find_first_not_of(" \t") != std::string_view::npos;
    }
    uint64_t pending_line(uint64_t text_line) const { return carry_.empty() ? text_line : carry_line_; }

    // Once the header has ended, with its "DATA=" line or without.
    void finish() {
        place_dimensions(split_);
        place_dimensions(whole_);
    }

    // Counts a pass over `bytes` bytes of a statement.
    void scanned(size_t bytes) { ticker_.advance(bytes / bytes_per_tick); }

private:
    // The names of the STUB and HEADING statements are kept apart until the end: the
    // dimensions are the STUB's, then the HEADING's, whatever order the statements come in.
    struct view_state {
        default_lists* lists;
        std::vector<std::string> stub, heading;
    };

    static void place_dimensions(view_state& view) {
        default_lists& lists = *view.lists;
        for (bool heading : {false, true}) {
            std::vector<std::string>& names = heading ? view.heading : view.stub;
            for (size_t i = 0; i < names.size(); ++i) {
                lists.dimensions.push_back(std::move(names[i]));
                lists.origins.push_back({heading, i});
            }
            names.clear();
        }
    }

    void take(const list_effect& effect, view_state& view) {
        default_lists& lists = *view.lists;
        switch (effect.what) {
        case list_effect::stub:
        case list_effect::heading: {
            std::vector<std::string>& names = effect.what == list_effect::heading ? view.heading : view.stub;
            for_each_quoted_item(effect.text, [&](std::string_view item) {
                ticker_.tick();
                names.emplace_back(item);
            });
            return;
        }
        case list_effect::values: return take_list(lists.values, effect.name, effect.text);
        case list_effect::codes: return take_list(lists.codes, effect.name, effect.text);
        case list_effect::keys: return take_key(lists, effect.name, effect.text);
        default: return;
        }
    }

    // Statements of a language other than the default, and those that name the encoding and
    // the languages. They leave the default conversion's members alone.
    void take_statement(const header_statement& st) {
        if (!st.language.empty()) {
            language_texts& texts = model_.translations[st.language];
            if (st.keyword == "STUB" || st.keyword == "HEADING") {
                auto& names = st.keyword == "STUB" ? texts.stub : texts.heading;
                for (std::string_view item : split_quoted_list_sv(st.value)) {
                    ticker_.tick();
                    names.emplace_back(item);
                }
            } else if ((st.keyword == "VALUES" || st.keyword == "CODES") && st.subkeys.size() == 1) {
                take_list(st.keyword == "VALUES" ? texts.values : texts.codes, st.subkeys[0], st.value);
                // Its text is the statement's copy, which no view of the default lists reads.
                shared_text_ = {};
                shared_list_.reset();
            }
            return;
        }
        auto first = [&](std::string& field) {
            if (field.empty()) field = first_item(st.value);
        };
        if (st.keyword == "CODEPAGE") first(model_.clues.codepage);
        else if (st.keyword == "CHARSET") first(model_.clues.charset);
        else if (st.keyword == "LANGUAGE") first(model_.language);
        else if (st.keyword == "LANGUAGES" && model_.languages.empty())
            for (std::string_view item : split_quoted_list_sv(st.value)) model_.languages.emplace_back(item);
    }

    // The first list statement for a name wins; later ones are not even split. A list that
    // the other view took from the same text is shared.
    void take_list(item_lists& lists, std::string_view name, std::string_view list) {
        auto [entry, created] = lists.try_emplace(std::string(trim_view(name)));
        if (!created) return;
        if (shared_list_ && list.data() == shared_text_.data() && list.size() == shared_text_.size()) {
            entry->second = shared_list_;
            return;
        }
        // Measured first, so that a long list is allocated once and at its size.
        size_t count = 0, bytes = 0;
        for_each_quoted_item(list, [&](std::string_view item) {
            ++count;
            bytes += item.size();
        });
        ticker_.advance(list.size() / bytes_per_tick);
        auto items = std::make_shared<item_list>();
        items->reserve(count, bytes);
        for_each_quoted_item(list, [&](std::string_view item) {
            ticker_.tick();
            items->push_back(item);
        });
        entry->second = items;
        shared_text_ = list;
        shared_list_ = std::move(items);
    }

    static void take_key(default_lists& lists, std::string_view name, std::string_view list) {
        std::string_view kind = trim_view(list);
        if (kind != "VALUES" && kind != "CODES") return;
        std::string dim(trim_view(name));
        if (lists.keyed.insert(dim).second) lists.keys.push_back({std::move(dim), kind == "CODES"});
    }

    dimension_model& model_;
    interrupt_ticker ticker_;
    view_state split_, whole_;
    std::string carry_;  // the split view's statement begun on the last line of the last one
    uint64_t carry_line_ = 0;
    std::string_view shared_text_;  // the list text split last in this statement, and its list
    shared_list shared_list_;
};

// A line completes the pending statement when it holds a semicolon outside double quotes
// (quotes opened on earlier lines of the statement still count), or when its last byte
// other than space and tab is a semicolon, so that a stray quote cannot swallow the header.
bool completes_statement(std::string_view line, bool& in_quotes) {
    for (char c : line) {
        if (c == '"') in_quotes = !in_quotes;
        else if (c == ';' && !in_quotes) return true;
    }
    size_t last = line.find_last_not_of(" \t");
    return last != std::string_view::npos && line[last] == ';';
}

// Whether `line` begins as a statement does: a keyword, then '=', '[' or '('.
bool begins_statement(std::string_view line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos || line[at] < 'A' || line[at] > 'Z') return false;
    at = line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.", at);
    at = line.find_first_not_of(" \t", at);
    return at != std::string_view::npos && (line[at] == '=' || line[at] == '[' || line[at] == '(');
}

// A pending statement that a line beginning as a statement goes on: its text so far, outside
// quotes, ends where a statement may end (after a string, a word or a number, not after '='
// or ','), so that a ';' is surely missing there.
bool lacks_semicolon(std::string_view pending, bool in_quotes, std::string_view line) {
    if (in_quotes || !begins_statement(line)) return false;
    size_t last = pending.find_last_not_of(" \t");
    return last != std::string_view::npos && pending[last] != '=' && pending[last] != ',';
}

}  // namespace

std::vector<std::string> dimension_model::language_list() const {
    std::vector<std::string> list;
    if (!language.empty() && std::find(languages.begin(), languages.end(), language) == languages.end())
        list.push_back(language);
    list.insert(list.end(), languages.begin(), languages.end());
    return list;
}

std::string dimension_model::default_language() const {
    if (!language.empty() || languages.empty()) return language;
    return languages.front();
}

const header_statement* dimension_model::find(std::string_view keyword, std::string_view lang) const {
    for (const header_statement& st : statements)
        if (st.keyword == keyword && st.language == lang) return &st;
    return nullptr;
}

std::string unquote_text(std::string_view value) {
    if (value.find('"') == std::string_view::npos) return std::string(trim_view(value));
    std::string text;
    bool quoted = false;
    for (char c : value) {
        if (c == '"') quoted = !quoted;
        else if (quoted) text += c;
    }
    return text;
}

std::string_view read_header(line_reader& lines, dimension_model& model, interrupt_check check) {
    header_builder builder(model, check);
    std::string statement;
    size_t line_at = 0;  // where the current line starts in `statement`
    uint64_t statement_line = 0;
    uint64_t text_line = 0;  // the last line that added more than blanks to `statement`
    bool in_quotes = false;
    bool at_line_start = true;
    bool first = true;
    bool nul_byte = false;  // a text file holds none
    std::string_view part;
    // Lines come in pieces, so that a long statement line is held once, in `statement`, and a
    // data section on the "DATA=" line is never held whole.
    while (lines.next_piece(part)) {
        if (at_line_start) {
            if (first && looks_like_utf16(part))
                throw std::runtime_error(utf16_refusal);
            // A byte-order mark would hide the first statement's keyword.
            if (first && part.substr(0, 3) == byte_order_mark) {
                model.clues.byte_order_mark = true;
                part.remove_prefix(3);
            }
            first = false;
            if (part.substr(0, 5) == "DATA=") {
                model.data_line = lines.line_number();
                if (builder.pending(statement))
                    model.faults.push_back({statement_fault::unterminated, builder.pending_line(statement_line)});
                builder.finish();
                part.remove_prefix(5);
                // The data reader goes on in parts cut only after blanks.
                lines.keep_whole_tokens(part);
                return part;
            }
            line_at = statement.size();
            bool blank = statement.find_first_not_of(" \t") == std::string::npos;
            if (blank) statement_line = lines.line_number();
            // The split view's pending text: what the last statement left on its line, then
            // the lines since.
            std::string_view pending = blank ? builder.carried() : std::string_view(statement);
            if (lacks_semicolon(pending, in_quotes != builder.carried_quotes(), part)) {
                statement_fault fault{statement_fault::no_semicolon, text_line};
                auto later = [](const statement_fault& a, const statement_fault& b) { return a.line < b.line; };
                model.faults.insert(std::upper_bound(model.faults.begin(), model.faults.end(), fault, later), fault);
            }
        }
        statement.append(part);
        at_line_start = lines.line_ended();
        if (!at_line_start) continue;
        // Whole lines, since a piece may end inside a character.
        std::string_view line = std::string_view(statement).substr(line_at);
        if (line.find_first_not_of(" \t") != std::string_view::npos) text_line = lines.line_number();
        nul_byte = nul_byte || line.find('\0') != std::string_view::npos;
        if (has_high_bytes(line)) {
            model.clues.non_ascii = true;
            if (model.clues.valid_utf8) model.clues.valid_utf8 = is_valid_utf8(line);
        }
        builder.scanned(line.size());
        bool completes = completes_statement(line, in_quotes);
        builder.scanned(line.size());
        if (completes) {
            builder.add(statement, statement_line, lines.line_number());
            statement.clear();
            // A huge statement's buffer would stay for the rest of the conversion.
            if (statement.capacity() > huge_statement) std::string().swap(statement);
            in_quotes = false;
        }
    }
    builder.finish();
    throw missing_data_error(first ? missing_data_error::cause::empty
                             : nul_byte ? missing_data_error::cause::not_text
                                        : missing_data_error::cause::no_data_line);
}

std::string missing_data_error::explained() const {
    switch (why_) {
    case cause::empty: return "the file is empty";
    case cause::not_text: return "the file is not text: it holds NUL bytes";
    case cause::no_data_line: break;
    }
    return what();
}

namespace {

const shared_list* find_list(const item_lists& lists, const std::string& name) {
    auto found = lists.find(name);
    return found == lists.end() ? nullptr : &found->second;
}

cube_dimension default_dimension(const default_lists& model, const std::string& dim) {
    cube_dimension d;
    d.name = std::string(trim_view(dim));
    const shared_list* values = find_list(model.values, d.name);
    d.labels = values ? *values : std::make_shared<const item_list>(item_list{d.name});
    const shared_list* codes = find_list(model.codes, d.name);
    if (codes) d.codes = *codes;
    else d.codes_are_labels = true;
    return d;
}

// Dimension `i` in the language of `texts`, each statement falling back to the default
// language's one for the same dimension. Labels in a number that does not fit the data
// (`base` has the default's) fall back too, so the cube keeps its shape in every language,
// and so do codes in a number other than the default's.
cube_dimension translated_dimension(const dimension_model& model, const language_texts& texts, size_t i,
                                    const cube_dimension& base) {
    const dimension_origin& origin = model.origins[i];
    const auto& names = origin.heading ? texts.heading : texts.stub;
    cube_dimension d;
    d.name = origin.index < names.size() ? std::string(trim_view(names[origin.index])) : base.name;
    const shared_list* labels = find_list(texts.values, d.name);
    if (labels) d.labels = *labels;
    if (!labels || d.positions() != base.positions()) {
        const shared_list* own = find_list(model.values, base.name);
        d.labels = own ? *own : std::make_shared<const item_list>(item_list{d.name});
    }
    const shared_list* codes = find_list(texts.codes, d.name);
    if (!codes || (*codes)->size() != base.code_list()->size()) codes = find_list(model.codes, base.name);
    if (codes) d.codes = *codes;
    else d.codes_are_labels = true;
    return d;
}

// A list in ASCII reads the same in every encoding and stays shared; any other is decoded
// into a list of the cube's own, the model's staying as read.
shared_list decoded_list(const text_decoder& decoder, const shared_list& list, interrupt_ticker& ticker) {
    if (!has_high_bytes(list->joined())) return list;
    auto decoded = std::make_shared<item_list>();
    std::string item;
    for (std::string_view raw : *list) {
        ticker.tick();
        item.clear();
        decoder.append(raw, item);
        decoded->push_back(item);
    }
    return decoded;
}

void decode_dimension(const text_decoder& decoder, cube_dimension& d, interrupt_ticker& ticker) {
    d.name = decoder.decode(d.name);
    d.labels = decoded_list(decoder, d.labels, ticker);
    if (!d.codes_are_labels) d.codes = decoded_list(decoder, d.codes, ticker);
}

std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

}  // namespace

cube resolve_cube(const dimension_model& model, statement_view view) {
    const default_lists& lists = model.lists(view);
    cube result;
    for (const std::string& dim : lists.dimensions) result.dims.push_back(default_dimension(lists, dim));
    std::unordered_map<std::string_view, size_t> first_dim;
    for (size_t d = result.dims.size(); d-- > 0;) first_dim[result.dims[d].name] = d;
    for (const key_statement& key : lists.keys)
        if (auto found = first_dim.find(key.name); found != first_dim.end()) {
            const cube_dimension& dim = result.dims[found->second];
            result.keys.push_back({found->second, key.by_codes, key.by_codes ? dim.code_list() : dim.labels});
        }
    result.language = model.default_language();
    return result;
}

cube resolve_cube(const dimension_model& model, const reading_options& options, interrupt_check check) {
    interrupt_ticker ticker(check);
    bool as_bytes = !options.utf8 && options.encoding.empty();
    bool default_language = options.language.empty() || options.language == model.default_language();
    cube result = resolve_cube(model, as_bytes && default_language ? options.view : statement_view::split);
    std::vector<std::string> languages = model.language_list();
    if (!default_language) {
        if (std::find(languages.begin(), languages.end(), options.language) == languages.end())
            throw option_error("no language \"" + options.language + "\" (languages: " +
                               (languages.empty() ? "none" : join(languages)) + ")");
        auto texts = model.translations.find(options.language);
        static const language_texts none;
        const language_texts& chosen = texts == model.translations.end() ? none : texts->second;
        for (size_t i = 0; i < result.dims.size(); ++i) {
            ticker.tick();
            result.dims[i] = translated_dimension(model, chosen, i, result.dims[i]);
        }
        result.language = options.language;
    }
    // The bytes pass as read unless asked otherwise; a chosen encoding is checked all the same.
    if (as_bytes) return result;
    result.encoding = detect_encoding(model.clues, options.encoding);
    auto decoder = std::make_shared<const text_decoder>(options.encoding.empty() ? result.encoding.name
                                                                                 : options.encoding);
    if (!options.utf8) return result;
    for (cube_dimension& d : result.dims) decode_dimension(*decoder, d, ticker);
    result.decoder = std::move(decoder);
    return result;
}

}  // namespace cubeflat_core
