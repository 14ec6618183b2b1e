/*
 * Turns a parsed header model into what one language sees of it. The language's own statements
 * pass unchanged; the default language's are translated by position, then dropped where the
 * language has its own of the same group. Grouping and translating compare undecoded text, and
 * decoding comes last, as the result is filled. For the writer, a cube's labels and codes are also
 * packed as domains, and the whole process is repeated for each further language of the model.
 */
#include "px_metadata.hpp"

#include "utils.hpp"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace cubeflat_core {

namespace {

// Keywords whose value is a list even when it holds one item.
bool list_keyword(std::string_view keyword) {
    for (std::string_view k : {"STUB", "HEADING", "VALUES", "CODES", "LANGUAGES"})
        if (keyword == k) return true;
    return false;
}

bool one_of(std::string_view keyword, std::initializer_list<std::string_view> keywords) {
    for (std::string_view k : keywords)
        if (keyword == k) return true;
    return false;
}

// One subkey per dimension: a value text, a code, or "*".
bool cell_keyword(std::string_view keyword) {
    return one_of(keyword, {"CELLNOTE", "CELLNOTEX", "DATANOTECELL", "ATTRIBUTES"});
}

// What a reader takes from one language or the other as a whole: the notes of a dimension
// by keyword and dimension, the cell notes by keyword (CELLNOTE and CELLNOTEX together);
// every other statement by its key.
std::string fallback_group(std::string_view keyword, const std::vector<std::string>& subkeys) {
    std::string group(keyword == "CELLNOTEX" ? "CELLNOTE" : keyword);
    if (keyword == "CELLNOTE" || keyword == "CELLNOTEX" || keyword == "DATANOTECELL") return group;
    // One own VALUENOTE on a dimension displaces the default language's VALUENOTEs on all its
    // values, since the group stops at the first subkey. A note without subkeys has the bare
    // keyword as its group, apart from those of dimensions.
    bool by_dimension = one_of(keyword, {"NOTE", "NOTEX", "VALUENOTE", "VALUENOTEX", "MAP", "ELIMINATION", "VARIABLE-TYPE"});
    // The zero byte keeps the subkeys "ab","c" distinct from "a","bc".
    for (size_t i = 0; i < subkeys.size() && (i == 0 || !by_dimension); ++i) group.append(1, '\0').append(subkeys[i]);
    return group;
}

// The default language's names, value texts and codes turned into another language's, by
// position; texts it does not know stay as they are. Works on undecoded bytes.
class translator {
public:
    // Each dimension has two slots in positions_: 2 * d for its labels and 2 * d + 1 for its
    // codes.
    translator(const dimension_model& model, const cube& base, const cube& other)
        : base_(base), other_(other), positions_(2 * base.dims.size()) {
        // Runs backwards so that the first of two dimensions with the same name stays in the map.
        for (size_t i = base.dims.size(); i-- > 0;) dims_[base.dims[i].name] = i;
        // Needs dims_ filled. content_ stays npos when the statement is absent or names no known
        // dimension.
        if (const header_statement* st = model.find("CONTVARIABLE")) content_ = dimension(unquote_text(st->value));
    }

    std::vector<std::string> subkeys(std::string_view keyword, const std::vector<std::string>& keys) const {
        std::vector<std::string> out = keys;
        // Here subkey i belongs to dimension i. With any other number of subkeys, the general
        // rules below apply.
        if (cell_keyword(keyword) && keys.size() == base_.dims.size()) {
            bool by_codes = keyword == "DATANOTECELL" || keyword == "ATTRIBUTES";
            for (size_t i = 0; i < keys.size(); ++i)
                if (keys[i] != "*") out[i] = item(i, keys[i], by_codes);
            return out;
        }
        if (keys.empty()) return out;
        size_t d = dimension(keys[0]);
        if (d != npos) {
            // A dimension's name takes precedence over a value of the same text. A second subkey
            // is a value text of that dimension; with three or more, only the name is translated.
            out[0] = other_.dims[d].name;
            if (keys.size() == 2) out[1] = item(d, keys[1], false);
        } else if (keys.size() == 1 && content_ != npos) {
            out[0] = item(content_, keys[0], false);
        }
        return out;
    }

    // CONTVARIABLE names a dimension, ELIMINATION one of its values.
    std::string value(std::string_view keyword, const std::vector<std::string>& keys, const std::string& text) const {
        if (keyword == "CONTVARIABLE") {
            size_t d = dimension(text);
            return d == npos ? text : other_.dims[d].name;
        }
        // YES and NO are flags here, so they stay even if a value has that text.
        if (keyword == "ELIMINATION" && keys.size() == 1 && text != "YES" && text != "NO") {
            size_t d = dimension(keys[0]);
            return d == npos ? text : item(d, text, false);
        }
        return text;
    }

private:
    static constexpr size_t npos = SIZE_MAX;

    size_t dimension(std::string_view name) const {
        auto found = dims_.find(name);
        return found == dims_.end() ? npos : found->second;
    }

