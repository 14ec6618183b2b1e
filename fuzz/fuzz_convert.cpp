// libFuzzer target: converts arbitrary bytes with all four flag combinations, to UTF-8 in
// each of the input's languages, to Arrow batches and on several threads (batches and CSV),
// describes and checks them, and traps when an output breaks a property that must hold for
// every input.

#include "arrow_stream.hpp"
#include "check.hpp"
#include "convert.hpp"
#include "cubeflat.hpp"
#include "encoding.hpp"
#include "info.hpp"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// A few hundred bytes of header can describe a cube of billions of cells, so outputs
// are checked only up to this size; a longer one ends the check of that input.
constexpr size_t output_cap = 1 << 16;

struct output_full {};

// Collects the output and throws output_full once it would pass output_cap.
class capped_sink : public std::streambuf {
public:
    std::string text;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (text.size() + static_cast<size_t>(n) > output_cap) throw output_full();
        text.append(s, static_cast<size_t>(n));
        return n;
    }

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }
};

// Hands out `text` at most `chunk` bytes per read, so that lines and line ends, CR LF
// pairs included, straddle the reads of the converter.
class trickle_source : public std::streambuf {
public:
    trickle_source(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {
        setg(text_.data(), text_.data(), text_.data());
    }

protected:
    int_type underflow() override {
        char* end = text_.data() + text_.size();
        if (egptr() == end) return traits_type::eof();
        setg(egptr(), egptr(), egptr() + std::min(chunk_, static_cast<size_t>(end - egptr())));
        return traits_type::to_int_type(*gptr());
    }

    std::streamsize xsgetn(char* s, std::streamsize n) override {
        if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof())) return 0;
        std::streamsize k = std::min(n, static_cast<std::streamsize>(egptr() - gptr()));
        std::memcpy(s, gptr(), static_cast<size_t>(k));
        gbump(static_cast<int>(k));
        return k;
    }

private:
    std::string text_;
    size_t chunk_;
};

enum class ending { written, no_data, too_long };

struct outcome {
    ending end;
    std::string text;
    bool operator==(const outcome& o) const { return end == o.end && text == o.text; }
};

void check(bool ok, const char* property) {
    if (ok) return;
    std::fprintf(stderr, "property broken: %s\n", property);
    __builtin_trap();
}

// Runs `conversion` on a stream over `input` into a capped sink.
template <class Conversion>
outcome convert_with(std::streambuf& input, Conversion conversion) {
    std::istream in(&input);
    capped_sink sink;
    std::ostream out(&sink);
    // Without this an ostream would swallow output_full and go on writing.
    out.exceptions(std::ios::badbit);
    try {
        conversion(in, out);
    } catch (const output_full&) {
        return {ending::too_long, {}};
    } catch (const std::runtime_error& e) {
        std::string message = e.what();
        check(message == "DATA= section not found in PX file" ||
                  message == "UTF-16 files are not supported; convert the file to UTF-8",
              "only the missing DATA= and the UTF-16 errors are thrown");
        check(sink.text.empty(), "nothing is written before the DATA= or UTF-16 error");
        return {ending::no_data, {}};
    }
    return {ending::written, std::move(sink.text)};
}

outcome convert(std::streambuf& input, bool include_codes, bool include_labels) {
    return convert_with(input, [&](std::istream& in, std::ostream& out) {
        cubeflat::convert_stream_binary(in, out, include_codes, include_labels);
    });
}

using record = std::vector<std::string>;

// Splits CSV text into records: fields separated by commas, records ended by line
// feeds, quoted fields with doubled quotes and line feeds inside. False when the text
// is not well-formed CSV or its last record lacks the line feed.
bool parse_csv(const std::string& text, std::vector<record>& records) {
    record fields;
    std::string field;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            for (++i;; ++i) {
                if (i == text.size()) return false;
                if (text[i] != '"') {
                    field += text[i];
                } else if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    ++i;
                    break;
                }
            }
        } else {
            for (; i < text.size() && text[i] != ',' && text[i] != '\n'; ++i) {
                if (text[i] == '"') return false;
                field += text[i];
            }
        }
        if (i == text.size() || (text[i] != ',' && text[i] != '\n')) return false;
        fields.push_back(std::move(field));
        field.clear();
        if (text[i++] == '\n') {
            records.push_back(std::move(fields));
            fields.clear();
        }
    }
    return fields.empty();
}

