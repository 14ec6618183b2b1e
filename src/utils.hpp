#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text helpers of the converter. Bytes are never decoded: every byte treated specially
// is below 0x80, so UTF-8 sequences pass through whole. None of them throws except
// std::bad_alloc.

// True for the bytes trimmed from both ends of keywords, names, labels, codes and values.
inline bool in_trim_set(char c) { return c == ' ' || c == '"' || c == ';'; }

// View of `s` without leading and trailing spaces, double quotes and semicolons.
// Points into `s`; allocates nothing.
inline std::string_view trim_view(std::string_view s) {
    size_t start = 0, end = s.size();
    while (start < end && in_trim_set(s[start])) ++start;
    while (end > start && in_trim_set(s[end - 1])) --end;
    return s.substr(start, end - start);
}

// trim_view as an owned string.
inline std::string normalize(const std::string& s) { return std::string(trim_view(s)); }

// Cuts a PX list at commas outside double quotes and calls `take` with each item, trimmed;
// empty items are dropped. An unmatched quote makes the rest of the input one item. Items
// point into `input`; allocates nothing.
template <class Take>
void for_each_quoted_item(std::string_view input, Take take) {
    auto item = [&](size_t from, size_t to) {
        std::string_view text = trim_view(input.substr(from, to - from));
        if (!text.empty()) take(text);
    };
    size_t start = 0;
    bool in_quotes = false;
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '"') {
            in_quotes = !in_quotes;
        } else if (input[i] == ',' && !in_quotes) {
            item(start, i);
            start = i + 1;
        }
    }
    item(start, input.size());
}

// The items of for_each_quoted_item as views into `input`; only the list is allocated.
inline std::vector<std::string_view> split_quoted_list_sv(std::string_view input) {
    std::vector<std::string_view> items;
    for_each_quoted_item(input, [&](std::string_view item) { items.push_back(item); });
    return items;
}

// split_quoted_list_sv with owned items.
inline std::vector<std::string> split_quoted_list(const std::string& input) {
    std::vector<std::string> items;
    for (std::string_view item : split_quoted_list_sv(input)) items.emplace_back(item);
    return items;
}

// True when a CSV field must be quoted: it holds a comma, a line feed or a double quote.
inline bool needs_csv_quotes(std::string_view field) {
    for (char c : field)
        if (c == ',' || c == '\n' || c == '"') return true;
    return false;
}

// Appends `field` to `out` as one CSV field: bare, or enclosed in double quotes with
// inner double quotes doubled when it holds a comma, line feed or double quote.
inline void append_csv_field(std::string& out, std::string_view field) {
    if (!needs_csv_quotes(field)) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// One CSV field as written to the output (see append_csv_field).
inline std::string csv_escape(const std::string& field) {
    std::string out;
    append_csv_field(out, field);
    return out;
}

// Appends `text` to `out` as a JSON string: quoted, with quotes, backslashes and control
// characters escaped. Bytes of 0x80 or more pass as they are (the caller gives UTF-8).
inline void append_json_string(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += "\\u00";
            out.push_back(hex[(c >> 4) & 0xF]);
            out.push_back(hex[c & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}
