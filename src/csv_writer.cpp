#include "csv_writer.hpp"

#include "utils.hpp"

#include <string>
#include <vector>

namespace cubeflat_core {

namespace {

void write_header_line(const cube& c, bool include_codes, bool include_labels, out_buffer& out) {
    std::string line;
    for (const cube_dimension& dim : c.dims) {
        if (include_codes && include_labels) {
            if (!line.empty()) line += ',';
            append_csv_field(line, dim.name + "_code");
            line += ',';
            append_csv_field(line, dim.name + "_label");
        } else if (include_codes || include_labels) {
            if (!line.empty()) line += ',';
            append_csv_field(line, dim.name);
        }
    }
    line += ",value\n";
    out.append(line);
}

// Writes one row per cell. The dimension fields are escaped once per position, and the
// fields of all but the last dimension are kept joined, since they change only when the
// last one wraps.
class csv_rows {
public:
    csv_rows(const cube& c, bool include_codes, bool include_labels) : decoder_(c.decoder.get()) {
        for (const cube_dimension& dim : c.dims) {
            std::vector<std::string> fields;
            for (size_t p = 0; p < dim.positions(); ++p) {
                std::string field;
                if (include_codes) {
                    append_csv_field(field, dim.code(p));
                    field += ',';
                }
                if (include_labels) {
                    append_csv_field(field, dim.label(p));
                    field += ',';
                }
                fields.push_back(std::move(field));
            }
            fields_.push_back(std::move(fields));
        }
        // Rows start with a comma wherever no dimension field comes before the value.
        if (c.dims.empty() || !(include_codes || include_labels)) joined_ = ",";
        join_end_.assign(c.dims.size() + 1, joined_.size());
    }

    // Writes the row of the cell that `cells` handed out last. A value that trims to a lone
    // "." is left empty.
    void write(std::string_view value, const cell_reader& cells, out_buffer& out) {
        const std::vector<size_t>& position = cells.position();
        if (cells.changed_from() + 1 < position.size()) join_from(cells.changed_from(), position);
        std::string_view last = fields_.empty() ? std::string_view() : fields_.back()[position.back()];
        bool quote = cells.special();
        if (!value.empty() && (value[0] == '.' || value[0] == '"') && trim_view(value) == ".") {
            value = {};
            quote = false;
        }
        if (decoder_ && cells.high()) {
            value = decoded(value);
            quote = needs_csv_quotes(value);
        }
        out.put_row(joined_, last, value, quote);
    }

private:
    // Rejoins the fields of dimension `from` onwards, all but the last one.
    void join_from(size_t from, const std::vector<size_t>& position) {
        joined_.resize(join_end_[from]);
        for (size_t d = from; d + 1 < fields_.size(); ++d) {
            joined_ += fields_[d][position[d]];
            join_end_[d + 1] = joined_.size();
        }
    }

    std::string_view decoded(std::string_view value) {
        decoded_.clear();
        decoder_->append(value, decoded_);
        return decoded_;
    }

    const text_decoder* decoder_;
    std::string decoded_;
    std::vector<std::vector<std::string>> fields_;
    std::string joined_;            // the fields of all but the last dimension
    std::vector<size_t> join_end_;  // where the field of each dimension starts in joined_
};

}  // namespace

// Flattened so that the cell walk and the field writers are inlined into this loop however
// many other callers (the checker, the Arrow writer) they have.
[[gnu::flatten]] void write_csv(const cube& c, cell_reader& cells, bool include_codes, bool include_labels,
                                out_buffer& out) {
    write_header_line(c, include_codes, include_labels, out);
    csv_rows rows(c, include_codes, include_labels);
    std::string_view value;
    while (!out.failed() && cells.next(value)) rows.write(value, cells, out);
}

}  // namespace cubeflat_core
