#include "csv_writer.hpp"

#include "column_names.hpp"
#include "csv_rows.hpp"
#include "utils.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace cubeflat_core {

namespace {

// UTF-8 output is meant for tools that read it as a table, so its names are made unique
// there; otherwise the header keeps the file's names as they stand.
void write_header_line(const cube& c, bool include_codes, bool include_labels, const std::vector<bool>& dated,
                       const table_meaning* meaning, annotations extra, out_buffer& out) {
    std::vector<std::string> names = column_names(c, include_codes, include_labels, dated,
                                                  extra.code_names ? &meaning->identifiers : nullptr);
    std::vector<std::string> cell_columns{"value", "symbol"};
    if (extra.units) cell_columns.push_back("unit");
    if (extra.notes) cell_columns.insert(cell_columns.end(), {"flag", "note"});
    if (c.decoder) make_names_unique(names, cell_columns);
    std::string line;
    for (const std::string& name : names) {
        if (!line.empty()) line += ',';
        append_csv_field(line, name);
    }
    for (const std::string& name : cell_columns)
        if (name != "symbol") line += "," + name;
    out.append(line + "\n");
}

// By dimension: whether it gets a date column.
std::vector<bool> dated_dimensions(const cube& c, const table_meaning* meaning, annotations extra) {
    std::vector<bool> dated(c.dims.size(), false);
    if (meaning && extra.dates)
        for (size_t d = 0; d < dated.size(); ++d) dated[d] = meaning->time[d].time;
    return dated;
}

template <bool annotated>
void write_rows(const csv_fields& fields, cell_reader& cells, out_buffer& out, interrupt_check check) {
    csv_rows rows(fields, cells.position());
    interrupt_ticker ticker(check);
    std::string_view value;
    while (!out.failed() && cells.next(value)) {
        try {
            ticker.tick();
        } catch (...) {
            out.discard();  // a stopped conversion hands nothing more to the sink
            throw;
        }
        rows.template write<annotated>(value, cells.special(), cells.high(), cells.position(), cells.changed_from(),
                                       out);
    }
}

}  // namespace

// Flattened so that the cell walk and the field writers are inlined into this loop however
// many other callers (the checker, the Arrow writer) they have.
[[gnu::flatten]] void write_csv(const cube& c, cell_reader& cells, bool include_codes, bool include_labels,
                                out_buffer& out, interrupt_check check, const table_meaning* meaning,
                                annotations extra) {
    std::vector<bool> dated = dated_dimensions(c, meaning, extra);
    if (!meaning) extra = {};
    write_header_line(c, include_codes, include_labels, dated, meaning, extra, out);
    csv_fields fields(c, include_codes, include_labels, dated, meaning, extra, check);
    if (extra.units || extra.notes)
        write_rows<true>(fields, cells, out, check);
    else
        write_rows<false>(fields, cells, out, check);
}

}  // namespace cubeflat_core
