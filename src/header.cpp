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

// Recognises exactly the statements that match `KEYWORD\("([^"]+)"\)=(.*);` as a whole,
// yielding the two sub-matches, without a regex engine's limits on length.
bool match_list_statement(std::string_view st, std::string_view keyword, std::string_view& name,
                          std::string_view& list) {
    if (st.substr(0, keyword.size()) != keyword || st.substr(keyword.size(), 2) != "(\"") return false;
    size_t name_start = keyword.size() + 2;
    size_t close = st.find('"', name_start);
    if (close == std::string_view::npos || close == name_start) return false;
    if (st.size() < close + 4 || st.compare(close, 3, "\")=") != 0 || st.back() != ';') return false;
    name = st.substr(name_start, close - name_start);
    list = st.substr(close + 3, st.size() - close - 4);
    return true;
}

// The first list statement for a name wins; later ones are not even split.
void take_list(item_lists& lists, std::string_view name, std::string_view list, interrupt_ticker& ticker) {
    auto [entry, created] = lists.try_emplace(std::string(trim_view(name)));
    if (!created) return;
    // Measured first, so that a long list is allocated once and at its size.
    size_t count = 0, bytes = 0;
    for_each_quoted_item(list, [&](std::string_view item) {
        ++count;
        bytes += item.size();
    });
    ticker.advance(list.size() / bytes_per_tick);
    auto items = std::make_shared<item_list>();
    items->reserve(count, bytes);
    for_each_quoted_item(list, [&](std::string_view item) {
        ticker.tick();
        items->push_back(item);
    });
    entry->second = std::move(items);
}

void take_key(dimension_model& model, std::string_view name, std::string_view list) {
    std::string_view kind = trim_view(list);
    if (kind != "VALUES" && kind != "CODES") return;
    std::string dim(trim_view(name));
    if (model.keyed.insert(dim).second) model.keys.push_back({std::move(dim), kind == "CODES"});
}

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr size_t huge_statement = size_t(1) << 20;

// A UTF-16 file begins with its byte-order mark, or else with an ASCII character and a NUL
// byte in one order or the other; a PX file in an ASCII-based encoding begins with neither.
bool looks_like_utf16(std::string_view start) {
    if (start.size() < 2) return false;
    if (start.substr(0, 2) == "\xFF\xFE" || start.substr(0, 2) == "\xFE\xFF") return true;
    return (start[0] == '\0') != (start[1] == '\0');
}

// Splits `KEYWORD[language]("subkey",...)=value;` into its parts; false without an equals
// sign in its place. Blanks may surround the brackets and parentheses.
bool parse_statement(std::string_view st, header_statement& out) {
    size_t at = st.find_first_of("[(=");
    if (at == std::string_view::npos) return false;
    out.keyword = std::string(trim_view(st.substr(0, at)));
    auto skip_blanks = [&] { at = std::min(st.find_first_not_of(" \t", at), st.size()); };
    if (st[at] == '[') {
        size_t close = st.find(']', at);
        if (close == std::string_view::npos) return false;
        out.language = std::string(trim_view(st.substr(at + 1, close - at - 1)));
        at = close + 1;
        skip_blanks();
    }
    if (at < st.size() && st[at] == '(') {
        size_t close = at + 1;
        for (bool quoted = false; close < st.size() && (quoted || st[close] != ')'); ++close)
            if (st[close] == '"') quoted = !quoted;
        if (close == st.size()) return false;
        for (std::string_view item : split_quoted_list_sv(st.substr(at + 1, close - at - 1)))
            out.subkeys.emplace_back(item);
        at = close + 1;
        skip_blanks();
    }
    if (at >= st.size() || st[at] != '=') return false;
    std::string_view value = st.substr(at + 1);
    value = value.substr(0, value.find_last_not_of(" \t") + 1);
    if (!value.empty() && value.back() == ';') value.remove_suffix(1);
    out.value = std::string(value);
    return true;
}

std::string first_item(std::string_view list) {
    auto items = split_quoted_list_sv(list);
    return items.empty() ? std::string() : std::string(items[0]);
}

