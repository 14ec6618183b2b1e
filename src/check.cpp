/*
 * Checks a PX file and hands each fault to a callback as a finding with line, severity, rule name
 * and message. check_px opens the header and lets a checker run over the parsed model, then sorts
 * those findings by line and reports them; the data section comes after that, read token by token
 * through a cell_reader. The header checks share the dimensions as each language names them, an
 * index of statements by keyword, language and subkey, and lookup tables built once per item list.
 * The model has to stay unchanged while a checker lives, since it keeps pointers into the
 * statements and lists. Failures to open the file become findings where the cause is a known one,
 * and other exceptions go on to the caller.
 */
#include "check.hpp"

#include "arrow_writer.hpp"
#include "cells.hpp"
#include "encoding.hpp"
#include "header.hpp"
#include "px_file.hpp"
#include "meaning.hpp"
#include "utils.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace cubeflat_core {

const char* severity_name(severity level) { return level == severity::error ? "error" : "warning"; }

// Rule names are plain literals here and at the calls that make findings, so a new rule has to be
// entered in both places. The set holds views of literals, which live as long as the program.
bool known_rule(std::string_view rule) {
    static const std::unordered_set<std::string_view> rules = {
        "bad-token", "cell-count", "charset", "duplicate-code", "duplicate-dimension", "duplicate-value",
        "encoding-mismatch", "heading-before-stub", "invalid-bytes", "list-size", "missing-data",
        "missing-equals", "missing-semicolon", "missing-translation", "missing-units", "missing-values",
        "number-form", "quoted-number", "repeated-row", "required-keyword", "shared-line", "spaced-statement",
        "statement-after-data", "string-line-break", "subkey-count", "timeval-count", "timeval-format",
        "timeval-gap", "timeval-period", "translation-length", "unknown-dimension", "unknown-keys",
        "unknown-keyword", "unknown-value", "unquoted-mark", "unreadable", "unterminated-statement",
        "unterminated-string", "utf-16", "values-codes-count",
    };
    return rules.count(rule) != 0;
}

namespace {

constexpr severity E = severity::error;
constexpr severity W = severity::warning;

// Lookups compare the whole keyword byte by byte, so case and '-' count: a spelling such as
// AXIS_VERSION is not found and goes on to respelled_keyword for a suggestion.
const std::unordered_set<std::string_view>& known_keywords() {
    static const std::unordered_set<std::string_view> keywords = {
        "AGGREGALLOWED", "ATTRIBUTE-ID", "ATTRIBUTE-TEXT", "ATTRIBUTES", "AUTOPEN", "AXIS-VERSION",
        "BASEPERIOD", "CELLNOTE", "CELLNOTEX", "CFPRICES", "CHARSET", "CODEPAGE", "CODES",
        "CONFIDENTIAL", "CONTACT", "CONTENTS", "CONTVARIABLE", "COPYRIGHT", "CREATION-DATE", "DATA",
        "DATABASE", "DATANOTE", "DATANOTECELL", "DATANOTESUM", "DATASYMBOL1", "DATASYMBOL2",
        "DATASYMBOL3", "DATASYMBOL4", "DATASYMBOL5", "DATASYMBOL6", "DATASYMBOLNIL", "DATASYMBOLSUM",
        "DAYADJ", "DECIMALS", "DEFAULT-GRAPH", "DESCRIPTION", "DESCRIPTIONDEFAULT", "DIRECTORY-PATH",
        "DOMAIN", "DOUBLECOLUMN", "ELIMINATION", "FIRST-PUBLISHED", "HEADING", "HIERARCHIES",
        "HIERARCHYLEVELS", "HIERARCHYLEVELSOPEN", "HIERARCHYNAMES", "INFO", "INFOFILE", "KEYS",
        "LANGUAGE", "LANGUAGES", "LAST-UPDATED", "LINK", "MAP", "MATRIX", "META-ID", "NEXT-UPDATE",
        "NOTE", "NOTEX", "OFFICIAL-STATISTICS", "PARTITIONED", "PRECISION", "PRESTEXT", "PX-SERVER",
        "REFPERIOD", "ROUNDING", "SEASADJ", "SHOWDECIMALS", "SOURCE", "STOCKFA", "STUB",
        "SUBJECT-AREA", "SUBJECT-CODE", "SURVEY", "SYNONYMS", "TABLEID", "TIMEVAL", "TITLE", "UNITS",
        "UPDATE-FREQUENCY", "VALUENOTE", "VALUENOTEX", "VALUES", "VARIABLE-TYPE",
        // Beyond the 2013 document: what statistical offices write and their engine knows.
        "CNMM-ALTERNATIVE-CONTENTS-TEXT", "DATASYMBOL7", "DISCONTINUED", "EXTENDEDPROPERTIES", "GROUPING-ID",
        "GROUPING-NAME", "GROUPING-PRESENTATION", "MAINTABLE", "REFERENCE-ID", "VALUE-TEXT-OPTION", "VALUESET-ID",
        "VALUESET-NAME", "VARIABLECODE"};
    return keywords;
}

// The known keyword that `keyword` misspells with '_' or '.' for '-' (AXIS_VERSION,
// LAST.UPDATED); empty for none.
std::string_view respelled_keyword(std::string_view keyword) {
    std::string dashed(keyword);
    std::replace_if(dashed.begin(), dashed.end(), [](char c) { return c == '_' || c == '.'; }, '-');
    auto found = known_keywords().find(dashed);
    // The result views the entry in the static set, not the local `dashed`, which is gone on
    // return. The first test rules out a keyword that had nothing to replace; MY_KEY becomes
    // MY-KEY, is not in the set and gives an empty view.
    return dashed != keyword && found != known_keywords().end() ? *found : std::string_view();
}

// A dimension as the statements of one language name it.
struct dimension_view {
    std::string name;
    // Both lists belong to the model. Null means that the model has no such list for the
    // dimension, which differs from a list without items.
    const item_list* values = nullptr;
    const item_list* codes = nullptr;
    // The codes, or the values when there are none.
    const item_list* code_list() const { return codes ? codes : values; }
};

const item_list* find_list(const item_lists& lists, const std::string& name) {
    auto found = lists.find(name);
    return found == lists.end() ? nullptr : found->second.get();
}

// Adds an "s" for each count but one: plural(1, "item") gives "1 item", plural(0, "item") gives "0
// items".
std::string plural(size_t n, const char* thing) { return std::to_string(n) + " " + thing + (n == 1 ? "" : "s"); }

// The items of a list indexed for lookups: an open-addressing table of item numbers, four
// bytes a slot, so that a list of millions of labels costs little beside its own bytes.
class item_index {
public:
    // Keeps a reference to the list and stores item numbers instead of texts, so the list must
    // outlive the index and must not change.
    item_index(const item_list& list, interrupt_ticker& ticker) : list_(list) {
        // The table doubles from 8 until it has at least one and a half slots per item: 10 items
        // need 15 slots and get 16. The size is thus a power of two, which the mask in slot_of
        // needs, and some slots stay empty, which ends every search there.
        size_t slots = 8;
        while (slots < list.size() + list.size() / 2) slots *= 2;
        slots_.assign(slots, empty);
        for (size_t i = 0; i < list.size(); ++i) {
            ticker.tick();
            uint32_t& slot = slots_[slot_of(list[i])];
            // The first occurrence keeps the slot and later equal items are not stored. For A, B,
            // A, B the repeat noted is item 2, the second A; the later B leaves it unchanged.
            if (slot == empty) slot = static_cast<uint32_t>(i);
            else if (repeat_ == SIZE_MAX) repeat_ = i;
        }
    }

