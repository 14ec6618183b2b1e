#include "cubeflat.hpp"

#include "utils.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The converter pulls input and pushes output in large chunks through these, so that a
// stream, a file descriptor or a Python object costs one virtual call per chunk, not per byte.
struct byte_source {
    virtual ~byte_source() = default;
    // Fills up to `n` bytes of `buf`; returns 0 only at the end of the input.
    virtual size_t read(char* buf, size_t n) = 0;
};

struct byte_sink {
    virtual ~byte_sink() = default;
    // Returns false once the sink accepts no further output.
    virtual bool write(const char* data, size_t n) = 0;
};

// Splits the input into lines at LF, CR LF and lone CR, so every kind of line end reads
// alike without a normalised copy of the input. Lines are views into one reused buffer,
// which grows only for a line longer than itself.
class line_reader {
public:
    explicit line_reader(byte_source& source) : source_(source) {}

    // Sets `line` to the next line without its line end, valid until the next call.
    // Returns false at the end of the input. Exceptions of the source propagate.
    bool next(std::string_view& line) {
        for (;;) {
            const char* begin = buf_.get() + begin_;
            const char* end = buf_.get() + end_;
            const char* from = begin + scanned_;
            // Lines ending in a lone CR would otherwise search the rest of the buffer for a
            // LF once per line.
            if (!lf_known_ || buf_.get() + lf_ < from) {
                auto found = static_cast<const char*>(std::memchr(from, '\n', end - from));
                lf_ = (found ? found : end) - buf_.get();
                lf_known_ = true;
            }
            const char* lf = lf_ < end_ ? buf_.get() + lf_ : nullptr;
            const char* stop = lf ? lf : end;
            auto cr = static_cast<const char*>(std::memchr(from, '\r', stop - from));
            if (cr && (cr + 1 < end || at_end_)) {
                bool crlf = cr + 1 < end && cr[1] == '\n';
                return take(line, cr - begin, (cr - begin) + (crlf ? 2 : 1));
            }
            if (!cr && lf) return take(line, lf - begin, (lf - begin) + 1);
            if (!cr && at_end_) return end_ > begin_ && take(line, end_ - begin_, end_ - begin_);
            // A CR as the last byte read may still be followed by its LF.
            scanned_ = (cr ? cr : end) - begin;
            fill();
        }
    }

private:
    static constexpr size_t initial_capacity = size_t(1) << 16;

    bool take(std::string_view& line, size_t length, size_t consumed) {
        line = std::string_view(buf_.get() + begin_, length);
        begin_ += consumed;
        scanned_ = 0;
        return true;
    }

    void fill() {
        lf_known_ = false;
        if (begin_ > 0) {
            std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == capacity_) grow();
        size_t n = source_.read(buf_.get() + end_, capacity_ - end_);
        if (n == 0) at_end_ = true;
        end_ += n;
    }

    void grow() {
        size_t capacity = capacity_ ? capacity_ * 2 : initial_capacity;
        std::unique_ptr<char[]> bigger(new char[capacity]);
        if (end_) std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        capacity_ = capacity;
    }

    byte_source& source_;
    std::unique_ptr<char[]> buf_{new char[1]};
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t scanned_ = 0;  // bytes after begin_ known to hold no line end
    size_t lf_ = 0;       // offset of the first LF at or after the scan, or end_ for none
    bool lf_known_ = false;
    bool at_end_ = false;
};