// The records of a written output, checked for the shape every output has.
std::vector<record> parse_output(const std::string& text) {
    std::vector<record> records;
    check(!text.empty(), "a conversion without the DATA= error writes a header line");
    check(parse_csv(text, records), "output is well-formed CSV of complete lines");
    check(records.front().back() == "value", "the header line ends with the value column");
    for (const record& r : records)
        check(r.size() == records.front().size(), "every row has as many fields as the header");
    return records;
}

// Checks the outputs of one input under the four flag combinations against each other:
// the value column does not depend on the flags, and the both-flags layout interleaves
// the codes-only and labels-only layouts.
void check_layouts(const std::string& none_text, const std::string& codes_text,
                   const std::string& labels_text, const std::string& both_text) {
    std::vector<record> none = parse_output(none_text), codes = parse_output(codes_text),
                        labels = parse_output(labels_text), both = parse_output(both_text);
    size_t rows = codes.size();
    check(none.size() == rows && labels.size() == rows && both.size() == rows,
          "the number of rows does not depend on the flags");
    check(codes[0] == labels[0], "codes-only and labels-only header lines are equal");
    check(none[0] == record{"", "value"}, "without flags the header line is ,value");

    // No dimension gives ",value" whatever the flags; a dimension's name is never empty.
    size_t dims = codes[0][0].empty() ? 0 : codes[0].size() - 1;
    check(both[0].size() == 2 * dims + 1 || (dims == 0 && both[0].size() == 2),
          "both flags give two columns per dimension");
    for (size_t d = 0; d < dims; ++d)
        check(both[0][2 * d] == codes[0][d] + "_code" && both[0][2 * d + 1] == codes[0][d] + "_label",
              "both-flags header names are the dimension names with _code and _label");

    for (size_t r = 1; r < rows; ++r) {
        const std::string& value = codes[r].back();
        check(none[r].back() == value && labels[r].back() == value && both[r].back() == value,
              "the value column does not depend on the flags");
        check(none[r][0].empty(), "without flags a row is a comma and the value");
        for (size_t d = 0; d < dims; ++d)
            check(both[r][2 * d] == codes[r][d] && both[r][2 * d + 1] == labels[r][d],
                  "both-flags rows interleave the codes-only and labels-only rows");
    }
}