    bool holds(std::string_view item) const { return slots_[slot_of(item)] != empty; }
    // The first item that repeats an earlier one, SIZE_MAX for none.
    size_t first_repeat() const { return repeat_; }

private:
    // Items number fewer than 2^32 - 1, since each takes a byte of at most 4 GiB.
    static constexpr uint32_t empty = UINT32_MAX;

    // The slot that holds `item`, or the empty one where it would go.
    size_t slot_of(std::string_view item) const {
        size_t mask = slots_.size() - 1;
        // Linear probing that wraps at the end of the table: with 8 slots the mask is 7, so a hash
        // of 15 starts at slot 7 and goes on to slot 0. The search ends at an equal item or at an
        // empty slot, so it relies on the constructor's spare room.
        for (size_t at = std::hash<std::string_view>()(item) & mask;; at = (at + 1) & mask)
            if (slots_[at] == empty || list_[slots_[at]] == item) return at;
    }

    const item_list& list_;
    std::vector<uint32_t> slots_;
    size_t repeat_ = SIZE_MAX;
};

class checker {
public:
    checker(const dimension_model& model, std::vector<finding>& out, interrupt_check check)
        : model_(model), out_(out), ticker_(check) {
        // The names in messages are decoded with the encoding that detection picks from the
        // header's clues, the same detection that check_encoding and the data check use.
        detected_encoding encoding = detect_encoding(model.clues);
        decoder_ = std::make_unique<text_decoder>(encoding.name);
        for (const header_statement& st : model.statements) {
            ticker_.tick();
            // emplace leaves an existing entry alone, so a repeated statement does not replace the
            // first one. Statements with no subkey or with several are not entered, and find_named
            // cannot find them.
            if (st.subkeys.size() == 1) named_.emplace(named_key(st.keyword, st.language, st.subkeys[0]), &st);
        }
        // Comes last in the setup; from here on views_ runs parallel to model_.dimensions and
        // model_.origins, and many checks use one index for all of them.
        views_ = default_views();
    }

    // The checks do not report in line order, because the caller sorts. That sort is stable, so
    // the order of calls here still decides the order of findings on the same line.
    void check_header() {
        check_syntax();
        check_required();
        check_dimensions();
        check_lists();
        check_timevals();
        check_content();
        check_references();
        check_languages();
        check_encoding();
    }

private:
    void add(uint64_t line, severity level, const char* rule, std::string message) {
        out_.push_back({line, level, rule, std::move(message)});
    }

    // A name or label of the file, quoted, in UTF-8.
    std::string quoted(std::string_view raw) const { return "\"" + decoder_->decode(raw) + "\""; }

    // Rebuilds the statement's head as it would stand in a file, for messages: keyword NOTE,
    // language en and subkeys region and Oslo give NOTE[en]("region","Oslo").
    std::string statement_name(const header_statement& st) const {
        std::string name = decoder_->decode(st.keyword);
        if (!st.language.empty()) name += "[" + decoder_->decode(st.language) + "]";
        if (!st.subkeys.empty()) {
            name += "(";
            for (size_t i = 0; i < st.subkeys.size(); ++i) name += (i ? "," : "") + quoted(st.subkeys[i]);
            name += ")";
        }
        return name;
    }

    // A NUL byte between the parts keeps different triples apart: without it the keyword "AB" with
    // language "C" and the keyword "A" with language "BC" would share a key. append(1, '\0') is
    // needed because a "\0" literal would append nothing.
    static std::string named_key(std::string_view keyword, std::string_view language, std::string_view name) {
        std::string key(keyword);
        key.append(1, '\0').append(language).append(1, '\0').append(name);
        return key;
    }

    // The first statement with this keyword, language and single subkey.
    const header_statement* find_named(std::string_view keyword, std::string_view language,
                                       std::string_view name) const {
        auto found = named_.find(named_key(keyword, language, name));
        return found == named_.end() ? nullptr : found->second;
    }

    // When the statement is absent, the finding goes to the DATA line, so that a fault about
    // something missing still has a line to point at.
    uint64_t line_of(std::string_view keyword, std::string_view language = {}) const {
        const header_statement* st = model_.find(keyword, language);
        return st ? st->line : model_.data_line;
    }