// Copies the few bytes of a field without a library call: fixed-size copies that overlap
// inside [s, s + size) compile to plain moves.
inline char* copy_short(char* out, std::string_view s) {
    const char* in = s.data();
    size_t n = s.size();
    if (n >= 8 && n <= 16) {
        std::memcpy(out, in, 8);
        std::memcpy(out + n - 8, in + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(out, in, 4);
        std::memcpy(out + n - 4, in + n - 4, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) out[i] = in[i];
    } else {
        std::memcpy(out, in, n);
    }
    return out + n;
}

// Collects output into one reused buffer and hands it to the sink in large chunks.
class out_buffer {
public:
    explicit out_buffer(byte_sink& sink) : sink_(sink), buf_(new char[capacity_]) {}

    bool failed() const { return failed_; }

    void append(std::string_view s) {
        char* p = room(s.size());
        std::memcpy(p, s.data(), s.size());
        used_ += s.size();
    }

    // One data row: `lead` and `last` (the dimension fields, each with its comma), then the
    // value field, quoted when `quote` is set, then a line feed.
    void put_row(std::string_view lead, std::string_view last, std::string_view value, bool quote) {
        char* const start = room(lead.size() + last.size() + 2 * value.size() + 3);
        char* p = copy_short(start, lead);
        p = copy_short(p, last);
        if (quote) {
            *p++ = '"';
            for (char c : value) {
                if (c == '"') *p++ = '"';
                *p++ = c;
            }
            *p++ = '"';
        } else {
            p = copy_short(p, value);
        }
        *p++ = '\n';
        used_ += p - start;
    }

    // Hands everything buffered to the sink; once it refuses, nothing more is handed over.
    void flush() {
        if (used_ && !failed_) failed_ = !sink_.write(buf_.get(), used_);
        used_ = 0;
    }

private:
    char* room(size_t n) {
        if (n > capacity_ - used_) {
            flush();
            if (n > capacity_) {
                capacity_ = n;
                buf_.reset(new char[capacity_]);
            }
        }
        return buf_.get() + used_;
    }

    byte_sink& sink_;
    size_t capacity_ = size_t(1) << 18;
    std::unique_ptr<char[]> buf_;
    size_t used_ = 0;
    bool failed_ = false;
};

using item_lists = std::unordered_map<std::string, std::vector<std::string>>;

struct key_statement {
    std::string name;
    bool by_codes;
};

struct dimension_model {
    std::vector<std::string> dimensions;
    item_lists values;
    item_lists codes;
    std::vector<key_statement> keys;
};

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

void take_key(std::vector<key_statement>& keys, std::string_view name, std::string_view list) {
    std::string_view kind = trim_view(list);
    if (kind != "VALUES" && kind != "CODES") return;
    std::string dim(trim_view(name));
    for (const key_statement& key : keys)
        if (key.name == dim) return;
    keys.push_back({std::move(dim), kind == "CODES"});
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
        take_key(model.keys, name, list);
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

// Reads the header statements into `model`. Returns what follows "DATA=" on the marker line.
std::string_view read_header(line_reader& lines, dimension_model& model) {
    std::string statement;
    bool in_quotes = false;
    std::string_view line;
    while (lines.next(line)) {
        if (line.substr(0, 5) == "DATA=") return line.substr(5);
        statement.append(line);
        if (completes_statement(line, in_quotes)) {
            read_statement(statement, model);
            statement.clear();
            in_quotes = false;
        }
    }
    throw std::runtime_error("DATA= section not found in PX file");
}

void write_header_line(const dimension_model& model, bool include_codes, bool include_labels,
                       out_buffer& out) {
    std::string line;
    for (const std::string& dim : model.dimensions) {
        std::string name(trim_view(dim));
        if (include_codes && include_labels) {
            if (!line.empty()) line += ',';
            append_csv_field(line, name + "_code");
            line += ',';
            append_csv_field(line, name + "_label");
        } else if (include_codes || include_labels) {
            if (!line.empty()) line += ',';
            append_csv_field(line, name);
        }
    }
    line += ",value\n";
    out.append(line);
}

// One dimension as the walk needs it: the label and code printed at each position.
struct dimension_lists {
    const std::vector<std::string>* labels;
    const std::vector<std::string>* codes;
    size_t positions() const { return labels->empty() ? 1 : labels->size(); }
};

// A dimension without VALUES has one position labelled with its own name; one without
// CODES prints its labels as codes. `fallbacks` owns the lists made up for that.
std::vector<dimension_lists> resolve_lists(const dimension_model& model,
                                           std::vector<std::unique_ptr<std::vector<std::string>>>& fallbacks) {
    std::vector<dimension_lists> lists;
    for (const std::string& dim : model.dimensions) {
        std::string name(trim_view(dim));
        const std::vector<std::string>* labels;
        if (auto found = model.values.find(name); found != model.values.end()) {
            labels = &found->second;
        } else {
            fallbacks.push_back(std::make_unique<std::vector<std::string>>(1, name));
            labels = fallbacks.back().get();
        }
        auto found = model.codes.find(name);
        lists.push_back({labels, found != model.codes.end() ? &found->second : labels});
    }
    return lists;
}

std::string_view item_at(const std::vector<std::string>& list, size_t position) {
    return position < list.size() ? std::string_view(list[position]) : std::string_view();
}

// Walks the cells of the cube in row-major order (last dimension fastest) and writes one
// row per cell. The dimension fields are escaped once per position, and the fields of all
// but the last dimension are kept joined, since they change only when the last one wraps.
class cell_writer {
public:
    cell_writer(const std::vector<dimension_lists>& dims, bool include_codes, bool include_labels)
        : position_(dims.size(), 0) {
        for (const dimension_lists& dim : dims) {
            std::vector<std::string> fields;
            for (size_t p = 0; p < dim.positions(); ++p) {
                std::string field;
                if (include_codes) {
                    append_csv_field(field, item_at(*dim.codes, p));
                    field += ',';
                }
                if (include_labels) {
                    append_csv_field(field, item_at(*dim.labels, p));
                    field += ',';
                }
                fields.push_back(std::move(field));
            }
            fields_.push_back(std::move(fields));
        }
        // Rows start with a comma wherever no dimension field comes before the value.
        if (dims.empty() || !(include_codes || include_labels)) joined_ = ",";
        join_end_.assign(dims.size() + 1, joined_.size());
        join_from(0);
    }

    const std::vector<size_t>& position() const { return position_; }

    // Writes the row of the current cell; `quote` tells whether the value needs CSV quotes.
    // A value that trims to a lone "." is left empty.
    void write(std::string_view value, bool quote, out_buffer& out) const {
        std::string_view last = fields_.empty() ? std::string_view() : fields_.back()[position_.back()];
        if (!value.empty() && (value[0] == '.' || value[0] == '"') && trim_view(value) == ".") {
            value = {};
            quote = false;
        }
        out.put_row(joined_, last, value, quote);
    }

    // Moves to the next cell; false once the last cell has been passed.
    bool advance() {
        for (size_t d = position_.size(); d-- > 0;) {
            if (++position_[d] < fields_[d].size()) {
                if (d + 1 < position_.size()) join_from(d);
                return true;
            }
            position_[d] = 0;
        }
        return false;
    }

private:
    // Rejoins the fields of dimension `from` onwards, all but the last one.
    void join_from(size_t from) {
        joined_.resize(join_end_[from]);
        for (size_t d = from; d + 1 < fields_.size(); ++d) {
            joined_ += fields_[d][position_[d]];
            join_end_[d + 1] = joined_.size();
        }
    }

    std::vector<std::vector<std::string>> fields_;
    std::vector<size_t> position_;
    std::string joined_;              // the fields of all but the last dimension
    std::vector<size_t> join_end_;    // where the field of each dimension starts in joined_
};

// How the data walk sees each byte: blanks separate tokens; a comma or double quote makes
// the token's CSV field quoted.
enum : unsigned char { plain = 0, blank = 1, quoted = 2 };

struct byte_classes {
    unsigned char of[256] = {};
    constexpr byte_classes() {
        for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) of[c] = blank;
        of[static_cast<unsigned char>(',')] = quoted;
        of[static_cast<unsigned char>('"')] = quoted;
    }
};
constexpr byte_classes classes;

// Calls `take(token, quote)` for each blank-separated token of a data line, up to its first
// ";", while `take` returns true. Returns false when `take` asked to stop.
template <class Take>
bool for_each_token(std::string_view line, Take&& take) {
    line = line.substr(0, line.find(';'));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(line.data());
    const unsigned char* end = p + line.size();
    for (;;) {
        while (p < end && classes.of[*p] == blank) ++p;
        if (p == end) return true;
        const unsigned char* start = p;
        unsigned char seen = 0, cls;
        while (p < end && (cls = classes.of[*p]) != blank) {
            seen |= cls;
            ++p;
        }
        if (!take(std::string_view(reinterpret_cast<const char*>(start), p - start), seen != 0)) return false;
    }
}

void walk_dense(line_reader& lines, std::string_view first_line, cell_writer& cells, out_buffer& out) {
    auto take = [&](std::string_view token, bool quote) {
        cells.write(token, quote, out);
        return cells.advance() && !out.failed();
    };
    std::string_view line = first_line;
    if (!for_each_token(line, take)) return;
    while (lines.next(line))
        if (!for_each_token(line, take)) return;
}

// Keyed files start every data row with the quoted keys of the keyed dimensions and leave
// out rows whose cells are all zero. The data section is read whole, then the full cube is
// written in the usual order with the absent cells as "0".
class keyed_data {
public:
    keyed_data(const dimension_model& model, const std::vector<dimension_lists>& dims) {
        for (const key_statement& key : model.keys)
            for (size_t d = 0; d < model.dimensions.size(); ++d)
                if (trim_view(model.dimensions[d]) == key.name) {
                    add_key(d, key.by_codes ? *dims[d].codes : *dims[d].labels, dims[d].positions());
                    break;
                }
        keyed_.assign(dims.size(), false);
        for (const key_dimension& key : keys_) keyed_[key.dim] = true;
        for (size_t d = dims.size(); d-- > 0;) {
            if (keyed_[d]) continue;
            cell_stride_.push_back({d, cells_per_row_});
            cells_per_row_ *= dims[d].positions();
        }
    }

    bool empty() const { return keys_.empty(); }

    void read(line_reader& lines, std::string_view first_line) {
        append_line(first_line);
        std::string_view line;
        while (lines.next(line)) append_line(line);
        size_t start = 0;
        while (start < text_.size()) {
            size_t end = text_.find('\n', start);
            read_line(std::string_view(text_).substr(start, end - start));
            start = end + 1;
        }
    }

    // The value of the cell at `position`: "0" for an absent row, empty past a short row.
    std::string_view value_at(const std::vector<size_t>& position) const {
        uint64_t row_key = 0;
        for (const key_dimension& key : keys_) row_key = row_key * key.positions + position[key.dim];
        auto row = rows_.find(row_key);
        if (row == rows_.end()) return "0";
        size_t cell = 0;
        for (const auto& [d, stride] : cell_stride_) cell += position[d] * stride;
        return cell < row->second.count ? tokens_[row->second.first + cell] : std::string_view();
    }

private:
    struct key_dimension {
        size_t dim;
        size_t positions;
        std::unordered_map<std::string_view, size_t> position_of;
    };
    struct row_cells {
        size_t first;
        size_t count;
    };

    void add_key(size_t dim, const std::vector<std::string>& items, size_t positions) {
        key_dimension key{dim, positions, {}};
        // Surplus codes lie outside the cube: a row keyed by one would land on another row.
        for (size_t p = 0; p < items.size() && p < positions; ++p) key.position_of.emplace(items[p], p);
        keys_.push_back(std::move(key));
    }

    void append_line(std::string_view line) {
        text_.append(line.substr(0, line.find(';')));
        text_ += '\n';
    }

    // A line that opens with a quoted text directly followed by a comma starts a row;
    // any other line continues the row being read.
    void read_line(std::string_view line) {
        size_t at = 0, probe = 0;
        std::string_view key;
        if (read_key(line, probe, key)) start_row(line, at);
        if (!current_) return;
        for_each_token(line.substr(at), [&](std::string_view token, bool) {
            if (current_->count == cells_per_row_) return false;
            tokens_.push_back(token);
            ++current_->count;
            return true;
        });
    }

    // Reads a quoted key and the comma after it, blanks allowed around them; `at` moves
    // past the comma.
    static bool read_key(std::string_view line, size_t& at, std::string_view& key) {
        constexpr const char* blanks = " \t\v\f";
        size_t open = line.find_first_not_of(blanks, at);
        if (open == std::string_view::npos || line[open] != '"') return false;
        size_t close = line.find('"', open + 1);
        if (close == std::string_view::npos) return false;
        size_t comma = line.find_first_not_of(blanks, close + 1);
        if (comma == std::string_view::npos || line[comma] != ',') return false;
        key = line.substr(open, close + 1 - open);
        at = comma + 1;
        return true;
    }

    // Reads the keys; `at` moves past them. A row with too few or unknown keys, or one
    // already given, is skipped.
    void start_row(std::string_view line, size_t& at) {
        uint64_t row_key = 0;
        for (const key_dimension& key : keys_) {
            std::string_view text;
            if (!read_key(line, at, text)) return skip(line, at);
            auto found = key.position_of.find(trim_view(text));
            if (found == key.position_of.end()) return skip(line, at);
            row_key = row_key * key.positions + found->second;
        }
        auto [row, created] = rows_.try_emplace(row_key, row_cells{tokens_.size(), 0});
        if (created) current_ = &row->second;
        else skip(line, at);
    }

    void skip(std::string_view line, size_t& at) {
        current_ = nullptr;
        at = line.size();
    }

    std::vector<key_dimension> keys_;
    std::vector<bool> keyed_;
    std::vector<std::pair<size_t, size_t>> cell_stride_;  // (dimension, stride) of the others
    size_t cells_per_row_ = 1;
    std::string text_;
    std::vector<std::string_view> tokens_;
    std::unordered_map<uint64_t, row_cells> rows_;
    row_cells* current_ = nullptr;
};

void walk_keyed(keyed_data& data, line_reader& lines, std::string_view first_line, cell_writer& cells,
                out_buffer& out) {
    data.read(lines, first_line);
    do {
        std::string_view value = data.value_at(cells.position());
        cells.write(value, needs_csv_quotes(value), out);
    } while (cells.advance() && !out.failed());
}

void convert_source(byte_source& source, byte_sink& sink, bool include_codes, bool include_labels) {
    line_reader lines(source);
    dimension_model model;
    std::string_view first_line = read_header(lines, model);
    out_buffer out(sink);
    try {
        write_header_line(model, include_codes, include_labels, out);
        std::vector<std::unique_ptr<std::vector<std::string>>> fallbacks;
        std::vector<dimension_lists> dims = resolve_lists(model, fallbacks);
        cell_writer cells(dims, include_codes, include_labels);
        keyed_data keyed(model, dims);
        if (keyed.empty())
            walk_dense(lines, first_line, cells, out);
        else
            walk_keyed(keyed, lines, first_line, cells, out);
    } catch (...) {
        // Rows completed before the failure still reach the output.
        try {
            out.flush();
        } catch (...) {
        }
        throw;
    }
    out.flush();
}

class stream_source : public byte_source {
public:
    explicit stream_source(std::istream& in) : buf_(in.rdbuf()) {}
    size_t read(char* buf, size_t n) override {
        return buf_ ? static_cast<size_t>(buf_->sgetn(buf, static_cast<std::streamsize>(n))) : 0;
    }

private:
    std::streambuf* buf_;
};

class stream_sink : public byte_sink {
public:
    explicit stream_sink(std::ostream& out) : out_(out) {}
    bool write(const char* data, size_t n) override {
        out_.write(data, static_cast<std::streamsize>(n));
        return !out_.fail();
    }

private:
    std::ostream& out_;
};

// Owns a file descriptor; closing reports whether everything written reached the file.
class file {
public:
    explicit file(int fd) : fd_(fd) {}
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ~file() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

class file_source : public byte_source {
public:
    explicit file_source(int fd) : fd_(fd) {}
    size_t read(char* buf, size_t n) override {
        for (;;) {
            ssize_t got = ::read(fd_, buf, n);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) throw std::runtime_error("Failed to read input file");
        }
    }

private:
    int fd_;
};

class file_sink : public byte_sink {
public:
    explicit file_sink(int fd) : fd_(fd) {}
    bool failed() const { return failed_; }
    bool write(const char* data, size_t n) override {
        while (n > 0 && !failed_) {
            ssize_t put = ::write(fd_, data, n);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) failed_ = true;
            else data += put, n -= static_cast<size_t>(put);
        }
        return !failed_;
    }

private:
    int fd_;
    bool failed_ = false;
};

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

