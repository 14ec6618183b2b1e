#pragma once

// What the cells of a cube mean beyond their values: the first day of each time period, what
// each mark stands for, and the unit of each cell. Read once from the header model, then
// looked up by position while the writers walk the cells.

#include "header.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cubeflat_core {

// The columns a conversion adds to the plain ones, and how it names and reads dimensions.
struct annotations {
    bool dates = false;  // `<name>_date` after each time dimension's columns
    bool units = false;  // `unit` after the cell columns
    bool notes = false;  // `flag` and `note` at the end
    bool code_names = false;  // dimension columns named by table_meaning::identifiers
    // The time dimension, by its name in the cube or its identifier; empty: recognised from
    // the header (see dimension_time).
    std::string time;
    bool any() const { return dates || units || notes || code_names || !time.empty(); }
};

// A day as a count from 1970-01-01 (Arrow's date32), or no_date.
constexpr int32_t no_date = INT32_MIN;

// The day as YYYY-MM-DD.
std::string iso_date(int32_t day);

// A period read as the first day it covers. `frequency` is one of A, H, Q, M, W or 0 (not
// known): it decides what the compact forms mean (`20041` is a half-year under H, a quarter
// under Q; `200405` a month under M or without a frequency, a week under W; `2004` a year
// under A or without a frequency). Lettered forms
// (`2004M09`, `2004Q1`, `2004K1`, `2004H1`, `2004W05`) read the same under any frequency.
// `U` is the Norwegian letter for a week, as `K` is the Nordic one for a quarter.
// Sets `read_as` to the frequency of the form read. Returns no_date when the text is no period.
int32_t period_start(std::string_view text, char frequency, char& read_as);

// A period as its frequency (A, H, Q, M or W), year and part of the year (0 for a year).
struct period {
    char frequency;
    int year;
    int part;
    bool lettered;  // written with a letter (2004M09, 2015K1), not in its frequency's compact form

    bool same_as(const period& o) const { return frequency == o.frequency && year == o.year && part == o.part; }
};

// The period `text` names under `frequency`, read as period_start reads it; false when it
// names none (`X004`, week 53 of a year of 52 ISO weeks).
bool read_period(std::string_view text, char frequency, period& out);

// The period after `p`: the next year's first part after the last part of a year.
period next_period(period p);

// A TIMEVAL value as written: `TLIST(F),"p1","p2",...` or the range `TLIST(F,"first"-"last")`.
struct timeval_list {
    bool tlist = false;            // begins with TLIST( and closes it
    std::string_view frequency;    // what TLIST( holds before any comma, trimmed: "A1", "K"
    char letter = 0;               // what that reads as: A, H, Q, M, W, or 0 (not known)
    bool range = false;            // the range form
    std::vector<std::string_view> periods;  // the listed periods, or the range's two ends (none without a '-')
};

// Splits a TIMEVAL value into its parts, viewing `value`; reads no period.
timeval_list read_timeval(std::string_view value);

// The time of one dimension: its frequency and the first day of each position's period.
// A dimension is time when TIMEVAL names it, VARIABLE-TYPE types it T or Time, or the option
// names it; its periods are then those of TIMEVAL, else its codes when they all read as
// periods of one frequency, else its labels when they do, else its codes as far as they read.
// Without the option, a dimension is also time when its name in one of the file's languages
// is a word for time (year, Periodo, kuukausi, ...) and its codes, or else its labels, all read
// as periods of one frequency.
struct dimension_time {
    bool time = false;
    char frequency = 0;    // A, H, Q, M, W, or 0 when unknown
    std::vector<int32_t> days;  // one per position when `time`; no_date where unreadable
};

// A DATANOTECELL mark or a CELLNOTE text and the cells it applies to.
struct cell_note {
    std::vector<size_t> at;  // per dimension: its position, or SIZE_MAX for any
    std::string text;

    bool applies(const std::vector<size_t>& position) const {
        for (size_t d = 0; d < at.size(); ++d)
            if (at[d] != SIZE_MAX && at[d] != position[d]) return false;
        return true;
    }
};

// What the header says about one dimension, in the cube's language and text; empty where
// it says nothing.
struct dimension_facts {
    std::string variable_type;  // VARIABLE-TYPE
    std::string map;            // MAP
    std::string elimination;    // ELIMINATION: YES, NO or the label of the total
    std::string note;           // NOTEX and NOTE texts, joined by line feeds
    std::vector<std::pair<std::string, std::string>> value_notes;  // label, VALUENOTE(X) texts
    bool content = false;       // named by CONTVARIABLE
    // Of the content dimension, per position: keyword and text of the statements about it.
    std::vector<std::vector<std::pair<std::string, std::string>>> contents;
};

struct table_meaning {
    std::vector<dimension_time> time;  // one per dimension of the cube
    // One per dimension: its VARIABLECODE, else its name in the default language; decoded as
    // the cube is. The same in every language.
    std::vector<std::string> identifiers;
    std::vector<dimension_facts> facts;  // one per dimension of the cube
    std::string title;                   // TITLE
    // Each mark the data can hold and what it means, in the cube's language and text.
    std::vector<std::pair<std::string, std::string>> symbols;
    // UNITS: one per position of the content dimension, or a single one for every cell.
    size_t unit_dim = SIZE_MAX;  // the content dimension, SIZE_MAX without one
    std::vector<std::string> units;

    std::vector<cell_note> flags;  // DATANOTECELL, in file order
    std::vector<cell_note> notes;  // CELLNOTE and CELLNOTEX, in file order
    // The notes depend on the positions of the dimensions before this one only: they stay
    // the same while only later dimensions move.
    size_t note_dims = 0;

    // The texts of the notes in `list` that apply at `position`, joined by line feeds, into
    // `out`, which is cleared first.
    static void join_notes(const std::vector<cell_note>& list, const std::vector<size_t>& position,
                           std::string& out) {
        out.clear();
        for (const cell_note& note : list)
            if (note.applies(position)) {
                if (!out.empty()) out += '\n';
                out += note.text;
            }
    }

    // The unit of the cell at `position`.
    std::string_view unit(const std::vector<size_t>& position) const {
        if (units.empty()) return {};
        return unit_dim == SIZE_MAX ? std::string_view(units[0]) : std::string_view(units[position[unit_dim]]);
    }
};

// The meaning of the cells of `c`, which resolve_cube made from `model`: texts in the cube's
// language (falling back to the default language's statement), decoded when the cube has a
// decoder. Never throws for what the header holds: what cannot be read is left unknown.
// Throws option_error("no dimension \"X\" (dimensions: a, b)") when `extra.time` names none.
// Allocates.
table_meaning read_meaning(const dimension_model& model, const cube& c, const annotations& extra = {});

}  // namespace cubeflat_core