    std::vector<dimension_view> default_views() const {
        std::vector<dimension_view> views;
        for (const std::string& dim : model_.dimensions) {
            dimension_view view;
            // The name is trimmed before the lookups, so blanks around it in STUB or HEADING do
            // not keep its VALUES and CODES from being found.
            view.name = std::string(trim_view(dim));
            view.values = find_list(model_.values, view.name);
            view.codes = find_list(model_.codes, view.name);
            views.push_back(std::move(view));
        }
        return views;
    }

    // The dimensions in `language`, each statement falling back to the default language's.
    std::vector<dimension_view> language_views(const std::string& language) const {
        std::vector<dimension_view> views;
        auto texts = model_.translations.find(language);
        for (size_t i = 0; i < model_.dimensions.size(); ++i) {
            dimension_view view;
            // The base view with the same index supplies each part that the language leaves out. A
            // language with no translations at all therefore gets a plain copy of the default
            // views.
            const dimension_view& base = views_[i];
            view.name = base.name;
            view.values = base.values;
            view.codes = base.codes;
            if (texts != model_.translations.end()) {
                // The dimensions are one list, while translated names come in two, so the origin
                // tells which list to use and the position in it. With two dimensions in STUB and
                // one in HEADING, dimension 2 takes name 0 of the translated HEADING.
                const auto& names = model_.origins[i].heading ? texts->second.heading : texts->second.stub;
                if (model_.origins[i].index < names.size())
                    view.name = std::string(trim_view(names[model_.origins[i].index]));
                // The lookup uses the translated name just set, since a translated VALUES or CODES
                // names its dimension in its own language.
                if (auto values = find_list(texts->second.values, view.name)) view.values = values;
                if (auto codes = find_list(texts->second.codes, view.name)) view.codes = codes;
            }
            views.push_back(std::move(view));
        }
        return views;
    }

    // The index of `list`, built at the first call: the lists of a language that falls back
    // to the default's share its index.
    const item_index& index_of(const item_list& list) {
        auto found = indexes_.find(&list);
        // Indexes are kept under the address of their list. References into an unordered_map
        // survive later insertions, so a returned index stays valid while others are added.
        if (found == indexes_.end()) found = indexes_.emplace(&list, item_index(list, ticker_)).first;
        return found->second;
    }

    // A null list holds nothing, so a reference to a value of a dimension without a list counts as
    // unknown.
    bool holds(const item_list* list, std::string_view item) { return list && index_of(*list).holds(item); }

    // The dimensions of the default language, or of the language last asked for: one other
    // language is kept at a time, so that many languages cost no more than one.
    const std::vector<dimension_view>& views_of(const std::string& language) {
        if (language.empty()) return views_;
        if (language != other_language_) {
            // Overwrites the views of the language asked for before, so a reference returned by an
            // earlier call then shows other contents. Callers finish with one language before they
            // ask for the next.
            other_views_ = language_views(language);
            other_language_ = language;
        }
        return other_views_;
    }

    static const dimension_view* find_view(const std::vector<dimension_view>& views, std::string_view name) {
        for (const dimension_view& view : views)
            if (view.name == name) return &view;
        return nullptr;
    }

    // A string with a raw line break after a semicolon reads as two statements, each with an
    // open quote, the second without '=': one fault, not three.
    bool string_broken_after_semicolon(size_t i) const {
        const auto& faults = model_.faults;
        if (i + 2 >= faults.size() || faults[i].what != statement_fault::open_quote ||
            faults[i + 1].what != statement_fault::no_equals || faults[i + 2].what != statement_fault::open_quote ||
            faults[i + 1].line != faults[i + 2].line)
            return false;
        const auto& statements = model_.statements;
        // Binary search for the first parsed statement after the line of the first fault, which
        // needs the statements in line order. If one starts at or before the line of the second
        // fault, the faults do not belong to one broken string and are reported one by one.
        auto after = std::upper_bound(statements.begin(), statements.end(), faults[i].line,
                                      [](uint64_t line, const header_statement& st) { return line < st.line; });
        return after == statements.end() || after->line > faults[i + 1].line;
    }

    void check_syntax() {
        for (size_t i = 0; i < model_.faults.size(); ++i) {
            const statement_fault& fault = model_.faults[i];
            if (string_broken_after_semicolon(i)) {
                add(fault.line, W, "string-line-break",
                    "a string breaks its line after ';', which ends the statement there");
                // Together with the loop's own step this passes over all three faults that the
                // single finding stands for.
                i += 2;
            } else if (fault.what == statement_fault::no_equals)
                add(fault.line, E, "missing-equals", "statement has no '=' after its keyword");
            else if (fault.what == statement_fault::open_quote)
                add(fault.line, E, "unterminated-string", "a string is not closed by '\"'");
            else if (fault.what == statement_fault::shared_line)
                add(fault.line, W, "shared-line",
                    "statements share a line and one goes on to the next: cubeflat.convert() and the plain "
                    "command line read that line as one statement, with other dimensions, values or codes");
            else if (fault.what == statement_fault::loose_form)
                add(fault.line, W, "spaced-statement",
                    "a blank before '(', around '=' or after ';': cubeflat.convert() and the plain command line "
                    "do not read this statement");
            else if (fault.what == statement_fault::no_semicolon)
                add(fault.line, E, "missing-semicolon",
                    "statement does not end with ';' here, so the next line's statement is read as part of it");
            else
                add(fault.line, E, "unterminated-statement", "statement does not end with ';' before DATA=");
        }
        for (const header_statement& st : model_.statements) {
            ticker_.tick();
            if (known_keywords().count(st.keyword)) continue;
            // Empty when nothing fits, and then the message has no suggestion.
            std::string_view meant = respelled_keyword(st.keyword);
            add(st.line, W, "unknown-keyword",
                "unknown keyword " + quoted(st.keyword) + (meant.empty() ? "" : "; did you mean " + std::string(meant) + "?"));
        }
        const header_statement* stub = model_.find("STUB");
        const header_statement* heading = model_.find("HEADING");
        // Compares addresses, which gives the order in the file as long as both pointers lead into
        // the model's one contiguous sequence of statements.
        if (stub && heading && heading < stub)
            add(heading->line, W, "heading-before-stub",
                "HEADING comes before STUB; the dimensions are still the STUB's, then the HEADING's");
    }

