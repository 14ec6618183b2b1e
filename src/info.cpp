#include "info.hpp"

#include "utils.hpp"

#include <cstdint>

namespace cubeflat_core {

namespace {

constexpr size_t labels_shown = 5;

// 1234567 as "1,234,567".
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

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
        line += language;
        if (language == model.default_language()) line += " (default)";
        else if (language == c.language) line += " (shown)";
    }
    return line.empty() ? "none given" : line;
}

std::string dimension_line(const cube_dimension& d) {
    size_t n = d.positions();
    std::string line = "  " + d.name + ": " + grouped(n) + (n == 1 ? " value: " : " values: ");
    for (size_t p = 0; p < n && p < labels_shown; ++p) line += (p ? ", " : "") + std::string(d.label(p));
    if (n > labels_shown) line += ", ...";
    return line + "\n";
}

std::string cube_line(const cube& c) {
    std::string sizes;
    uint64_t cells = 1;
    bool overflow = false;
    for (const cube_dimension& d : c.dims) {
        sizes += (sizes.empty() ? "" : " x ") + grouped(d.positions());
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

uint64_t count_data_lines(line_reader& lines, std::string_view first_line) {
    uint64_t count = blank(first_line) ? 0 : 1;
    std::string_view line;
    while (lines.next(line)) count += !blank(line);
    return count;
}

}  // namespace

std::string describe_px(byte_source& source, const reading_options& options) {
    line_reader lines(source);
    dimension_model model;
    std::string_view first_line = read_header(lines, model);
    reading_options utf8 = options;
    utf8.utf8 = true;
    cube c = resolve_cube(model, utf8);
    std::string text = "Title:      " + title(model, c) + "\n";
    text += "Encoding:   " + c.encoding.name + " (" + c.encoding.reason + ")\n";
    text += "Languages:  " + languages(model, c) + "\n";
    text += "Dimensions: " + grouped(c.dims.size()) + "\n";
    for (const cube_dimension& d : c.dims) text += dimension_line(d);
    text += "Cube:       " + cube_line(c) + "\n";
    text += "Data lines: " + grouped(count_data_lines(lines, first_line)) + "\n";
    return text;
}

}  // namespace cubeflat_core