void cubeflat::convert_stream_binary(std::istream& in, std::ostream& out, bool include_codes,
                                     bool include_labels) {
    stream_source source(in);
    stream_sink sink(out);
    convert_source(source, sink, include_codes, include_labels);
}

void cubeflat::convert(const std::string& input_path, const std::string& output_path, bool include_codes,
                       bool include_labels) {
    // A path cut short at a NUL byte would name another file.
    file in(has_nul(input_path) ? -1 : ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat in_stat;
    if (in.fd() < 0 || ::fstat(in.fd(), &in_stat) != 0 || S_ISDIR(in_stat.st_mode))
        throw std::runtime_error("Failed to open input file");
    // Opening the output truncates it, which would destroy the input before it is read.
    struct stat out_stat;
    if (!has_nul(output_path) && ::stat(output_path.c_str(), &out_stat) == 0 &&
        out_stat.st_dev == in_stat.st_dev && out_stat.st_ino == in_stat.st_ino)
        throw std::runtime_error("Input and output paths refer to the same file");
    file out(has_nul(output_path) ? -1
                                  : ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.fd() < 0) throw std::runtime_error("Failed to open output file");
    file_source source(in.fd());
    file_sink sink(out.fd());
    convert_source(source, sink, include_codes, include_labels);
    bool written = out.close() && !sink.failed();
    in.close();
    if (!written) throw std::runtime_error("Failed to write output file");
}