    void check_required() {
        // Language and subkeys are ignored, so UNITS given per content value or a translated TITLE
        // is enough to count as present.
        auto present = [&](std::string_view keyword) {
            for (const header_statement& st : model_.statements)
                if (st.keyword == keyword) return true;
            return false;
        };
        for (const char* keyword : {"CONTENTS", "DECIMALS", "MATRIX", "SUBJECT-AREA", "SUBJECT-CODE", "UNITS"})
            if (!present(keyword))
                add(model_.data_line, E, "required-keyword", std::string("required keyword ") + keyword + " is missing");
        if (!present("TITLE") && !present("DESCRIPTION"))
            add(model_.data_line, E, "required-keyword", "required keyword TITLE (or DESCRIPTION) is missing");
        if (!present("STUB") && !present("HEADING"))
            add(model_.data_line, E, "required-keyword", "required keyword STUB or HEADING is missing");
    }

    // A dimension named twice in STUB and HEADING: the second has no values of its own.
    void check_dimensions() {
        // The keys view the names held in views_, which do not change during the loop.
        std::unordered_map<std::string_view, bool> seen;  // name: named in HEADING
        for (size_t i = 0; i < views_.size(); ++i) {
            bool heading = model_.origins[i].heading;
            // A failed emplace leaves the first entry as it was, so a repeat is compared with
            // where the name stood first. With "sex" in STUB and again in HEADING the flags are
            // false and true, and the message says "in STUB and HEADING", on the HEADING line.
            auto [first, fresh] = seen.emplace(views_[i].name, heading);
            if (fresh) continue;
            const char* where = heading ? "HEADING" : "STUB";
            std::string both = first->second == heading ? std::string("twice in ") + where : "in STUB and HEADING";
            add(line_of(where), E, "duplicate-dimension", "dimension " + quoted(views_[i].name) + " is named " + both);
        }
    }

    // VALUES and CODES of the default language: present, unique, of one length.
    void check_lists() {
        for (size_t i = 0; i < views_.size(); ++i) {
            const dimension_view& view = views_[i];
            const header_statement* values = find_named("VALUES", "", view.name);
            if (!values || !view.values) {
                // A dimension with a TIMEVAL may go without VALUES. Either way the loop moves on,
                // as there is no list to compare the codes with.
                if (!find_named("TIMEVAL", "", view.name))
                    add(line_of(model_.origins[i].heading ? "HEADING" : "STUB"), E, "missing-values",
                        "dimension " + quoted(view.name) + " has no VALUES");
                continue;
            }
            check_unique(*values, *view.values, "duplicate-value");
            const header_statement* codes = find_named("CODES", "", view.name);
            if (!codes || !view.codes) continue;
            check_unique(*codes, *view.codes, "duplicate-code");
            if (view.codes->size() != view.values->size())
                add(codes->line, E, "values-codes-count",
                    statement_name(*codes) + " has " + plural(view.codes->size(), "item") + ", VALUES has " +
                        std::to_string(view.values->size()));
        }
    }

    void check_unique(const header_statement& st, const item_list& items, const char* rule) {
        // Gives one finding per list, for the first item that repeats an earlier one, however many
        // others do. The index built here is kept and serves the later lookups in the same list.
        size_t repeat = index_of(items).first_repeat();
        if (repeat != SIZE_MAX)
            add(st.line, E, rule, statement_name(st) + " lists " + quoted(items[repeat]) + " more than once");
    }

    void check_timevals() {
        for (const header_statement& st : model_.statements) {
            // Translated TIMEVAL statements are passed over; the periods are compared with the
            // VALUES of the default language.
            if (st.keyword != "TIMEVAL" || !st.language.empty()) continue;
            if (st.subkeys.size() != 1) {
                add(st.line, E, "subkey-count", statement_name(st) + " needs one subkey, the dimension");
                continue;
            }
            const dimension_view* view = find_view(views_, st.subkeys[0]);
            if (!view) {
                add(st.line, E, "unknown-dimension", statement_name(st) + " names no dimension");
                continue;
            }
            check_timeval(st, *view);
        }
    }

