#include "header.hpp"

#include "utils.hpp"

#include <stdexcept>

namespace cubeflat_core {

namespace {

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
void take_list(item_lists& lists, std::string_view name, std::string_view list) {
    auto [entry, created] = lists.try_emplace(std::string(trim_view(name)));
    if (!created) return;
    for (std::string_view item : split_quoted_list_sv(list)) entry->second.emplace_back(item);
}

void take_key(dimension_model& model, std::string_view name, std::string_view list) {
    std::string_view kind = trim_view(list);
    if (kind != "VALUES" && kind != "CODES") return;
    std::string dim(trim_view(name));
    if (model.keyed.insert(dim).second) model.keys.push_back({std::move(dim), kind == "CODES"});
}

void read_statement(std::string_view st, dimension_model& model) {
    size_t eq = st.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = trim_view(st.substr(0, eq));
    if (key == "STUB" || key == "HEADING")
        for (std::string_view item : split_quoted_list_sv(st.substr(eq + 1)))
            model.dimensions.emplace_back(item);
    std::string_view name, list;
    if (match_list_statement(st, "VALUES", name, list))
        take_list(model.values, name, list);
    else if (match_list_statement(st, "CODES", name, list))
        take_list(model.codes, name, list);
    else if (match_list_statement(st, "KEYS", name, list))
        take_key(model, name, list);
}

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

}  // namespace

std::string_view read_header(line_reader& lines, dimension_model& model) {
    std::string statement;
    size_t line_at = 0;  // where the current line starts in `statement`
    bool in_quotes = false;
    bool at_line_start = true;
    bool first = true;
    std::string_view part;
    // Lines come in parts so that a data section on the "DATA=" line is never held whole.
    while (lines.next_part(part)) {
        if (at_line_start) {
            // A byte-order mark would hide the first statement's keyword.
            if (first && part.substr(0, 3) == "\xEF\xBB\xBF") part.remove_prefix(3);
            first = false;
            if (part.substr(0, 5) == "DATA=") return part.substr(5);
            line_at = statement.size();
        }
        statement.append(part);
        at_line_start = lines.line_ended();
        if (at_line_start && completes_statement(std::string_view(statement).substr(line_at), in_quotes)) {
            read_statement(statement, model);
            statement.clear();
            in_quotes = false;
        }
    }
    throw std::runtime_error("DATA= section not found in PX file");
}

cube resolve_cube(const dimension_model& model) {
    cube result;
    for (const std::string& dim : model.dimensions) {
        cube_dimension d;
        d.name = std::string(trim_view(dim));
        auto values = model.values.find(d.name);
        if (values != model.values.end()) d.labels = values->second;
        else d.labels.push_back(d.name);
        auto codes = model.codes.find(d.name);
        d.codes = codes != model.codes.end() ? codes->second : d.labels;
        result.dims.push_back(std::move(d));
    }
    std::unordered_map<std::string_view, size_t> first_dim;
    for (size_t d = result.dims.size(); d-- > 0;) first_dim[result.dims[d].name] = d;
    for (const key_statement& key : model.keys)
        if (auto found = first_dim.find(key.name); found != first_dim.end())
            result.keys.push_back({found->second, key.by_codes});
    return result;
}

}  // namespace cubeflat_core