// Whether `names` differ from each other and from the cell columns `value` and `symbol`, ASCII
// letters compared without regard to case, as tools that ignore case compare them.
bool unique_column_names(std::vector<std::string> names) {
    names.push_back("value");
    names.push_back("symbol");
    for (std::string& name : names)
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// The languages the header of `input` offers.
std::vector<std::string> languages_of(const std::string& input) {
    std::istringstream in(input);
    cubeflat_core::stream_source source(in);
    cubeflat_core::line_reader lines(source);
    cubeflat_core::dimension_model model;
    cubeflat_core::read_header(lines, model);
    return model.language_list();
}

// UTF-8 output, in the default language and in each of the file's: valid UTF-8, and the
// shape of the default language's CSV (with codes and labels) in every language. That CSV
// reads statements the format's way, as every face but the plain bytes does, so its rows
// (`rows`, its header line included; 0 when its output was too long to check) are what the
// other such faces must give. Returns the dimension columns of the default language's header,
// empty when its output was too long to check.
record check_utf8(const std::string& input, size_t& rows) {
    record default_names;
    std::vector<std::string> languages = languages_of(input);
    languages.insert(languages.begin(), std::string());
    rows = 0;
    size_t columns = 0;
    for (const std::string& language : languages) {
        std::stringbuf whole(input);
        outcome utf8 = convert_with(whole, [&](std::istream& in, std::ostream& out) {
            cubeflat_core::convert_streams(in, out, {true, true, {language, "", true}});
        });
        if (utf8.end == ending::too_long) {
            if (language.empty()) return default_names;
            continue;
        }
        check(utf8.end == ending::written, "a language the file names can be written");
        check(cubeflat_core::is_valid_utf8(utf8.text), "--utf8 output is valid UTF-8");
        std::vector<record> records = parse_output(utf8.text);
        if (language.empty()) {
            rows = records.size();
            columns = records[0].size();
        }
        check(records.size() == rows, "a language keeps the number of rows");
        check(records[0].size() == columns, "a language keeps the columns");
        record names(records[0].begin(), records[0].end() - 1);
        if (names.size() == 1 && names[0].empty()) names.clear();
        check(unique_column_names(names), "--utf8 column names are unique whatever their case");
        if (language.empty()) default_names = names;
    }
    return default_names;
}

// The dictionary index at row `i` of `column`, whose indices have the Arrow `format` c, s or i.
int64_t index_at(const ArrowArray& column, char format, int64_t i) {
    const void* indices = column.buffers[1];
    if (format == 'c') return static_cast<const int8_t*>(indices)[i];
    if (format == 's') return static_cast<const int16_t*>(indices)[i];
    return static_cast<const int32_t*>(indices)[i];
}

// Reads `input` as Arrow batches (codes and labels, lenient, small batches) and checks them
// against the CSV that has `rows` records, its header line included, and their column names
// against `utf8_names`, those of the UTF-8 CSV, unless that is empty.
void check_arrow(const std::string& input, size_t rows, const record& utf8_names) {
    using namespace cubeflat_core;
    px_batches::options opts;
    opts.include_codes = true;
    opts.strict = false;
    opts.batch_rows = 7;
    ArrowArrayStream stream;
    auto source = std::make_unique<memory_source>(std::make_shared<const std::string>(input));
    export_stream(std::make_unique<px_batches>(std::move(source), opts, [] {}), &stream);
    ArrowSchema schema;
    check(stream.get_schema(&stream, &schema) == 0, "a file with DATA= has a schema");
    int64_t columns = schema.n_children;
    std::vector<std::string> names;
    for (int64_t k = 0; k + 2 < columns; ++k) names.push_back(schema.children[k]->name);
    std::vector<char> index_format;  // by column: c, s or i, as narrow as the dictionary allows
    for (int64_t k = 0; k < columns; ++k) index_format.push_back(schema.children[k]->format[0]);
    check(std::string(schema.children[columns - 2]->name) == "value" &&
              std::string(schema.children[columns - 1]->name) == "symbol",
          "the cells keep the columns value and symbol");
    check(unique_column_names(names), "Arrow column names are unique whatever their case");
    check(utf8_names.empty() || names == utf8_names, "Arrow and the UTF-8 CSV name their columns alike");
    schema.release(&schema);
    size_t cells = 0;
    for (;;) {
        ArrowArray batch;
        check(stream.get_next(&stream, &batch) == 0, "a lenient read does not fail");
        if (!batch.release) break;
        check(batch.n_children == columns && batch.length > 0 && batch.length <= 7, "batches match the schema");
        for (int64_t k = 0; k < columns; ++k) {
            const ArrowArray& column = *batch.children[k];
            check(column.length == batch.length, "every column has the batch's length");
            if (k == columns - 2) continue;
            const ArrowArray& dictionary = *column.dictionary;
            auto offsets = static_cast<const int32_t*>(dictionary.buffers[1]);
            std::string_view text(static_cast<const char*>(dictionary.buffers[2]), offsets[dictionary.length]);
            check(is_valid_utf8(text), "dictionaries are UTF-8");
            for (int64_t i = 0; i < column.length; ++i) {
                int64_t index = index_at(column, index_format[k], i);
                check(index >= 0 && index < std::max<int64_t>(dictionary.length, 1), "indices point into the dictionary");
            }
        }
        const ArrowArray& value = *batch.children[columns - 2];
        const ArrowArray& symbol = *batch.children[columns - 1];
        auto valid = [](const ArrowArray& a, int64_t i) {
            auto bits = static_cast<const uint8_t*>(a.buffers[0]);
            return !bits || (bits[i / 8] >> (i % 8) & 1);
        };
        auto symbol_at = [&](int64_t i) {
            auto offsets = static_cast<const int32_t*>(symbol.dictionary->buffers[1]);
            int64_t k = index_at(symbol, index_format[columns - 1], i);
            return std::string_view(static_cast<const char*>(symbol.dictionary->buffers[2]) + offsets[k],
                                    offsets[k + 1] - offsets[k]);
        };
        for (int64_t i = 0; i < batch.length; ++i)
            check(!(valid(value, i) && valid(symbol, i)) ||
                      (symbol_at(i) == "-" && static_cast<const double*>(value.buffers[1])[i] == 0),
                  "a cell holds a number or a symbol, not both, but for the absolute zero -");
        cells += static_cast<size_t>(batch.length);
        batch.release(&batch);
    }
    stream.release(&stream);
    check(cells + 1 == rows, "the Arrow route gives a row per CSV row");
}

// Reads `input` with dates, units and notes by both routes, as UTF-8 CSV and as Arrow batches
// of 7 rows, and checks that whatever the header's time, unit and note statements hold, each
// route gives a row per row of the plain CSV, `rows` with its header line.
void check_annotated(const std::string& input, size_t rows) {
    using namespace cubeflat_core;
    cubeflat_core::annotations all;
    all.dates = all.units = all.notes = true;
    std::stringbuf whole(input);
    outcome csv = convert_with(whole, [&](std::istream& in, std::ostream& out) {
        convert_options options{true, true, {"", "", true}, nullptr, false, all};
        convert_streams(in, out, options);
    });
    if (csv.end == ending::too_long) return;
    std::vector<record> records;
    check(csv.end == ending::written && parse_csv(csv.text, records) && records.size() == rows &&
              records[0].back() == "note",
          "the annotated CSV has a row per row of the plain one, and the notes come last");
    px_batches::options opts;
    opts.include_codes = true;
    opts.strict = false;
    opts.batch_rows = 7;
    opts.extra = all;
    ArrowArrayStream stream;
    auto source = std::make_unique<memory_source>(std::make_shared<const std::string>(input));
    export_stream(std::make_unique<px_batches>(std::move(source), opts, [] {}), &stream);
    ArrowSchema schema;
    check(stream.get_schema(&stream, &schema) == 0, "an annotated file has a schema");
    int64_t columns = schema.n_children;
    check(std::string(schema.children[columns - 1]->name) == "note", "the notes come last");
    schema.release(&schema);
    size_t cells = 0;
    for (;;) {
        ArrowArray batch;
        check(stream.get_next(&stream, &batch) == 0, "an annotated lenient read does not fail");
        if (!batch.release) break;
        check(batch.n_children == columns, "annotated batches match the schema");
        cells += static_cast<size_t>(batch.length);
        batch.release(&batch);
    }
    stream.release(&stream);
    check(cells + 1 == rows, "the annotated Arrow route gives a row per CSV row");
}

// Every batch of `stream` as bytes: each column's length, null count, validity bits, values
// or indices and dictionary entries; then the stream's error, if any.
std::string batches_of(ArrowArrayStream& stream) {
    std::string out;
    ArrowSchema schema;
    if (stream.get_schema(&stream, &schema) != 0) return std::string("error: ") + stream.get_last_error(&stream);
    std::vector<size_t> widths;  // of each column's values or indices
    for (int64_t k = 0; k < schema.n_children; ++k) {
        char f = schema.children[k]->format[0];
        widths.push_back(f == 'c' ? 1 : f == 's' ? 2 : f == 'g' ? 8 : 4);
    }
    schema.release(&schema);
    for (;;) {
        ArrowArray batch;
        if (stream.get_next(&stream, &batch) != 0) {
            out += std::string("error: ") + stream.get_last_error(&stream);
            break;
        }
        if (!batch.release) break;
        for (int64_t k = 0; k < batch.n_children; ++k) {
            const ArrowArray& column = *batch.children[k];
            auto valid = static_cast<const uint8_t*>(column.buffers[0]);
            out += std::to_string(column.length) + " " + std::to_string(column.null_count) + ":";
            for (int64_t i = 0; i < column.length; ++i) out += !valid || (valid[i / 8] >> (i % 8) & 1) ? '1' : '0';
            out.append(static_cast<const char*>(column.buffers[1]), static_cast<size_t>(column.length) * widths[k]);
            if (const ArrowArray* d = column.dictionary) {
                auto offsets = static_cast<const int32_t*>(d->buffers[1]);
                out += "|" + std::to_string(d->length) + "|";
                out.append(static_cast<const char*>(d->buffers[2]), static_cast<size_t>(offsets[d->length]));
            }
        }
        batch.release(&batch);
    }
    stream.release(&stream);
    return out;
}

// Reads `input` from its header read apart, as pxtable reads files, with dates and notes,
// strict and lenient, on three threads in chunks of a few bytes and on one thread: the same
// batches, or the same error at the same batch, dense or keyed.
void check_parallel_batches(const std::string& input) {
    using namespace cubeflat_core;
    auto data = std::make_shared<const std::string>(input);
    px_batches::options opts;
    opts.include_codes = true;
    opts.batch_rows = 7;
    opts.extra.dates = opts.extra.notes = true;
    std::shared_ptr<const px_header> header;
    try {
        memory_source source(data);
        header = px_batches::read_header(source, opts, nullptr);
    } catch (const std::exception&) {
        return;
    }
    for (bool strict : {true, false}) {
        opts.strict = strict;
        std::string one;
        for (unsigned threads : {1u, 3u}) {
            opts.threads = threads;
            opts.chunk_bytes = 1 + input.size() % 13;
            ArrowArrayStream stream;
            export_stream(std::make_unique<px_batches>(std::make_unique<memory_source>(data, nullptr, header->data_offset),
                                                       header, opts, [] {}),
                          &stream);
            std::string got = batches_of(stream);
            if (threads == 1) one = std::move(got);
            else check(got == one, "three threads give the batches, or the error, of one");
        }
    }
}

// The CSV that `options` give for `input`, or "error: " and the message; empty when it would
// pass output_cap. With threads, into a file in memory, as the parallel route needs.
std::string csv_or_error(const std::string& input, const cubeflat_core::convert_options& options) {
    using namespace cubeflat_core;
    memory_source source(std::make_shared<const std::string>(input));
    try {
        if (options.threads == 1) {
            struct : byte_sink {
                std::string text;
                bool write(const char* data, size_t n) override {
                    if (text.size() + n > output_cap) throw output_full();
                    return text.append(data, n), true;
                }
            } sink;
            convert_source(source, sink, options);
            return sink.text;
        }
        std::string text;
        int fd = memfd_create("csv", MFD_CLOEXEC);
        check(fd >= 0, "a file in memory can be made");
        file_sink sink(fd);
        try {
            convert_to_file(source, sink, fd, options);
            text.resize(static_cast<size_t>(::lseek(fd, 0, SEEK_END)));
            check(::pread(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()), "the file reads back");
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        return text;
    } catch (const output_full&) {
        return {};
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

// The CSV of dense data formatted on three threads, in chunks of one to four bytes, is the CSV
// of one thread, or fails as it does, strict or not, plain and annotated.
void check_parallel(const std::string& input) {
    using namespace cubeflat_core;
    convert_options plain;
    plain.include_codes = true;
    convert_options annotated = plain;
    annotated.reading.utf8 = true;
    annotated.extra.dates = annotated.extra.units = annotated.extra.notes = true;
    size_t chunk = 1;
    for (convert_options options : {plain, annotated})
        for (bool strict : {false, true}) {
            options.strict = strict;
            std::string one = csv_or_error(input, options);
            if (one.empty()) continue;
            options.threads = 3;
            options.chunk_bytes = chunk++;
            check(csv_or_error(input, options) == one, "the CSV formatted on several threads is the CSV of one");
        }
}

// `text` with every LF, CR LF and lone CR replaced by `eol`.
std::string with_line_ends(const std::string& text, const char* eol) {
    std::string out;
    out.reserve(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        if (text[i] == '\r' || text[i] == '\n')
            out += eol;
        else
            out += text[i];
    }
    return out;
}

// Whether `text` from `at` on starts with one JSON value, which it skips; a small reader
// of the JSON grammar, strings taken as bytes.
bool skip_json_value(const std::string& text, size_t& at) {
    auto blanks = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) ++at;
    };
    auto word = [&](const char* w) {
        size_t n = std::strlen(w);
        if (text.compare(at, n, w) != 0) return false;
        at += n;
        return true;
    };
    blanks();
    if (at >= text.size()) return false;
    char c = text[at];
    if (c == '"') {
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (static_cast<unsigned char>(text[at]) < 0x20) return false;
            if (text[at] != '\\') continue;
            if (++at == text.size() || !std::strchr("\"\\/bfnrtu", text[at])) return false;
            if (text[at] == 'u' && (at + 4 >= text.size() ||
                                    text.substr(at + 1, 4).find_first_not_of("0123456789abcdefABCDEF") != std::string::npos))
                return false;
        }
        return at++ < text.size();
    }
    if (c == '{' || c == '[') {
        char close = c == '{' ? '}' : ']';
        ++at;
        blanks();
        if (at < text.size() && text[at] == close) return ++at, true;
        for (;;) {
            if (c == '{') {
                blanks();
                if (at >= text.size() || text[at] != '"' || !skip_json_value(text, at)) return false;
                blanks();
                if (at >= text.size() || text[at++] != ':') return false;
            }
            if (!skip_json_value(text, at)) return false;
            blanks();
            if (at >= text.size()) return false;
            if (text[at] == close) return ++at, true;
            if (text[at++] != ',') return false;
        }
    }
    if (word("true") || word("false") || word("null")) return true;
    size_t start = at;
    if (at < text.size() && text[at] == '-') ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > start && text[at - 1] != '-';
}

bool valid_json(const std::string& text) {
    size_t at = 0;
    return skip_json_value(text, at) && at == text.size();
}

// --info --json describes any file with DATA= as one JSON object of UTF-8 text, in a
// language it names too, whatever the bytes of its texts and its path.
void check_description(const std::string& input) {
    std::vector<std::string> languages = languages_of(input);
    languages.insert(languages.begin(), std::string());
    for (const std::string& language : languages) {
        cubeflat_core::memory_source source(std::make_shared<const std::string>(input));
        std::string json;
        try {
            json = cubeflat_core::describe_px_json(source, {language, "", false}, "caf\xe9.px", input.size());
        } catch (const std::runtime_error&) {
            check(false, "--info --json describes a file that converts, in each of its languages");
        }
        check(cubeflat_core::is_valid_utf8(json), "--info --json gives UTF-8");
        check(valid_json(json) && json.front() == '{', "--info --json gives one JSON object");
    }
}

}  // namespace

