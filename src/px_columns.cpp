#include "px_columns.hpp"

#include <cerrno>
#include <new>

namespace cubeflat_core::px_write {

namespace {

std::string arrow_format(const ArrowSchema* s) {
    return s->dictionary ? "dictionary of " + std::string(s->dictionary->format) : std::string(s->format);
}

}  // namespace

table_columns columns_of(const ArrowSchema& schema) {
    if (std::string_view(schema.format) != "+s") refuse("the data is not a table of columns");
    table_columns t;
    std::unordered_map<std::string, int> index;
    std::vector<std::string> names;
    for (int64_t i = 0; i < schema.n_children; ++i) {
        names.emplace_back(schema.children[i]->name ? schema.children[i]->name : "");
        index[names.back()] = static_cast<int>(i);
    }
    std::vector<bool> taken(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const ArrowSchema* s = schema.children[i];
        const std::string& name = names[i];
        if (taken[i]) continue;
        if (name == "value") {
            std::string_view f = s->format;
            if (s->dictionary || !(integer_format(f) || f == "g" || f == "f"))
                refuse("column \"value\" is not numeric (Arrow format \"" + arrow_format(s) + "\")");
            t.value = static_cast<int>(i);
            t.value_format = f[0];
            continue;
        }
        if (name == "symbol" && std::string_view(s->format) == "n") continue;  // no marks at all
        column_type type;
        if (!text_type(s, type))
            refuse("column " + quoted(name) + " is neither text nor categorical (Arrow format \"" + arrow_format(s) + "\")");
        if (name == "symbol") {
            t.symbol = static_cast<int>(i);
            t.symbol_type = type;
            continue;
        }
        dimension d;
        d.column = static_cast<int>(i);
        d.type = type;
        d.name = name;
        std::string base = name.substr(0, name.size() - 5);
        if (ends_with(name, "_code") && index.count(base + "_label")) {
            d.code_column = d.column;
            d.code_type = type;
            d.column = index[base + "_label"];
            if (!text_type(schema.children[d.column], d.type))
                refuse("column " + quoted(base + "_label") + " is neither text nor categorical");
            d.name = base;
            taken[d.column] = true;
        } else if (ends_with(name, "_label") && index.count(name.substr(0, name.size() - 6) + "_code")) {
            base = name.substr(0, name.size() - 6);
            d.name = base;
            d.code_column = index[base + "_code"];
            if (!text_type(schema.children[d.code_column], d.code_type))
                refuse("column " + quoted(base + "_code") + " is neither text nor categorical");
            taken[d.code_column] = true;
        }
        check_text("dimension name", d.name);
        if (d.name.empty()) refuse("a dimension column has no name");
        t.dims.push_back(std::move(d));
    }
    if (t.value < 0) refuse("the data has no \"value\" column");
    if (t.dims.empty()) refuse("the data has no dimension column");
    return t;
}

void bind_dimensions(table_columns& t, const ArrowArray& batch) {
    for (dimension& d : t.dims) {
        d.ids.bind(batch.children[d.column], d.type);
        if (d.code_column >= 0) d.code_ids.bind(batch.children[d.code_column], d.code_type);
    }
}

// Learns every dimension's values in first-seen order; returns the number of rows.
int64_t learn_values(stream_pass& pass, table_columns& t, interrupt_check check) {
    std::vector<uint64_t> scratch;
    int64_t rows = 0;
    while (const ArrowArray* batch = pass.next()) {
        rows += batch->length;
        if (check) check();
        bind_dimensions(t, *batch);
        scratch.assign(static_cast<size_t>(batch->length), 0);
        for (dimension& d : t.dims)
            if (!d.fixed) d.add_positions(0, batch->length, 0, scratch.data());
    }
    return rows;
}

}  // namespace cubeflat_core::px_write