    // The index is built on first use, from the last position down, so a repeated text resolves to
    // its first position. This fills a mutable member without a lock: one translator serves one
    // thread at a time.
    std::string item(size_t d, std::string_view text, bool codes) const {
        const item_list& list = codes ? *base_.dims[d].code_list() : *base_.dims[d].labels;
        auto& index = positions_[2 * d + codes];
        if (index.empty())
            for (size_t p = list.size(); p-- > 0;) index[list[p]] = p;
        auto found = index.find(text);
        if (found == index.end()) return std::string(text);
        return std::string(codes ? other_.dims[d].code(found->second) : other_.dims[d].label(found->second));
    }

    const cube& base_;
    const cube& other_;
    std::unordered_map<std::string_view, size_t> dims_;
    size_t content_ = npos;
    mutable std::vector<std::unordered_map<std::string_view, size_t>> positions_;
};

// A statement's value as items: a list when it is one, else its quoted pieces joined.
std::vector<std::string> raw_items(const header_statement& st, bool& list) {
    std::vector<std::string_view> items = split_quoted_list_sv(st.value);
    list = items.size() >= 2 || list_keyword(st.keyword);
    if (list) return {items.begin(), items.end()};
    return {unquote_text(st.value)};
}

}  // namespace

void for_each_statement_in(const dimension_model& model, const cube& c, bool with_lists,
                           const std::function<void(const header_statement&, px_statement&)>& take) {
    std::string base_language = model.default_language();
    bool other = c.language != base_language;
    auto decode = [&](std::string_view raw) { return c.decoder ? c.decoder->decode(raw) : std::string(raw); };
    // A statement without a language belongs to the default one, so it is own only when that is
    // the language being read.
    auto own = [&](const header_statement& st) {
        return st.language == c.language || (!other && st.language.empty());
    };
    std::unique_ptr<translator> translate;
    cube base, raw;
    std::unordered_set<std::string> own_groups;
    if (other) {
        // Both cubes keep the file's bytes, because the subkeys looked up in them are not decoded
        // yet.
        base = resolve_cube(model);
        raw = resolve_cube(model, reading_options{c.language, {}, false});
        translate = std::make_unique<translator>(model, base, raw);
        // Collected before the main loop, since an own statement may come later in the file than
        // the default one it replaces.
        for (const header_statement& st : model.statements)
            if (own(st)) own_groups.insert(fallback_group(st.keyword, st.subkeys));
    }
    for (const header_statement& st : model.statements) {
        if (!with_lists && (st.keyword == "VALUES" || st.keyword == "CODES")) continue;
        bool fallback = other && st.language.empty();
        if (!own(st) && !fallback) continue;
        std::vector<std::string> subkeys = fallback ? translate->subkeys(st.keyword, st.subkeys) : st.subkeys;
        // Compared after translation, because the own groups hold the own language's names:
        // NOTE("sex") must first become NOTE("kön") to meet an own NOTE on "kön".
        if (fallback && own_groups.count(fallback_group(st.keyword, subkeys))) continue;
        px_statement item;
        item.key = decode(st.keyword);
        // Subkeys a and b build up as ("a, then ","b, and the next line closes them, giving
        // KEYWORD("a","b").
        for (size_t i = 0; i < subkeys.size(); ++i) item.key += (i ? "\",\"" : "(\"") + decode(subkeys[i]);
        if (!subkeys.empty()) item.key += "\")";
        for (std::string& text : raw_items(st, item.list))
            item.items.push_back(decode(fallback ? translate->value(st.keyword, st.subkeys, text) : text));
        take(st, item);
    }
}

std::vector<px_statement> statements_in(const dimension_model& model, const cube& c, bool with_lists) {
    std::vector<px_statement> out;
    for_each_statement_in(model, c, with_lists, [&](const header_statement&, px_statement& st) { out.push_back(std::move(st)); });
    return out;
}

// A list of `n` items: `list`'s, cut or padded with empty items.
shared_list fitted(const shared_list& list, size_t n) {
    // A list that already fits is shared, not rebuilt. Otherwise two labels for three positions
    // gain an empty third, and surplus ones are dropped.
    if (list->size() == n) return list;
    auto out = std::make_shared<item_list>();
    for (size_t p = 0; p < n; ++p) out->push_back(p < list->size() ? (*list)[p] : std::string_view());
    return out;
}

std::vector<px_domain> domains_of(const cube& c) {
    std::vector<px_domain> domains;
    for (const cube_dimension& d : c.dims) {
        shared_list labels = fitted(d.labels, d.positions());
        // Null codes mean that the dimension has none besides its labels.
        domains.push_back({d.name, labels, d.codes_are_labels ? nullptr : fitted(d.codes, d.positions())});
    }
    return domains;
}

std::vector<px_translation> translations_of(const dimension_model& model, const cube& c, reading_options reading,
                                            interrupt_check check) {
    std::vector<px_translation> out;
    // Set whatever the caller passed, so that names and texts come out in UTF-8 like those of `c`.
    reading.utf8 = true;
    for (const std::string& language : model.language_list()) {
        if (language == c.language) continue;
        reading.language = language;
        cube other = resolve_cube(model, reading, check);
        // VALUES and CODES are left out because the domains beside them already carry those lists.
        out.push_back({language, domains_of(other), statements_in(model, other, false)});
    }
    return out;
}

}  // namespace cubeflat_core
