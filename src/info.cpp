/*
 * Builds the two summaries of a PX file, one as aligned text lines and one as a JSON object. Both
 * open the source through open_px with UTF-8 forced on, then read two results side by side: the
 * model, whose names and texts are raw header bytes, and the cube, whose names and labels are
 * already decoded. Raw text therefore goes through the cube's decoder before it is written, while
 * comparisons between names are made on raw bytes. The text form goes on to read the data section;
 * the JSON form stops at the header.
 */
#include "info.hpp"

#include "px_file.hpp"
#include "meaning.hpp"
#include "utils.hpp"

#include <cstdint>

namespace cubeflat_core {

namespace {

constexpr size_t labels_shown = 5;

// Names and texts are shown in UTF-8 whatever the reading options.
open_options utf8_options(const reading_options& reading) {
    // Works on a copy, so the caller's options keep their own utf8 setting. The functions below
    // dereference the cube's decoder without a null check and rely on utf8 being set here.
    open_options options{reading, false, {}};
    options.reading.utf8 = true;
    return options;
}

// 1234567 as "1,234,567".
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits left are a multiple of three: for 1234567 that is at
        // i = 1 (6 left) and i = 4 (3 left). The test on i keeps 123456 from starting with a
        // comma.
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The keyword loop is the outer one, so a TITLE without a language is preferred to a CONTENTS in
// the shown language.
std::string title(const dimension_model& model, const cube& c) {
    for (const char* keyword : {"TITLE", "CONTENTS"})
        for (const std::string& language : {c.language, std::string()})
            if (const header_statement* st = model.find(keyword, language))
                return c.decoder->decode(unquote_text(st->value));
    return "(none)";
}

std::string languages(const dimension_model& model, const cube& c) {
    std::string line;
    for (const std::string& language : model.language_list()) {
        if (!line.empty()) line += ", ";
        line += c.decoder->decode(language);
        // Codes are compared as raw bytes, before decoding. When the shown language is also the
        // default, it is marked only as the default.
        if (language == model.default_language()) line += " (default)";
        else if (language == c.language) line += " (shown)";
    }
    return line.empty() ? "none given" : line;
}

// A label as --info lists it: in double quotes (inner ones doubled) when it holds a comma or a
// quote, so that a list of labels cannot be misread.
std::string listed(std::string_view label) {
    if (label.find_first_of(",\"") == std::string_view::npos) return std::string(label);
    std::string out = "\"";
    for (char ch : label) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

// The name and labels in the cube are UTF-8 already, so they are not decoded again. With 7
// positions the first five labels are listed, followed by ", ...".
std::string dimension_line(const cube_dimension& d) {
    size_t n = d.positions();
    std::string line = "  " + d.name + ": " + grouped(n) + (n == 1 ? " value: " : " values: ");
    for (size_t p = 0; p < n && p < labels_shown; ++p) line += (p ? ", " : "") + listed(d.label(p));
    if (n > labels_shown) line += ", ...";
    return line + "\n";
}

// Dimensions of 2 and 3 positions give "2 x 3 = 6 cells"; without dimensions the product is empty,
// which is one cell.
std::string cube_line(const cube& c) {
    std::string sizes;
    uint64_t cells = 1;
    bool overflow = false;
    for (const cube_dimension& d : c.dims) {
        sizes += (sizes.empty() ? "" : " x ") + grouped(d.positions());
        // Once the product has passed 64 bits the flag stays set and the multiplication is
        // skipped, so a wrapped value is never shown as the count.
        overflow = overflow || __builtin_mul_overflow(cells, d.positions(), &cells);
    }
    std::string line = sizes.empty() ? "1 cell" : sizes + " = " + (overflow ? "too many" : grouped(cells)) + " cells";
    if (c.keys.empty()) return line + ", dense";
    line += ", keyed by ";
    for (size_t k = 0; k < c.keys.size(); ++k)
        line += (k ? ", " : "") + c.dims[c.keys[k].dim].name + (c.keys[k].by_codes ? " (codes)" : " (values)");
    return line;
}

bool blank(std::string_view line) { return trim_view(line).find_first_not_of(" \t") == std::string_view::npos; }

// A line longer than the buffer comes in parts; it counts once, where a part of it holds more
// than blanks.
uint64_t count_data_lines(line_reader& lines, std::string_view first_line) {
    uint64_t count = 0, counted = 0;  // counted: the number of the line counted last
    auto see = [&](std::string_view part) {
        // Parts of one line share its line number, so a line already counted is skipped. A blank
        // part leaves the number unrecorded, and a later part of the same line can still count it.
        if (blank(part) || lines.line_number() == counted) return;
        counted = lines.line_number();
        ++count;
    };
    // This must come before the first next_part, because the view is valid only until the next
    // read.
    see(first_line);
    std::string_view part;
    while (lines.next_part(part)) see(part);
    return count;
}

}  // namespace

std::string describe_px(byte_source& source, const reading_options& options, interrupt_check check) {
    line_reader lines(source);
    px_header header;
    std::string_view first_line = open_px(lines, header, utf8_options(options), check);
    const dimension_model& model = header.model;
    const cube& c = header.shape;
    std::string text = "Title:      " + title(model, c) + "\n";
    text += "Encoding:   " + c.decoder->decode(c.encoding.name) + " (" + c.decoder->decode(c.encoding.reason) + ")\n";
    text += "Languages:  " + languages(model, c) + "\n";
    text += "Dimensions: " + grouped(c.dims.size()) + "\n";
    for (const cube_dimension& d : c.dims) text += dimension_line(d);
    text += "Cube:       " + cube_line(c) + "\n";
    // Counting comes last because it reads the source to its end, which also uses up first_line.
    text += "Data lines: " + grouped(count_data_lines(lines, first_line)) + "\n";
    return text;
}

}  // namespace cubeflat_core

namespace cubeflat_core {

namespace {

// Appends `, "key": ` to a JSON object being written.
void json_key(std::string& out, const char* key) {
    out += ", \"";
    out += key;
    out += "\": ";
}

// The statement's text in the cube's language, else the default one's, decoded; null when absent.
void json_text(std::string& out, const dimension_model& model, const cube& c, const char* keyword) {
    // Language is the outer loop, so a statement in the cube's language wins over one without a
    // language even when it stands later in the header.
    for (const std::string& language : {c.language, std::string()})
        for (const header_statement& st : model.statements)
            if (st.keyword == keyword && st.language == language) {
                append_json_string(out, c.decoder->decode(unquote_text(st.value)));
                return;
            }
    out += "null";
}

// The frequency in TIMEVAL("name")=TLIST(A1),...; empty when the dimension has none.
std::string time_frequency(const dimension_model& model, std::string_view name) {
    for (const header_statement& st : model.statements) {
        if (st.keyword != "TIMEVAL" || !st.language.empty() || st.subkeys.size() != 1 || st.subkeys[0] != name)
            continue;
        return std::string(read_timeval(st.value).frequency);
    }
    return {};
}

// Left undecoded so that it can be compared with the raw dimension names.
std::string content_dimension(const dimension_model& model) {
    const header_statement* st = model.find("CONTVARIABLE");
    return st ? unquote_text(st->value) : std::string();
}

}  // namespace

std::string describe_px_json(byte_source& source, const reading_options& options, std::string_view path,
                             uint64_t size, interrupt_check check) {
    line_reader lines(source);
    px_header header;
    open_px(lines, header, utf8_options(options), check);
    const dimension_model& model = header.model;
    const cube& c = header.shape;
    std::string out = "{\"path\": ";
    append_json_string(out, repaired_utf8(path));
    json_key(out, "size");
    out += std::to_string(size);
    json_key(out, "title");
    json_text(out, model, c, "TITLE");
    json_key(out, "matrix");
    json_text(out, model, c, "MATRIX");
    json_key(out, "encoding");
    append_json_string(out, c.decoder->decode(c.encoding.name));
    json_key(out, "encoding_rule");
    append_json_string(out, c.decoder->decode(c.encoding.reason));
    json_key(out, "languages");
    out += "[";
    for (const std::string& language : model.language_list()) {
        // The opening bracket is the last character only before the first item, so this puts
        // commas between items without a counter.
        if (out.back() != '[') out += ", ";
        append_json_string(out, c.decoder->decode(language));
    }
    out += "]";
    json_key(out, "dimensions");
    out += "[";
    std::string content = content_dimension(model);
    uint64_t cells = 1;
    bool overflow = false;
    for (size_t i = 0; i < c.dims.size(); ++i) {
        const cube_dimension& d = c.dims[i];
        // The cube's name may be translated and is decoded, so it could not be matched with
        // TIMEVAL or CONTVARIABLE. The same index works in both lists because dimension i of a
        // language is dimension i of the default one, and a UTF-8 reading uses the split view that
        // model.dimensions holds.
        std::string raw(trim_view(model.dimensions[i]));
        out += i ? ", {\"name\": " : "{\"name\": ";
        append_json_string(out, d.name);
        json_key(out, "values");
        out += std::to_string(d.positions());
        json_key(out, "time_frequency");
        std::string frequency = time_frequency(model, raw);
        if (frequency.empty()) out += "null";
        else append_json_string(out, c.decoder->decode(frequency));
        json_key(out, "content");
        out += raw == content ? "true}" : "false}";
        overflow = overflow || __builtin_mul_overflow(cells, d.positions(), &cells);
    }
    out += "]";
    json_key(out, "cells");
    // A product beyond 64 bits is given as null, so a reader must not take null for zero cells.
    out += overflow ? "null" : std::to_string(cells);
    json_key(out, "layout");
    out += c.keys.empty() ? "\"dense\"" : "\"keyed\"";
    json_key(out, "last_updated");
    json_text(out, model, c, "LAST-UPDATED");
    return out + "}";
}

}  // namespace cubeflat_core