    // TIMEVAL read as the reader reads it: a period that it cannot date is an error, one that
    // it dates from another form than the compact one of the frequency is a warning.
    void check_timeval(const header_statement& st, const dimension_view& view) {
        // The checks go from the form of the whole statement to the single periods, then to their
        // number and order. Each stage needs what the one before it settled, hence the early
        // returns.
        timeval_list t = read_timeval(st.value);
        std::string name = statement_name(st);
        if (!t.tlist) {
            add(st.line, W, "timeval-format", name + " does not begin with TLIST(frequency)");
            return;
        }
        static const std::unordered_set<std::string_view> frequencies = {"A1", "H1", "Q1", "M1", "W1"};
        if (!frequencies.count(t.frequency))
            add(st.line, W, "timeval-format",
                name + " has the frequency " + quoted(t.frequency) + ", not one of A1, H1, Q1, M1, W1");
        // A range has to have exactly its two ends, because the code below takes periods[0] and
        // periods[1] as first and last.
        if (t.range && t.periods.size() != 2) {
            add(st.line, E, "timeval-period", name + " has no range \"first\"-\"last\", so no period has a date");
            return;
        }
        std::vector<period> periods;
        bool odd_form = false, undated = false;
        for (std::string_view text : t.periods) {
            period p;
            if (!read_period(text, t.letter, p)) {
                // Only the first period without a date is reported, so a long list in a wrong form
                // gives one finding. The loop goes on, since a later period may still show an odd
                // form.
                if (!undated)
                    add(st.line, E, "timeval-period",
                        name + ": period " + quoted(text) + " names no period of TLIST(" +
                            decoder_->decode(t.frequency) + "), so it has no date");
                undated = true;
                continue;
            }
            // When the statement gives no frequency letter there is nothing to compare the
            // period's frequency with, and only the lettered form counts as odd. This too is
            // reported once per statement.
            if (!odd_form && (p.lettered || (t.letter && p.frequency != t.letter))) {
                add(st.line, W, "timeval-format",
                    name + ": period " + quoted(text) + " is not in the compact form of TLIST(" +
                        decoder_->decode(t.frequency) + ")");
                odd_form = true;
            }
            periods.push_back(p);
        }
        // `undated` has to be tested first: an undated end was not stored, so `periods` may have
        // fewer than two entries. Equal frequencies are also what range_length relies on.
        if (t.range && !undated && periods[0].frequency != periods[1].frequency) {
            add(st.line, E, "timeval-period", name + ": the ends of the range differ in frequency, so no period has a date");
            return;
        }
        if (t.range && undated) return;
        // A range is counted by stepping through it, a list by its texts. Texts without a date
        // count as well, so the number is still compared with VALUES when some period could not be
        // read.
        size_t count = t.range ? range_length(st, periods[0], periods[1]) : t.periods.size();
        if (view.values && count != view.values->size())
            add(st.line, E, "timeval-count",
                name + " gives " + plural(count, "period") + ", VALUES has " + std::to_string(view.values->size()));
        // Left out when a period has no date, because then `periods` is shorter than `t.periods`
        // and the two no longer match by index.
        if (!t.range && !undated) check_consecutive(st, t.periods, periods);
    }

    // The periods from `first` to `last`, of one frequency, both included; 0 when the range
    // runs backwards.
    size_t range_length(const header_statement& st, const period& first, const period& last) {
        if (last.year < first.year || (last.year == first.year && last.part < first.part)) {
            add(st.line, W, "timeval-gap", statement_name(st) + ": the range ends before it starts");
            // The 0 goes back as the period count, so VALUES with any items gives a timeval-count
            // finding beside this warning.
            return 0;
        }
        size_t count = 1;  // at most 53 a year over four-digit years
        // Steps until `last` is met, which needs both ends in one frequency and in order;
        // otherwise the loop would run past it. From the third quarter of 2019 to the second of
        // 2020 it takes three steps, and the count is 4.
        for (period p = first; !p.same_as(last); p = next_period(p)) ++count;
        return count;
    }

    // Periods of one frequency follow each other; the format has no ISO week rule, so week 52
    // may end any year.
    void check_consecutive(const header_statement& st, const std::vector<std::string_view>& texts,
                           const std::vector<period>& periods) {
        for (size_t i = 1; i < periods.size(); ++i) {
            const period& before = periods[i - 1];
            const period& p = periods[i];
            // Periods of different frequency have no order to compare, so the check ends at the
            // first change without a finding.
            if (p.frequency != before.frequency) return;
            // Accepts week 52 of 2019 followed by week 1 of 2020 even if next_period gives another
            // week after 52.
            bool year_end = p.frequency == 'W' && before.part == 52 && p.year == before.year + 1 && p.part == 1;
            if (!next_period(before).same_as(p) && !year_end) {
                add(st.line, W, "timeval-gap",
                    statement_name(st) + ": " + quoted(texts[i - 1]) + " then " + quoted(texts[i]) + " are not consecutive");
                // One gap is enough for a statement; the rest of the list is not compared.
                return;
            }
        }
    }

    void check_content() {
        const header_statement* st = model_.find("CONTVARIABLE");
        if (!st) return;
        std::string name = unquote_text(st->value);
        const dimension_view* view = find_view(views_, name);
        if (!view) {
            add(st->line, E, "unknown-dimension", "CONTVARIABLE names no dimension: " + quoted(name));
            return;
        }
        if (!view->values) return;
        for (std::string_view value : *view->values) {
            ticker_.tick();
            // find_named knows statements with exactly one subkey, so a UNITS without a subkey
            // does not cover a value here. Each content value without its own UNITS gives a
            // finding.
            if (!find_named("UNITS", "", value))
                add(st->line, E, "missing-units", "content value " + quoted(value) + " has no UNITS(" + quoted(value) + ")");
        }
    }

    // ELIMINATION, PRECISION, VALUENOTE, CELLNOTE and DATANOTECELL name dimensions and values
    // that must exist in their language.
    void check_references() {
        for (const header_statement& st : model_.statements) {
            ticker_.tick();
            const std::string& k = st.keyword;
            if (k == "ELIMINATION") check_named(st, 1);
            else if (k == "PRECISION" || k == "VALUENOTE" || k == "VALUENOTEX") check_named(st, 2);
            else if (k == "CELLNOTE" || k == "CELLNOTEX" || k == "DATANOTECELL") check_cell(st, k == "DATANOTECELL");
        }
    }

    void check_named(const header_statement& st, size_t subkeys) {
        if (st.subkeys.size() != subkeys) {
            add(st.line, E, "subkey-count",
                statement_name(st) + " has " + plural(st.subkeys.size(), "subkey") + ", not " + std::to_string(subkeys));
            return;
        }
        // The name is sought among the dimensions as the statement's own language names them, so a
        // statement marked [en] has to use the English name where there is one.
        const dimension_view* view = find_view(views_of(st.language), st.subkeys[0]);
        if (!view) {
            add(st.line, E, "unknown-dimension", statement_name(st) + " names no dimension " + quoted(st.subkeys[0]));
            return;
        }
        std::string_view value = subkeys == 2 ? std::string_view(st.subkeys[1]) : std::string_view();
        std::string_view eliminated = trim_view(st.value);
        if (subkeys == 1 && eliminated != "YES" && eliminated != "NO") value = eliminated;
        // An empty value is not looked up, so it gives no finding.
        if (!value.empty() && !holds(view->values, value))
            add(st.line, E, "unknown-value",
                statement_name(st) + " names no value " + quoted(value) + " of " + quoted(view->name));
    }