// Statements of a language other than the default, and those that name the encoding and
// the languages. They leave the default conversion's members alone.
void take_statement(const header_statement& st, dimension_model& model, interrupt_ticker& ticker) {
    if (!st.language.empty()) {
        language_texts& texts = model.translations[st.language];
        if (st.keyword == "STUB" || st.keyword == "HEADING") {
            auto& names = st.keyword == "STUB" ? texts.stub : texts.heading;
            for (std::string_view item : split_quoted_list_sv(st.value)) {
                ticker.tick();
                names.emplace_back(item);
            }
        } else if ((st.keyword == "VALUES" || st.keyword == "CODES") && st.subkeys.size() == 1) {
            take_list(st.keyword == "VALUES" ? texts.values : texts.codes, st.subkeys[0], st.value, ticker);
        }
        return;
    }
    auto first = [&](std::string& field) {
        if (field.empty()) field = first_item(st.value);
    };
    if (st.keyword == "CODEPAGE") first(model.clues.codepage);
    else if (st.keyword == "CHARSET") first(model.clues.charset);
    else if (st.keyword == "LANGUAGE") first(model.language);
    else if (st.keyword == "LANGUAGES" && model.languages.empty())
        for (std::string_view item : split_quoted_list_sv(st.value)) model.languages.emplace_back(item);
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

// Where another statement begins on the last line of a completed one and goes on to the
// next lines: the text after the last semicolon outside quotes, when it is not blank and the
// line does not end in a semicolon. npos otherwise.
size_t continuing_statement(std::string_view text) {
    std::vector<std::string_view> pieces = split_statements(text);
    if (pieces.size() < 2) return std::string_view::npos;
    std::string_view last = pieces.back();
    if (last[last.find_last_not_of(" \t")] == ';') return std::string_view::npos;
    return last.data() - text.data();
}

// Fills the model statement by statement.
class header_builder {
public:
    header_builder(dimension_model& model, interrupt_check check) : model_(model), ticker_(check) {}

    // Statements that share a line are parsed one by one; the default conversion's reading
    // still sees them together, as it always did.
    void add(std::string_view text, uint64_t line) {
        std::vector<std::string_view> statements = split_statements(text);
        scanned(text.size());
        for (std::string_view st : statements) {
            ticker_.tick();
            header_statement parsed;
            bool parsed_well = parse_statement(st, parsed);
            scanned(st.size());
            if (parsed_well) {
                parsed.line = line;
                take_statement(parsed, model_, ticker_);
                model_.statements.push_back(std::move(parsed));
            } else {
                model_.faults.push_back({statement_fault::no_equals, line});
            }
        }
        if (std::count(text.begin(), text.end(), '"') % 2) model_.faults.push_back({statement_fault::open_quote, line});
        scanned(text.size());
        take_default(text);
    }

    // Counts a pass over `bytes` bytes of a statement.
    void scanned(size_t bytes) { ticker_.advance(bytes / bytes_per_tick); }

private:
    // The statements of the default conversion, recognised exactly as they always were.
    void take_default(std::string_view st) {
        size_t eq = st.find('=');
        if (eq == std::string_view::npos) return;
        std::string_view key = trim_view(st.substr(0, eq));
        if (key == "STUB" || key == "HEADING") {
            bool heading = key == "HEADING";
            size_t& count = heading ? heading_count_ : stub_count_;
            for_each_quoted_item(st.substr(eq + 1), [&](std::string_view item) {
                ticker_.tick();
                model_.dimensions.emplace_back(item);
                model_.origins.push_back({heading, count++});
            });
        }
        std::string_view name, list;
        if (match_list_statement(st, "VALUES", name, list))
            take_list(model_.values, name, list, ticker_);
        else if (match_list_statement(st, "CODES", name, list))
            take_list(model_.codes, name, list, ticker_);
        else if (match_list_statement(st, "KEYS", name, list))
            take_key(model_, name, list);
    }

    dimension_model& model_;
    interrupt_ticker ticker_;
    size_t stub_count_ = 0;
    size_t heading_count_ = 0;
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
                if (statement.find_first_not_of(" \t") != std::string::npos)
                    model.faults.push_back({statement_fault::unterminated, statement_line});
                part.remove_prefix(5);
                // The data reader goes on in parts cut only after blanks.
                lines.keep_whole_tokens(part);
                return part;
            }
            line_at = statement.size();
            if (statement.find_first_not_of(" \t") == std::string::npos) {
                statement_line = lines.line_number();
            } else if (lacks_semicolon(statement, in_quotes, part)) {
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
        if (has_high_bytes(line)) {
            model.clues.non_ascii = true;
            if (model.clues.valid_utf8) model.clues.valid_utf8 = is_valid_utf8(line);
        }
        builder.scanned(line.size());
        bool completes = completes_statement(line, in_quotes);
        builder.scanned(line.size());
        if (completes) {
            size_t next = continuing_statement(statement);
            builder.scanned(statement.size());
            builder.add(std::string_view(statement).substr(0, next), statement_line);
            statement.erase(0, next == std::string::npos ? statement.size() : next);
            // A huge statement's buffer would stay for the rest of the conversion.
            if (statement.empty() && statement.capacity() > huge_statement) std::string().swap(statement);
            in_quotes = std::count(statement.begin(), statement.end(), '"') % 2;
            statement_line = lines.line_number();
        }
    }
    throw std::runtime_error("DATA= section not found in PX file");
}

namespace {

const shared_list* find_list(const item_lists& lists, const std::string& name) {
    auto found = lists.find(name);
    return found == lists.end() ? nullptr : &found->second;
}

cube_dimension default_dimension(const dimension_model& model, const std::string& dim) {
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

cube resolve_cube(const dimension_model& model) {
    cube result;
    for (const std::string& dim : model.dimensions) result.dims.push_back(default_dimension(model, dim));
    std::unordered_map<std::string_view, size_t> first_dim;
    for (size_t d = result.dims.size(); d-- > 0;) first_dim[result.dims[d].name] = d;
    for (const key_statement& key : model.keys)
        if (auto found = first_dim.find(key.name); found != first_dim.end()) {
            const cube_dimension& dim = result.dims[found->second];
            result.keys.push_back({found->second, key.by_codes, key.by_codes ? dim.code_list() : dim.labels});
        }
    result.language = model.default_language();
    return result;
}

cube resolve_cube(const dimension_model& model, const reading_options& options, interrupt_check check) {
    interrupt_ticker ticker(check);
    cube result = resolve_cube(model);
    std::vector<std::string> languages = model.language_list();
    if (!options.language.empty() && options.language != result.language) {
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
    if (!options.utf8 && options.encoding.empty()) return result;
    result.encoding = detect_encoding(model.clues, options.encoding);
    auto decoder = std::make_shared<const text_decoder>(options.encoding.empty() ? result.encoding.name
                                                                                 : options.encoding);
    if (!options.utf8) return result;
    for (cube_dimension& d : result.dims) decode_dimension(*decoder, d, ticker);
    result.decoder = std::move(decoder);
    return result;
}

}  // namespace cubeflat_core