// The checker's findings: it throws nothing, reports in line order, in UTF-8.
std::vector<cubeflat_core::finding> findings_of(const std::string& input) {
    std::vector<cubeflat_core::finding> found;
    cubeflat_core::memory_source source(std::make_shared<const std::string>(input));
    try {
        cubeflat_core::check_px(source, [&](const cubeflat_core::finding& f) { found.push_back(f); });
    } catch (...) {
        check(false, "the checker throws nothing");
    }
    for (size_t i = 0; i < found.size(); ++i) {
        check(found[i].line >= 1 && (i == 0 || found[i - 1].line <= found[i].line), "findings come in line order");
        check(cubeflat_core::is_valid_utf8(found[i].message), "findings are UTF-8");
    }
    return found;
}

bool same_findings(const std::vector<cubeflat_core::finding>& a, const std::vector<cubeflat_core::finding>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.line == y.line && x.level == y.level && x.rule == y.rule && x.message == y.message;
    });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const bool flags[4][2] = {{false, false}, {true, false}, {false, true}, {true, true}};
    outcome outs[4];
    for (int f = 0; f < 4; ++f) {
        std::stringbuf whole(input);
        outs[f] = convert(whole, flags[f][0], flags[f][1]);
        if (outs[f].end == ending::too_long) return 0;
    }
    for (int f = 1; f < 4; ++f)
        check(outs[f].end == outs[0].end, "the DATA= error does not depend on the flags");
    if (outs[0].end == ending::written) {
        check_layouts(outs[0].text, outs[1].text, outs[2].text, outs[3].text);
        size_t rows = 0;
        record utf8_names = check_utf8(input, rows);
        if (rows) {
            check_arrow(input, rows, utf8_names);
            check_annotated(input, rows);
            check_parallel_batches(input);
        }
        check_parallel(input);
        check_description(input);
    }

    std::vector<cubeflat_core::finding> found = findings_of(input);
    for (const char* eol : {"\n", "\r\n", "\r"})
        check(same_findings(findings_of(with_line_ends(input, eol)), found), "findings do not depend on line ends");

    // Lines are read before the flags play any part, so the both-flags layout, which shows
    // every code and label, stands for all four.
    size_t chunk = 1;
    for (const char* eol : {"\n", "\r\n", "\r"}) {
        trickle_source pieces(with_line_ends(input, eol), chunk++);
        check(convert(pieces, true, true) == outs[3],
              "the output depends neither on the input's line ends nor on how its reads are cut");
    }
    return 0;
}