    void check_cell(const header_statement& st, bool by_codes) {
        const std::vector<dimension_view>& views = views_of(st.language);
        // A cell is named by one subkey per dimension, in the order of the views, so the numbers
        // must agree before the loop pairs them by index.
        if (st.subkeys.size() != views.size()) {
            add(st.line, E, "subkey-count",
                statement_name(st) + " has " + plural(st.subkeys.size(), "subkey") + ", the cube " +
                    plural(views.size(), "dimension"));
            return;
        }
        for (size_t i = 0; i < views.size(); ++i) {
            const std::string& item = st.subkeys[i];
            // "*" stands for any value and needs no lookup. For DATANOTECELL the item is sought
            // among the codes, or among the values when the dimension has no codes.
            if (item == "*" || holds(by_codes ? views[i].code_list() : views[i].values, item)) continue;
            add(st.line, E, "unknown-value",
                statement_name(st) + " names no " + (by_codes ? "code " : "value ") + quoted(item) + " of " +
                    quoted(views[i].name));
            // Stops at the first subkey that fails, so a statement gives at most one finding of
            // this kind.
            return;
        }
    }

    // Every language of LANGUAGES but the default one translates the names and values, in
    // lists of the default's lengths.
    void check_languages() {
        std::string default_language = model_.default_language();
        size_t stub = 0, heading = 0;
        // Counts the default language's dimensions by where they stand, since STUB and HEADING are
        // translated in separate statements and compared separately.
        for (const dimension_origin& origin : model_.origins) (origin.heading ? heading : stub)++;
        for (const std::string& language : model_.languages) {
            if (language == default_language) continue;
            auto texts = model_.translations.find(language);
            // An empty set of texts stands in for a language without any, so each list then has
            // length 0 and is reported as missing instead of needing a case of its own.
            static const language_texts none;
            const language_texts& t = texts == model_.translations.end() ? none : texts->second;
            check_translated_names("STUB", language, t.stub.size(), stub);
            check_translated_names("HEADING", language, t.heading.size(), heading);
            // Refers to the views kept for one other language. It stays valid through the loop
            // below because nothing called there asks for another language.
            const std::vector<dimension_view>& views = views_of(language);
            const std::vector<dimension_view>& base = views_;
            for (size_t i = 0; i < views.size(); ++i)
                for (const char* keyword : {"VALUES", "CODES"})
                    check_translated_list(keyword, language, views[i].name, base[i]);
        }
    }

    void check_translated_names(const char* keyword, const std::string& language, size_t count, size_t expected) {
        if (expected == 0) return;
        // Nothing translated is a warning, placed at the default statement because there is no
        // translated one. A wrong number, such as one name in STUB[en] for two in STUB, is an
        // error at the translated statement.
        if (count == 0)
            add(line_of(keyword), W, "missing-translation", std::string("no ") + keyword + "[" + decoder_->decode(language) + "]");
        else if (count != expected)
            add(line_of(keyword, language), E, "translation-length",
                std::string(keyword) + "[" + decoder_->decode(language) + "] names " + plural(count, "dimension") + ", " + keyword +
                    " " + std::to_string(expected));
    }

    void check_translated_list(const std::string& keyword, const std::string& language, const std::string& name,
                               const dimension_view& base) {
        // A translation is expected only for a statement that the default language has itself.
        const header_statement* own = find_named(keyword, "", base.name);
        if (!own) return;
        const header_statement* translated = find_named(keyword, language, name);
        if (!translated) {
            // A missing VALUES translation is reported, a missing CODES translation is not: codes
            // fall back to the default language's without any text left untranslated.
            if (keyword == "VALUES")
                add(own->line, W, "missing-translation",
                    "no VALUES[" + decoder_->decode(language) + "] for the dimension " + quoted(base.name));
            return;
        }
        const item_list* own_list = keyword == "VALUES" ? base.values : base.codes;
        if (!own_list) return;
        size_t count = 0;
        // Counts the items in the statement's own text, so the number is the one written there and
        // no list has to be built for it.
        for_each_quoted_item(translated->value, [&](std::string_view) {
            ticker_.tick();
            ++count;
        });
        size_t expected = own_list->size();
        if (count != expected)
            add(translated->line, E, "translation-length",
                statement_name(*translated) + " has " + plural(count, "item") + ", " + statement_name(*own) + " " +
                    std::to_string(expected));
    }

