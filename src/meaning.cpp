#include "meaning.hpp"

#include "utils.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <unordered_set>

namespace cubeflat_core {

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int32_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The Monday of ISO week 1: the week that holds January 4.
int32_t first_iso_monday(int year) {
    int32_t jan4 = days_from_civil(year, 1, 4);
    int weekday = ((jan4 + 3) % 7 + 7) % 7;  // 0 for Monday; 1970-01-01 was a Thursday
    return jan4 - weekday;
}

int iso_weeks(int year) { return (first_iso_monday(year + 1) - first_iso_monday(year)) / 7; }

int parts_per_year(char frequency, int year) {
    switch (frequency) {
        case 'H': return 2;
        case 'Q': return 4;
        case 'M': return 12;
        case 'W': return iso_weeks(year);
        default: return 0;
    }
}

// no_date beyond the years 1 to 9999, which dates of Python and most tables cannot hold.
int32_t first_day(const period& p) {
    if (p.year < 1 || p.year > 9999) return no_date;
    switch (p.frequency) {
        case 'H': return days_from_civil(p.year, p.part == 1 ? 1 : 7, 1);
        case 'Q': return days_from_civil(p.year, 3 * p.part - 2, 1);
        case 'M': return days_from_civil(p.year, p.part, 1);
        case 'W': return first_iso_monday(p.year) + 7 * (p.part - 1);
        default: return days_from_civil(p.year, 1, 1);
    }
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int number(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

// K is the Nordic letter for a quarter, U the Norwegian one for a week (uke).
char frequency_letter(char c) {
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (c == 'K') return 'Q';
    if (c == 'U') return 'W';
    return c == 'A' || c == 'H' || c == 'Q' || c == 'M' || c == 'W' ? c : 0;
}

// ---- Statements of the header ----

// What a statement's language is written as for the cube's language: none for the default.
std::string statement_language(const dimension_model& model, const cube& c) {
    return c.language == model.default_language() ? std::string() : c.language;
}

// The name of dimension `i` as statements of `language` give it, undecoded; empty when that
// language does not name it.
std::string_view name_in(const dimension_model& model, const std::string& language, size_t i) {
    if (language.empty()) return trim_view(model.dimensions[i]);
    auto texts = model.translations.find(language);
    if (texts == model.translations.end()) return {};
    const dimension_origin& origin = model.origins[i];
    const auto& names = origin.heading ? texts->second.heading : texts->second.stub;
    return origin.index < names.size() ? trim_view(names[origin.index]) : std::string_view();
}

// The statement of `keyword` about dimension `i`, preferring the cube's language, then the
// default language, then any other; null when there is none.
const header_statement* dimension_statement(const dimension_model& model, const std::string& language,
                                            std::string_view keyword, size_t i) {
    const header_statement* found[3] = {nullptr, nullptr, nullptr};
    for (const header_statement& st : model.statements) {
        if (st.keyword != keyword || st.subkeys.size() != 1) continue;
        int rank = st.language == language ? 0 : st.language.empty() ? 1 : 2;
        if (!found[rank] && st.subkeys[0] == name_in(model, st.language, i)) found[rank] = &st;
    }
    for (const header_statement* st : found)
        if (st) return st;
    return nullptr;
}

// The statement of `keyword` with exactly `subkeys`, in the cube's language, else in the
// default language; null when there is none.
const header_statement* plain_statement(const dimension_model& model, const std::string& language,
                                        std::string_view keyword, const std::vector<std::string>& subkeys = {}) {
    const header_statement* fallback = nullptr;
    for (const header_statement& st : model.statements) {
        if (st.keyword != keyword || st.subkeys != subkeys) continue;
        if (st.language == language) return &st;
        if (st.language.empty() && !fallback) fallback = &st;
    }
    return fallback;
}

// A statement's text, without the blanks that pad it, decoded as the cube is.
std::string text_of(const header_statement& st, const cube& c) {
    std::string text = unquote_text(st.value);
    size_t start = text.find_first_not_of(' ');
    text = start == std::string::npos ? std::string() : text.substr(start, text.find_last_not_of(' ') + 1 - start);
    return c.decoder ? c.decoder->decode(text) : text;
}

bool is_time_type(const header_statement* st) {
    if (!st) return false;
    std::string type = unquote_text(st->value);
    for (char& ch : type) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    return type == "t" || type == "time";
}

// The frequency all readable periods share, or 0.
char shared_frequency(const std::vector<std::string_view>& periods, char hint) {
    char shared = 0;
    for (std::string_view text : periods) {
        char read_as;
        if (period_start(text, hint, read_as) == no_date) continue;
        if (shared && shared != read_as) return 0;
        shared = read_as;
    }
    return shared;
}

// The periods of a TIMEVAL value read as days, and their `frequency`: TLIST's, else the one
// the listed periods share. Empty, with frequency 0, when the statement cannot be read.
// `limit` bounds the expansion of a range.
std::vector<int32_t> timeval_days(std::string_view value, size_t limit, char& frequency) {
    timeval_list t = read_timeval(value);
    frequency = 0;
    if (!t.tlist) return {};
    std::vector<int32_t> days;
    if (t.range) {
        period from, to;
        if (t.periods.size() != 2 || !read_period(t.periods[0], t.letter, from) ||
            !read_period(t.periods[1], t.letter, to) || from.frequency != to.frequency)
            return {};
        for (period p = from; days.size() <= limit; p = next_period(p)) {
            days.push_back(first_day(p));
            if (p.same_as(to)) break;
        }
        frequency = t.letter;
        return days;
    }
    for (std::string_view item : t.periods) {
        char read_as;
        days.push_back(period_start(item, t.letter, read_as));
    }
    if (!days.empty()) frequency = t.letter ? t.letter : shared_frequency(t.periods, 0);
    return days;
}

// Reads `items` as periods into `t`; returns whether every one read, all of one frequency.
bool read_items(const std::vector<std::string_view>& items, dimension_time& t) {
    bool all = true;
    t.days.clear();
    for (std::string_view item : items) {
        char read_as;
        t.days.push_back(period_start(item, 0, read_as));
        all = all && t.days.back() != no_date;
    }
    t.frequency = shared_frequency(items, 0);
    return all && t.frequency;
}

// The periods of a dimension's codes when they all read as periods of one frequency, else of
// its labels when they do; else, when `partial`, its codes as far as they read. Returns
// whether it found periods.
bool periods_of_items(const cube_dimension& dim, bool partial, dimension_time& t) {
    std::vector<std::string_view> codes(dim.positions()), labels;
    for (size_t p = 0; p < codes.size(); ++p) codes[p] = dim.code(p);
    if (read_items(codes, t)) return true;
    if (!dim.codes_are_labels) {
        for (size_t p = 0; p < codes.size(); ++p) labels.push_back(dim.label(p));
        if (read_items(labels, t)) return true;
    }
    if (partial) read_items(codes, t);
    return partial;
}

// Lower case for ASCII and for the Latin-1 letters in UTF-8 (`Å` to `å`).
std::string folded(std::string text) {
    for (size_t k = 0; k < text.size(); ++k) {
        auto b = static_cast<unsigned char>(text[k]);
        if (b >= 'A' && b <= 'Z') text[k] = static_cast<char>(b + 32);
        auto next = k + 1 < text.size() ? static_cast<unsigned char>(text[k + 1]) : 0;
        if (b == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97) text[++k] = static_cast<char>(next + 32);
    }
    return text;
}

// Whole names that say time, in the languages of the offices that publish PX files. Whole
// names only: `Year of birth` or `Registration year` are classifications, not the time.
bool is_time_word(const std::string& name) {
    static const std::unordered_set<std::string> words = {
        "time", "year", "years", "month", "quarter", "week", "period", "half-year",   // en
        "tid", "år", "månad", "kvartal", "vecka", "halvår", "måned", "uke", "uge",     // sv, no, da
        "periode", "vuosi", "kuukausi", "neljännes", "vuosineljännes", "viikko",       // fi
        "aika", "ajanjakso", "periodo", "período", "año", "mes", "trimestre",          // es, it
        "anno", "mese", "tempo", "ano", "mês", "zeit", "jahr", "monat", "quartal",     // pt, de
        "woche", "zeitraum", "temps", "année", "mois", "période", "piffissaq", "ukioq",  // fr, kl
        "jaar", "maand", "kwartaal", "perioden", "ár", "mánuður",                      // nl, is
    };
    return words.count(folded(std::string(trim_view(name)))) > 0;
}

// Whether dimension `i`'s name in the default language or in a translation says time.
bool named_as_time(const dimension_model& model, const text_decoder& decoder, size_t i) {
    if (is_time_word(decoder.decode(name_in(model, "", i)))) return true;
    for (const auto& [language, texts] : model.translations)
        if (is_time_word(decoder.decode(name_in(model, language, i)))) return true;
    return false;
}

// `named`: the option names this dimension; `guess`: the option names none.
dimension_time time_of(const dimension_model& model, const cube& c, const std::string& language, size_t i,
                       bool named, bool guess, const text_decoder& decoder) {
    dimension_time t;
    const cube_dimension& dim = c.dims[i];
    const header_statement* timeval = dimension_statement(model, language, "TIMEVAL", i);
    t.time = timeval || named || is_time_type(dimension_statement(model, language, "VARIABLE-TYPE", i));
    if (!t.time) {
        t.time = guess && named_as_time(model, decoder, i) && periods_of_items(dim, false, t);
        return t.time ? t : dimension_time();
    }
    if (timeval) {
        t.days.assign(dim.positions(), no_date);
        std::vector<int32_t> days = timeval_days(timeval->value, dim.positions(), t.frequency);
        if (days.size() == dim.positions()) t.days = std::move(days);
        return t;
    }
    periods_of_items(dim, true, t);
    return t;
}

// The dimension's VARIABLECODE, else its name in the default language, decoded as the cube is.
std::string identifier_of(const dimension_model& model, const cube& c, const std::string& language, size_t i) {
    if (const header_statement* st = dimension_statement(model, language, "VARIABLECODE", i)) {
        std::string code = text_of(*st, c);
        if (!code.empty()) return code;
    }
    std::string_view name = name_in(model, "", i);
    return c.decoder ? c.decoder->decode(name) : std::string(name);
}

// The dimension that `name` names, by its name in the cube or its identifier; throws
// option_error when none does.
size_t named_dimension(const cube& c, const std::vector<std::string>& identifiers, const std::string& name) {
    for (size_t i = 0; i < c.dims.size(); ++i)
        if (c.dims[i].name == name || identifiers[i] == name) return i;
    std::string names;
    for (const cube_dimension& dim : c.dims) names += (names.empty() ? "" : ", ") + dim.name;
    throw option_error("no dimension \"" + name + "\" (dimensions: " + (names.empty() ? "none" : names) + ")");
}

// The content dimension named by CONTVARIABLE, or SIZE_MAX.
size_t content_dimension(const dimension_model& model, const std::string& language) {
    const header_statement* st = plain_statement(model, language, "CONTVARIABLE");
    if (!st) return SIZE_MAX;
    std::string name = unquote_text(st->value);
    for (size_t i = 0; i < model.dimensions.size(); ++i)
        if (name_in(model, st->language, i) == name) return i;
    return SIZE_MAX;
}

// The undecoded label at position `p` of dimension `i` in `language`; empty when missing.
std::string label_in(const dimension_model& model, const std::string& language, size_t i, size_t p) {
    const item_lists* lists = &model.values;
    if (!language.empty()) {
        auto texts = model.translations.find(language);
        if (texts == model.translations.end()) return {};
        lists = &texts->second.values;
    }
    auto found = lists->find(std::string(name_in(model, language, i)));
    return found != lists->end() && p < found->second->size() ? std::string((*found->second)[p]) : std::string();
}

void read_units(const dimension_model& model, const cube& c, const std::string& language, table_meaning& m) {
    const header_statement* table_units = plain_statement(model, language, "UNITS");
    std::string fallback = table_units ? text_of(*table_units, c) : std::string();
    m.unit_dim = content_dimension(model, language);
    if (m.unit_dim == SIZE_MAX) {
        m.units.push_back(std::move(fallback));
        return;
    }
    for (size_t p = 0; p < c.dims[m.unit_dim].positions(); ++p) {
        const header_statement* st = nullptr;
        if (!language.empty())
            st = plain_statement(model, language, "UNITS", {label_in(model, language, m.unit_dim, p)});
        if (!st || st->language != language)
            st = plain_statement(model, "", "UNITS", {label_in(model, "", m.unit_dim, p)});
        m.units.push_back(st ? text_of(*st, c) : fallback);
    }
}

// The marks of a data section and the keywords that say what they mean; where a file
// declares none, the meaning the format gives them.
void read_symbols(const dimension_model& model, const cube& c, const std::string& language, table_meaning& m) {
    static const std::array<std::array<const char*, 3>, 8> marks = {{
        {".", "DATASYMBOL1", "missing, category 1"},
        {"..", "DATASYMBOL2", "missing, category 2"},
        {"...", "DATASYMBOL3", "missing, category 3"},
        {"....", "DATASYMBOL4", "missing, category 4"},
        {".....", "DATASYMBOL5", "missing, category 5"},
        {"......", "DATASYMBOL6", "missing, category 6"},
        {".......", "DATASYMBOLSUM", "sum of cells missing for different reasons"},
        {"-", "DATASYMBOLNIL", "absolutely nil"},
    }};
    for (const auto& [mark, keyword, meaning] : marks) {
        const header_statement* st = plain_statement(model, language, keyword);
        m.symbols.emplace_back(mark, st ? text_of(*st, c) : std::string(meaning));
    }
}

// The undecoded codes of dimension `i` in `language` (its labels where it has no codes), or
// its labels; null when that language lists neither.
const item_list* items_in(const dimension_model& model, const std::string& language, size_t i,
                                         bool codes) {
    const item_lists* code_lists = &model.codes;
    const item_lists* value_lists = &model.values;
    if (!language.empty()) {
        auto texts = model.translations.find(language);
        if (texts == model.translations.end()) return nullptr;
        code_lists = &texts->second.codes;
        value_lists = &texts->second.values;
    }
    std::string name(name_in(model, language, i));
    if (codes)
        if (auto found = code_lists->find(name); found != code_lists->end()) return found->second.get();
    auto found = value_lists->find(name);
    return found != value_lists->end() ? found->second.get() : nullptr;
}

// The notes of `keywords` in the cube's language, or in the default language when the cube's
// has none. A subkey per dimension names a value (by code when `by_codes`) or `*`; a note
// with another count of subkeys, or naming a value the dimension lacks, applies nowhere.
std::vector<cell_note> read_notes(const dimension_model& model, const cube& c, const std::string& language,
                                  std::vector<std::string_view> keywords, bool by_codes) {
    auto is_note = [&](const header_statement& st) {
        for (std::string_view k : keywords)
            if (st.keyword == k) return true;
        return false;
    };
    std::string chosen = language;
    bool any_in_language = false;
    for (const header_statement& st : model.statements) any_in_language |= is_note(st) && st.language == language;
    if (!any_in_language) chosen.clear();
    std::vector<cell_note> notes;
    for (const header_statement& st : model.statements) {
        if (!is_note(st) || st.language != chosen || st.subkeys.size() != c.dims.size()) continue;
        cell_note note{std::vector<size_t>(c.dims.size(), SIZE_MAX), text_of(st, c)};
        bool known = true;
        for (size_t d = 0; d < c.dims.size() && known; ++d) {
            if (st.subkeys[d] == "*") continue;
            const item_list* items = items_in(model, chosen, d, by_codes);
            known = false;
            for (size_t p = 0; items && p < items->size() && !known; ++p)
                if (trim_view((*items)[p]) == st.subkeys[d]) {
                    note.at[d] = p;
                    known = true;
                }
        }
        if (known) notes.push_back(std::move(note));
    }
    return notes;
}

// The statements of `keyword` whose first subkey names dimension `i`, with `subkeys` subkeys
// in all: those of the cube's language when it has any, else those of the default language.
std::vector<const header_statement*> statements_about(const dimension_model& model, const std::string& language,
                                                      std::string_view keyword, size_t i, size_t subkeys) {
    std::vector<const header_statement*> own, fallback;
    for (const header_statement& st : model.statements) {
        if (st.keyword != keyword || st.subkeys.size() != subkeys) continue;
        if (st.language != language && !st.language.empty()) continue;
        if (st.subkeys[0] != name_in(model, st.language, i)) continue;
        (st.language == language ? own : fallback).push_back(&st);
    }
    return own.empty() ? fallback : own;
}

// The position whose undecoded label in `language` is `label`, or SIZE_MAX.
size_t position_of(const dimension_model& model, const std::string& language, size_t i, std::string_view label) {
    const item_list* labels = items_in(model, language, i, false);
    for (size_t p = 0; labels && p < labels->size(); ++p)
        if (trim_view((*labels)[p]) == label) return p;
    return SIZE_MAX;
}

// The keywords that files give per content value.
constexpr std::string_view content_keywords[] = {"UNITS",    "DECIMALS", "PRECISION", "LAST-UPDATED",
                                                 "REFPERIOD", "BASEPERIOD", "CFPRICES", "STOCKFA",
                                                 "DAYADJ",   "SEASADJ",  "CONTACT"};

void read_contents(const dimension_model& model, const cube& c, const std::string& language, size_t i,
                   dimension_facts& facts) {
    facts.contents.resize(c.dims[i].positions());
    for (const header_statement& st : model.statements) {
        if (st.language != language && !st.language.empty()) continue;
        bool content = false;
        for (std::string_view k : content_keywords) content |= st.keyword == k;
        // PRECISION names the dimension first; the others name the value alone.
        bool named = st.keyword == "PRECISION" && st.subkeys.size() == 2 && st.subkeys[0] == name_in(model, st.language, i);
        if (!content || (st.subkeys.size() != 1 && !named)) continue;
        size_t p = position_of(model, st.language, i, st.subkeys.back());
        if (p >= facts.contents.size()) continue;
        auto& keywords = facts.contents[p];
        bool seen = false;
        for (auto& [keyword, text] : keywords)
            if (keyword == st.keyword) {
                seen = true;
                if (st.language == language && !language.empty()) text = text_of(st, c);
            }
        if (!seen) keywords.emplace_back(st.keyword, text_of(st, c));
    }
}

dimension_facts facts_of(const dimension_model& model, const cube& c, const std::string& language, size_t i,
                         size_t content_dim) {
    dimension_facts facts;
    auto first_text = [&](std::string_view keyword) {
        std::vector<const header_statement*> found = statements_about(model, language, keyword, i, 1);
        return found.empty() ? std::string() : text_of(*found[0], c);
    };
    facts.variable_type = first_text("VARIABLE-TYPE");
    facts.map = first_text("MAP");
    facts.elimination = first_text("ELIMINATION");
    for (std::string_view keyword : {"NOTEX", "NOTE"})
        for (const header_statement* st : statements_about(model, language, keyword, i, 1))
            facts.note += (facts.note.empty() ? "" : "\n") + text_of(*st, c);
    for (std::string_view keyword : {"VALUENOTEX", "VALUENOTE"})
        for (const header_statement* st : statements_about(model, language, keyword, i, 2)) {
            size_t p = position_of(model, st->language, i, st->subkeys[1]);
            if (p < c.dims[i].positions()) facts.value_notes.emplace_back(c.dims[i].label(p), text_of(*st, c));
        }
    facts.content = i == content_dim;
    if (facts.content) read_contents(model, c, language, i, facts);
    return facts;
}

}  // namespace

std::string iso_date(int32_t day) {
    // Civil date from days, the inverse of days_from_civil.
    int z = day + 719468;
    const int era = (z >= 0 ? z : z - 146096) / 146097;
    const int doe = z - era * 146097;
    const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int mp = (5 * doy + 2) / 153;
    const int d = doy - (153 * mp + 2) / 5 + 1;
    const int m = mp < 10 ? mp + 3 : mp - 9;
    const int y = yoe + era * 400 + (m <= 2);
    char text[40];  // as long as the compiler reckons the three numbers may print
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    return text;
}

bool read_period(std::string_view text, char frequency, period& out) {
    text = trim_view(text);
    if (text.size() < 4 || !all_digits(text.substr(0, 4))) return false;
    std::string_view rest = text.substr(4);
    out = {'A', number(text.substr(0, 4)), 0, false};
    if (out.year < 1) return false;
    if (rest.empty()) return frequency == 'A' || frequency == 0;
    if (rest.size() >= 2 && !all_digits(rest.substr(0, 1))) {
        out.frequency = frequency_letter(rest[0]);
        if (out.frequency == 'A' || !out.frequency) return false;
        out.lettered = true;
        rest.remove_prefix(1);
        if (rest.size() > 2) return false;
    } else if (rest.size() == 1 && (frequency == 'H' || frequency == 'Q')) {
        out.frequency = frequency;
    } else if (rest.size() == 2 && (frequency == 'M' || frequency == 'W' || frequency == 0)) {
        out.frequency = frequency ? frequency : 'M';
    } else {
        return false;
    }
    if (!all_digits(rest)) return false;
    out.part = number(rest);
    return out.part >= 1 && out.part <= parts_per_year(out.frequency, out.year);
}

period next_period(period p) {
    if (p.frequency == 'A' || ++p.part > parts_per_year(p.frequency, p.year)) {
        ++p.year;
        p.part = p.frequency == 'A' ? 0 : 1;
    }
    p.lettered = false;
    return p;
}

timeval_list read_timeval(std::string_view value) {
    timeval_list t;
    value = trim_view(value);
    if (value.substr(0, 6) != "TLIST(") return t;
    size_t close = value.find(')');
    if (close == std::string_view::npos) return t;
    t.tlist = true;
    std::string_view inside = value.substr(6, close - 6);
    size_t comma = inside.find(',');
    t.frequency = trim_view(inside.substr(0, comma));
    t.letter = t.frequency.empty() ? 0 : frequency_letter(t.frequency[0]);
    if (comma == std::string_view::npos) {
        t.periods = split_quoted_list_sv(value.substr(close + 1));
        return t;
    }
    t.range = true;
    std::string_view range = inside.substr(comma + 1);
    size_t dash = range.find('-');
    if (dash != std::string_view::npos) t.periods = {trim_view(range.substr(0, dash)), trim_view(range.substr(dash + 1))};
    return t;
}

int32_t period_start(std::string_view text, char frequency, char& read_as) {
    period p;
    if (!read_period(text, frequency, p)) return no_date;
    read_as = p.frequency;
    return first_day(p);
}

cell_notes::cell_notes(std::vector<cell_note> notes) : notes_(std::move(notes)) {
    std::vector<size_t> dims;
    for (size_t i = 0; i < notes_.size(); ++i) {
        dims.clear();
        for (size_t d = 0; d < notes_[i].at.size(); ++d)
            if (notes_[i].at[d] != SIZE_MAX) dims.push_back(d);
        auto g = std::find_if(groups_.begin(), groups_.end(), [&](const group& g) { return g.dims == dims; });
        if (g == groups_.end()) g = groups_.insert(groups_.end(), group{dims, {}});
        g->notes[key(dims, notes_[i].at)].push_back(static_cast<uint32_t>(i));
    }
}

uint64_t cell_notes::key(const std::vector<size_t>& dims, const std::vector<size_t>& at) {
    uint64_t h = 0x9e3779b97f4a7c15u;
    for (size_t d : dims) {
        h = (h ^ at[d]) * 0xff51afd7ed558ccdu;
        h ^= h >> 32;
    }
    return h;
}

void cell_notes::join(const std::vector<size_t>& position, std::string& out) const {
    out.clear();
    auto put = [&](uint32_t i) {
        // Keys may collide: the note itself says whether it applies.
        if (!notes_[i].applies(position)) return;
        if (!out.empty()) out += '\n';
        out += notes_[i].text;
    };
    if (groups_.size() == 1) {
        auto found = groups_[0].notes.find(key(groups_[0].dims, position));
        if (found != groups_[0].notes.end())
            for (uint32_t i : found->second) put(i);
        return;
    }
    // Each group's notes are in file order, but the groups interleave.
    std::vector<uint32_t> found;
    for (const group& g : groups_)
        if (auto f = g.notes.find(key(g.dims, position)); f != g.notes.end())
            found.insert(found.end(), f->second.begin(), f->second.end());
    std::sort(found.begin(), found.end());
    for (uint32_t i : found) put(i);
}

table_meaning read_meaning(const dimension_model& model, const cube& c, const annotations& extra) {
    table_meaning m;
    std::string language = statement_language(model, c);
    for (size_t i = 0; i < c.dims.size(); ++i) m.identifiers.push_back(identifier_of(model, c, language, i));
    size_t named = extra.time.empty() ? SIZE_MAX : named_dimension(c, m.identifiers, extra.time);
    // Names are compared decoded, whether the cube is or not.
    std::unique_ptr<text_decoder> own;
    if (!c.decoder) own = std::make_unique<text_decoder>(detect_encoding(model.clues).name);
    const text_decoder& decoder = c.decoder ? *c.decoder : *own;
    for (size_t i = 0; i < c.dims.size(); ++i)
        m.time.push_back(time_of(model, c, language, i, i == named, named == SIZE_MAX, decoder));
    read_symbols(model, c, language, m);
    read_units(model, c, language, m);
    if (const header_statement* title = plain_statement(model, language, "TITLE")) m.title = text_of(*title, c);
    for (size_t i = 0; i < c.dims.size(); ++i) m.facts.push_back(facts_of(model, c, language, i, m.unit_dim));
    m.flags = cell_notes(read_notes(model, c, language, {"DATANOTECELL"}, true));
    m.notes = cell_notes(read_notes(model, c, language, {"CELLNOTE", "CELLNOTEX"}, false));
    for (const auto* list : {&m.flags, &m.notes})
        for (const cell_note& note : *list)
            for (size_t d = 0; d < note.at.size(); ++d)
                if (note.at[d] != SIZE_MAX) m.note_dims = std::max(m.note_dims, d + 1);
    return m;
}

}  // namespace cubeflat_core