    // The declared encoding against the header's bytes. Bytes that the readers' encoding
    // turns into U+FFFD are an error, whatever declared it.
    void check_encoding() {
        const encoding_clues& clues = model_.clues;
        if (!clues.charset.empty() && clues.charset != "ANSI")
            add(line_of("CHARSET"), W, "charset", "CHARSET=" + quoted(clues.charset) + " means nothing; only \"ANSI\" does");
        std::string declared, declaration;
        // CODEPAGE wins over CHARSET, but only with a name that is known as an encoding. With an
        // unknown CODEPAGE and CHARSET="ANSI" the file counts as declared WINDOWS-1252.
        if (!clues.codepage.empty() && encoding_known(iconv_name(clues.codepage))) {
            declared = iconv_name(clues.codepage);
            declaration = "CODEPAGE=" + quoted(clues.codepage);
        } else if (clues.charset == "ANSI") {
            declared = "WINDOWS-1252";
            declaration = "CHARSET=\"ANSI\"";
        }
        // A byte-order mark or UTF-8 text contradicts a declaration only if the declaration names
        // something other than UTF-8.
        if (!declared.empty() && declared != "UTF-8") {
            if (clues.byte_order_mark)
                add(1, W, "encoding-mismatch", "UTF-8 byte-order mark in a file declared " + declaration);
            if (clues.non_ascii && clues.valid_utf8)
                add(first_statement([](std::string_view text) { return has_high_bytes(text); }), W, "encoding-mismatch",
                    "UTF-8 text in a file declared " + declaration);
        }
        if (!clues.non_ascii) return;
        detected_encoding used = detect_encoding(clues);
        bool utf8 = used.name == "UTF-8";
        const std::string replacement = "\xEF\xBF\xBD";
        uint64_t line = first_statement([&](std::string_view text) {
            if (!has_high_bytes(text)) return false;
            // UTF-8 text is tested for validity instead of decoded and searched, since a U+FFFD
            // properly written in the file would otherwise pass for a decoding fault. For other
            // encodings the decoded text is searched for the three bytes of U+FFFD.
            return utf8 ? !is_valid_utf8(text) : decoder_->decode(text).find(replacement) != std::string::npos;
        }, 0);
        if (!line) return;
        std::string by = used.rule == encoding_rule::byte_order_mark ? "the byte-order mark" : declaration;
        add(line, E, "invalid-bytes",
            "bytes that are not " + decoder_->decode(used.name) + " (declared by " + by + "): readers show U+FFFD for them");
    }

    // The line of the first statement some text of which meets `test`; 0 for none. Bytes
    // outside the statements (in one without '=') count for the first line.
    template <class Test>
    uint64_t first_statement(Test test, uint64_t otherwise = 1) {
        for (const header_statement& st : model_.statements) {
            // Long values count for more in the ticker, one step plus one per KiB: a value of 10
            // KiB advances it by 11. The tests read whole texts, so counting statements alone
            // would leave long gaps between interrupt checks.
            ticker_.advance(1 + st.value.size() / 1024);
            if (test(st.keyword) || test(st.language) || test(st.value)) return st.line;
            for (const std::string& subkey : st.subkeys)
                if (test(subkey)) return st.line;
        }
        return otherwise;
    }

    const dimension_model& model_;
    // Belongs to the caller, which sorts and reports the findings after the checks.
    std::vector<finding>& out_;
    std::unique_ptr<text_decoder> decoder_;
    std::vector<dimension_view> views_;  // the default language's
    // The language that other_views_ describes. It starts empty, which matches no request, because
    // views_of answers an empty language from views_ before it compares.
    std::string other_language_;
    std::vector<dimension_view> other_views_;
    interrupt_ticker ticker_;
    // Keyed by address, so lists shared between languages are indexed once. The lists must stay
    // where they are while the checker lives.
    std::unordered_map<const item_list*, item_index> indexes_;
    std::unordered_map<std::string, const header_statement*> named_;       // see named_key
};

// ---- Data ----

enum class token_kind { fine, bad, quoted_number, unquoted_mark, exponent, statement };

// The marks of the format: "." to "......", "......." and "-".
bool mark(std::string_view t) {
    // The test for an empty text is needed because find_first_not_of gives npos for it as well.
    // Seven dots pass, eight do not.
    return t == "-" || (!t.empty() && t.size() <= 7 && t.find_first_not_of('.') == std::string_view::npos);
}

// A keyword followed by '=', '[' or '(': a header statement.
bool statement_start(std::string_view t) {
    // TITLE= and NOTE[en] pass. A token without any of the three signs, or with one at its very
    // start, does not; nor does one with a lower-case letter before the sign.
    size_t end = t.find_first_of("=[(");
    if (end == 0 || end == std::string_view::npos) return false;
    for (char c : t.substr(0, end))
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
    return t[0] >= 'A' && t[0] <= 'Z';
}

// A data token as the readers take it (parse_number, symbol_text): a number, or a mark
// without a value, which is a fault unless it is one of the format's marks.
token_kind classify(std::string_view t) {
    double number;
    if (parse_number(t, number)) {
        // Setting bit 0x20 turns 'E' into 'e', so one comparison finds both. 1e5 reads as a number
        // and is only reported for its form.
        for (char c : t)
            if ((c | 0x20) == 'e') return token_kind::exponent;
        return token_kind::fine;
    }
    if (statement_start(t)) return token_kind::statement;
    std::string_view symbol = symbol_text(t);
    // A different length shows that symbol_text took quotes off. So ".." in quotes is fine, the
    // same dots bare are an unquoted mark, "12.5" in quotes is a quoted number, and a word such as
    // abc is bad.
    bool quoted = symbol.size() != t.size();
    if (mark(symbol)) return quoted ? token_kind::fine : token_kind::unquoted_mark;
    if (quoted && parse_number(symbol, number)) return token_kind::quoted_number;
    return token_kind::bad;
}

// Reports each kind of token fault once per line, so that a damaged line gives one finding
// per rule, not one per cell.
class token_rules {
public:
    // Keeps references to both arguments, so they must outlive the object.
    token_rules(const std::function<void(const finding&)>& report, const text_decoder& decoder)
        : report_(report), decoder_(decoder) {}

    // `line_of()` gives the token's line; it is asked only for a fault.
    template <class Line>
    void check(std::string_view token, Line line_of, bool beyond_cube) {
        token_kind kind = classify(token);
        // Tokens beyond the cube are passed over unless they look like a statement; their surplus
        // is a matter for the cell count, not for each token.
        if (kind == token_kind::fine || (beyond_cube && kind != token_kind::statement)) return;
        uint64_t line = line_of();
        uint64_t& last = last_[static_cast<int>(kind)];
        // Compares with the last line reported for this kind alone, which works as long as the
        // tokens of a line come in one run. Once a statement is found on a line, the rest of that
        // line is silent, as its words would each look like a bad token.
        if (last == line || statement_line_ == line) return;
        last = line;
        // A token in quotes is shown as it stands.
        bool quoted = token.size() >= 2 && token.front() == '"' && token.back() == '"' && token.size() <= 40;
        // A bare token gets quotes, and one longer than 40 bytes is cut: 50 bytes show as the
        // first 40 and "...". This keeps a damaged line from filling the message.
        std::string shown = quoted ? decoder_.decode(token)
                                   : "\"" + decoder_.decode(token.substr(0, 40)) + (token.size() > 40 ? "...\"" : "\"");
        switch (kind) {
        case token_kind::statement:
            statement_line_ = line;
            return report_({line, E, "statement-after-data", "statement " + shown + " after DATA="});
        case token_kind::quoted_number:
            return report_({line, E, "quoted-number", "number in quotes: " + shown + " reads as a mark, without a value"});
        case token_kind::unquoted_mark:
            return report_({line, W, "unquoted-mark", "mark without quotes: " + shown});
        case token_kind::exponent:
            return report_({line, W, "number-form", "number with an exponent: " + shown});
        default:
            return report_({line, E, "bad-token",
                            "data token " + shown + " is neither a number nor a mark; it reads as a mark, without a value"});
        }
    }

private:
    const std::function<void(const finding&)>& report_;
    const text_decoder& decoder_;  // for the tokens shown
    // Indexed by the value of token_kind, so its length has to match the number of kinds. 0 means
    // nothing reported yet, which takes for granted that lines are numbered from 1.
    uint64_t last_[6] = {};
    uint64_t statement_line_ = 0;
};

void check_data(line_reader& lines, std::string_view first_line, const cube& c, const text_decoder& decoder,
                const std::function<void(const finding&)>& report) {
    // Keyed rows are found out of line order: their findings are sorted before they go out.
    std::vector<finding> held;
    std::function<void(const finding&)> hold = [&](const finding& f) { held.push_back(f); };
    bool keyed = !c.keys.empty();
    // Without keys the tokens come in line order and each finding goes out at once, so nothing
    // piles up; with keys the findings wait in `held` for the sort at the end.
    const auto& out = keyed ? hold : report;
    std::vector<row_fault> row_faults;
    cell_reader cells(lines, first_line, c);
    // Has to be set before the first next(), so that faults met while rows are read are collected.
    // The reader gets a pointer to the vector, which therefore lives beside it.
    cells.keep_row_faults(&row_faults);
    token_rules rules(out, decoder);
    std::string_view value;
    auto line = [&] { return cells.line(); };
    if (keyed) {
        // The value that next() gives is not checked here; the tokens come from each_keyed_value,
        // which passes the line of each row along with the value.
        if (cells.next(value))
            cells.each_keyed_value([&](std::string_view v, uint64_t row) { rules.check(v, [&] { return row; }, false); });
    } else {
        while (cells.next(value)) rules.check(value, line, false);
        while (cells.next_surplus(value)) rules.check(value, line, true);
    }
    for (const row_fault& fault : row_faults)
        if (fault.what == row_fault::unknown_keys) out({fault.line, E, "unknown-keys", "row's keys match no value"});
        else out({fault.line, E, "repeated-row", "row repeats the keys of an earlier row"});
    try {
        cells.require_full_cube();
    } catch (const std::runtime_error& e) {
        std::string message = e.what();
        // Rows with unknown keys have been reported one by one above, so the summary about them is
        // dropped. It is recognised by its wording, which ties this test to the text of the
        // exception.
        if (message.find("whose keys match no value") == std::string::npos)
            out({std::max<uint64_t>(lines.line_number(), 1), E, "cell-count", message});
    }
    // Empty for a file without keys, where the findings have already gone out. Findings on one
    // line keep the order in which they were made.
    std::stable_sort(held.begin(), held.end(), [](const finding& a, const finding& b) { return a.line < b.line; });
    for (const finding& f : held) report(f);
}

}  // namespace

void check_px(byte_source& source, const std::function<void(const finding&)>& report, interrupt_check check) {
    line_reader lines(source);
    px_header opened;
    // A reference, so the data_line set through `opened` in the handler below is seen by the
    // checks as well.
    const dimension_model& model = opened.model;
    std::string_view first_line;
    bool has_data = true;
    try {
        first_line = open_px(lines, opened, {}, check);
    } catch (const missing_data_error& e) {
        // An empty or binary file is not a PX file whose keywords are missing.
        if (e.why() != missing_data_error::cause::no_data_line) return report({1, E, "missing-data", e.explained()});
        has_data = false;
        // Without a DATA line, the last line read takes its place, so findings about missing
        // keywords have a line. The minimum of 1 covers a reader that has counted no line.
        opened.model.data_line = std::max<uint64_t>(lines.line_number(), 1);
    } catch (const std::runtime_error& e) {
        std::string_view message = e.what();
        // The header reader refuses UTF-16 at its first bytes, before any statement.
        if (message == utf16_refusal) return report({1, E, "utf-16", std::string(message)});
        // A list too long to hold ends the reading there.
        if (message == "a header list exceeds 4 GiB")
            return report({std::max<uint64_t>(lines.line_number(), 1), E, "list-size", std::string(message)});
        // Any other failure says nothing about a rule of the format, so the caller gets it as an
        // exception.
        throw;
    }
    std::vector<finding> header;
    checker(model, header, check).check_header();
    std::stable_sort(header.begin(), header.end(), [](const finding& a, const finding& b) { return a.line < b.line; });
    for (const finding& f : header) report(f);
    // Comes after the header's findings, so a file without data still has its whole header checked
    // before the missing data is reported.
    if (!has_data) return report({model.data_line, E, "missing-data", "no line begins with DATA="});
    check_data(lines, first_line, opened.shape, text_decoder(detect_encoding(model.clues).name), report);
}

}  // namespace cubeflat_core
