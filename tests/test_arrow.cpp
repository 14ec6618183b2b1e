// The Arrow writer and stream: layout of the batches and the release rules of the C data
// interface, checked under the sanitizers and memcheck of the robustness run.

#include "arrow_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace cubeflat_core;
using std::string;

// Two regions by two sexes, four cells in row order: 1, "..", 2.5 and ".". Cells 1 and 3 hold
// symbols, so value is null there, and symbol is null at cells 0 and 2. Only region has CODES of
// its own.
const char* const px =
    "STUB=\"region\";\nHEADING=\"sex\";\nVALUES(\"region\")=\"North\",\"South\";\n"
    "CODES(\"region\")=\"N\",\"S\";\nVALUES(\"sex\")=\"Men\",\"Women\";\nDATA=\n1 \"..\"\n2.5 \".\";\n";

// The source shares ownership of a copy of the text, so the stream may outlive the argument. The
// empty lambda is the poll callback, which here does nothing. The C stream interface allows the
// struct to be moved by a plain copy, so returning it is fine as long as the caller releases just
// the one it gets.
ArrowArrayStream stream_of(const string& text, px_batches::options opts = {}) {
    ArrowArrayStream stream;
    auto source = std::make_unique<memory_source>(std::make_shared<const string>(text));
    export_stream(std::make_unique<px_batches>(std::move(source), opts, [] {}), &stream);
    return stream;
}

// In Arrow's string layout buffer 1 holds length + 1 offsets into the joined bytes of buffer 2,
// and item i runs from offsets[i] to offsets[i + 1]. "North" and "South" give the offsets 0, 5,
// 10. The validity buffer and the offset field of the array are not looked at.
std::vector<string> strings(const ArrowArray& dictionary) {
    auto offsets = static_cast<const int32_t*>(dictionary.buffers[1]);
    auto data = static_cast<const char*>(dictionary.buffers[2]);
    std::vector<string> out;
    for (int64_t i = 0; i < dictionary.length; ++i) out.emplace_back(data + offsets[i], offsets[i + 1] - offsets[i]);
    return out;
}

// Index `i` of an index buffer of Arrow format `format` ("c", "s" or "i").
int64_t index_at(const void* indices, char format, int64_t i) {
    // The width has to match the schema: any format other than c and s is read as int32, which
    // would run past the end of a narrower buffer.
    if (format == 'c') return static_cast<const int8_t*>(indices)[i];
    if (format == 's') return static_cast<const int16_t*>(indices)[i];
    return static_cast<const int32_t*>(indices)[i];
}

// The strings of a dictionary-encoded column whose indices have Arrow format `format`,
// "null" for null.
std::vector<string> decoded(const ArrowArray& column, char format) {
    std::vector<string> items = strings(*column.dictionary);
    // Arrow lets this pointer be null when a column has no nulls; all rows then count as valid.
    auto valid = static_cast<const uint8_t*>(column.buffers[0]);
    std::vector<string> out;
    // Bit i % 8 of byte i / 8, lowest first, is 1 for a valid row: row 10 is bit 2 of byte 1. The
    // index of a null row is never used, since Arrow leaves its value undefined.
    for (int64_t i = 0; i < column.length; ++i)
        out.push_back(valid && !(valid[i / 8] >> (i % 8) & 1) ? "null" : items[index_at(column.buffers[1], format, i)]);
    return out;
}

TEST(ArrowStream, SchemaNamesTheColumnsAndTheirTypes) {
    px_batches::options opts;
    // Gives each dimension a code column and a label column, also sex, which has no CODES.
    opts.include_codes = true;
    ArrowArrayStream stream = stream_of(px, opts);
    ArrowSchema schema;
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    // A batch travels as one struct array, whose children are the columns.
    EXPECT_STREQ(schema.format, "+s");
    std::vector<string> fields;
    for (int64_t i = 0; i < schema.n_children; ++i) {
        const ArrowSchema& child = *schema.children[i];
        // Written as name:format, followed by a slash and the format of the dictionary if there is
        // one. The letter c is int8, i is int32, g is a double and u is a UTF-8 string, so
        // "region_code:c/u" is a string column with int8 indices.
        fields.push_back(string(child.name) + ":" + child.format + (child.dictionary ? string("/") + child.dictionary->format : ""));
    }
    // Dimension indices are as narrow as their dictionary allows; symbols may be any number.
    EXPECT_EQ(fields, (std::vector<string>{"region_code:c/u", "region_label:c/u", "sex_code:c/u", "sex_label:c/u",
                                           "value:g", "symbol:i/u"}));
    // Child 4 is value, which is null where a cell holds a symbol. The whole field is compared, so
    // no other flag may be set.
    EXPECT_EQ(schema.children[4]->flags, ARROW_FLAG_NULLABLE);
    schema.release(&schema);
    // In the C data interface a null release pointer marks a structure as released, and the
    // callback itself has to set it.
    EXPECT_EQ(schema.release, nullptr);
    stream.release(&stream);
}

TEST(ArrowStream, ChildrenMovedOutOutliveTheirBatch) {
    ArrowArrayStream stream = stream_of(px);
    ArrowArray batch;
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    ASSERT_EQ(batch.length, 4);
    // Without codes the columns are region, sex, value and symbol.
    ASSERT_EQ(batch.n_children, 4);
    // A consumer may move a child away and release the parent; the child stays valid.
    ArrowArray region = *batch.children[0];
    // Marks the child as moved, so that the release of the parent skips it. Without this the copy
    // in region would be left with freed buffers and then released a second time.
    batch.children[0]->release = nullptr;
    ArrowArray symbol = *batch.children[3];
    batch.children[3]->release = nullptr;
    // This child stays with the batch, so it is read before the batch is released.
    const ArrowArray& value = *batch.children[2];
    auto values = static_cast<const double*>(value.buffers[1]);
    // The symbols at cells 1 and 3 are the two nulls. Only the numbers at cells 0 and 2 are
    // compared below, as nothing is promised about the slots of null rows.
    EXPECT_EQ(value.null_count, 2);
    EXPECT_EQ(values[0], 1.0);
    EXPECT_EQ(values[2], 2.5);
    batch.release(&batch);
    EXPECT_EQ(batch.release, nullptr);
    // Reads the indices and the dictionary of each moved child after its parent is gone, so memory
    // that still belonged to the parent would show up here under a memory checker.
    EXPECT_EQ(decoded(region, 'c'), (std::vector<string>{"North", "North", "South", "South"}));
    EXPECT_EQ(decoded(symbol, 'i'), (std::vector<string>{"null", "..", "null", "."}));
    // Releasing the stream does not touch batches already handed out.
    ArrowArray end;
    ASSERT_EQ(stream.get_next(&stream, &end), 0);
    // The end of a stream is a return of 0 with a released array, not an error code.
    EXPECT_EQ(end.release, nullptr);
    stream.release(&stream);
    region.release(&region);
    symbol.release(&symbol);
}

TEST(ArrowStream, FailureIsReportedAgainOnEveryLaterCall) {
    // Three values but two numbers. With the default batch size all the rows belong to one batch,
    // so the first call already fails and the two good cells are not handed out.
    ArrowArrayStream stream = stream_of("STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\nDATA=\n1 2\n");
    ArrowArray batch;
    EXPECT_EQ(stream.get_next(&stream, &batch), EINVAL);
    EXPECT_STREQ(stream.get_last_error(&stream), "data ends after 2 of 3 cells");
    // A stream that has failed must not turn to reporting its end, which a consumer would take for
    // a complete result. The message is fetched again, because a consumer may rely on it only
    // until the next call on the stream.
    EXPECT_EQ(stream.get_next(&stream, &batch), EINVAL);
    EXPECT_STREQ(stream.get_last_error(&stream), "data ends after 2 of 3 cells");
    stream.release(&stream);
}

TEST(ArrowStream, BatchesSplitTheCubeAndDictionariesAreShared) {
    px_batches::options opts;
    // Four cells at three rows a batch give batches of 3 and 1.
    opts.batch_rows = 3;
    ArrowArrayStream stream = stream_of(px, opts);
    std::vector<int64_t> lengths;
    std::vector<ArrowArray> batches;
    for (;;) {
        ArrowArray batch;
        ASSERT_EQ(stream.get_next(&stream, &batch), 0);
        // The end marker owns nothing, so it is neither kept nor released.
        if (!batch.release) break;
        lengths.push_back(batch.length);
        // The copy in the vector takes over ownership; the local struct is dropped without a
        // release.
        batches.push_back(batch);
    }
    // The batches are examined after the stream is gone, so the shared dictionary has to be kept
    // alive by the batches themselves.
    stream.release(&stream);
    EXPECT_EQ(lengths, (std::vector<int64_t>{3, 1}));
    // The dimension's dictionary is built once, whatever the batch.
    EXPECT_EQ(batches[0].children[0]->dictionary->buffers[2], batches[1].children[0]->dictionary->buffers[2]);
    // The second batch starts at cell 3, whose region is 3 / 2 = 1, "South".
    EXPECT_EQ(decoded(*batches[1].children[0], 'c'), (std::vector<string>{"South"}));
    // Each batch is released on its own, although they share a dictionary.
    for (ArrowArray& batch : batches) batch.release(&batch);
}

// Dimensions of one position around and between others: a, c (no VALUES) and e never move.
const char* const one_position_dims =
    "STUB=\"a\",\"b\",\"c\";\nHEADING=\"d\",\"e\";\nVALUES(\"a\")=\"A\";\nVALUES(\"b\")=\"b1\",\"b2\";\n"
    "VALUES(\"d\")=\"d1\",\"d2\",\"d3\";\nVALUES(\"e\")=\"E\";\nDATA=\n1 2 3\n4 5 6;\n";

// Every column of every batch of `stream`, joined across batches; releases the stream.
std::vector<std::vector<string>> columns_of(ArrowArrayStream& stream, std::vector<int64_t>& lengths) {
    std::vector<std::vector<string>> columns;
    ArrowSchema schema;
    // EXPECT and not ASSERT, since ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(stream.get_schema(&stream, &schema), 0);
    string formats;
    // The first letter of each format is kept, because the schema is released before the batches
    // are read.
    for (int64_t k = 0; k < schema.n_children; ++k) formats += schema.children[k]->format[0];
    schema.release(&schema);
    for (;;) {
        ArrowArray batch;
        EXPECT_EQ(stream.get_next(&stream, &batch), 0);
        if (!batch.release) break;
        lengths.push_back(batch.length);
        // Takes effect on the first batch; later ones have the same number of columns, so the rows
        // gathered so far stay.
        columns.resize(batch.n_children);
        for (int64_t k = 0; k < batch.n_children; ++k) {
            // The second column from the end is value, which has no dictionary to decode, so empty
            // strings fill its rows. This needs symbol to be the last column, which holds for
            // streams without the extra columns.
            std::vector<string> part = k == batch.n_children - 2 ? std::vector<string>(batch.length, "")
                                                                 : decoded(*batch.children[k], formats[k]);
            columns[k].insert(columns[k].end(), part.begin(), part.end());
        }
        batch.release(&batch);
    }
    stream.release(&stream);
    return columns;
}

TEST(ArrowStream, OneValueDimensionsHoldTheirIndexInEveryRowOfEveryBatch) {
    px_batches::options opts;
    opts.batch_rows = 4;  // a run of the moving dimensions crosses the batches
    ArrowArrayStream stream = stream_of(one_position_dims, opts);
    std::vector<int64_t> lengths;
    auto columns = columns_of(stream, lengths);
    // The cube has 1 * 2 * 1 * 3 * 1 = 6 cells.
    EXPECT_EQ(lengths, (std::vector<int64_t>{4, 2}));
    using v = std::vector<string>;
    EXPECT_EQ(columns[0], v(6, "A"));
    // The batch ends after cell 3, the first cell of b2, so the second batch starts at b2 and d2,
    // in the middle of both runs.
    EXPECT_EQ(columns[1], (v{"b1", "b1", "b1", "b2", "b2", "b2"}));
    // With no VALUES, the name of the dimension is its only entry.
    EXPECT_EQ(columns[2], v(6, "c"));
    EXPECT_EQ(columns[3], (v{"d1", "d2", "d3", "d1", "d2", "d3"}));
    EXPECT_EQ(columns[4], v(6, "E"));
}

// Flags and notes are written in runs: a run may cross bytes of the validity bitmap and
// batches, and each batch has dictionaries of its own. The notes name both dimensions: of 10
// regions they are looked up once per batch and pair of positions, of 5000 at every cell.
TEST(ArrowStream, FlagsAndNotesHoldForEveryCellWhereverTheBatchesEnd) {
    for (int regions : {10, 5000}) {
        string text = "STUB=\"r\";\nHEADING=\"s\";\nVALUES(\"r\")=";
        for (int r = 0; r < regions; ++r) text += (r ? ",\"r" : "\"r") + std::to_string(r) + "\"";
        text += ";\nVALUES(\"s\")=\"s0\",\"s1\";\nCELLNOTE(\"r2\",\"*\")=\"two\";\nCELLNOTE(\"*\",\"s1\")=\"odd\";\n";
        // Flags both cells of the regions 3 to 8, which are the cells 6 to 17. In a batch of 64
        // rows that run crosses the bitmap bytes at cells 8 and 16; batches of 3 or 9 rows cut it.
        for (int r = 3; r <= 8; ++r) text += "DATANOTECELL(\"r" + std::to_string(r) + "\",\"*\")=\"F\";\n";
        text += "DATA=\n";
        for (int i = 0; i < 2 * regions; ++i) text += "1 ";
        text += ";\n";
        std::vector<string> flags, notes;
        for (int i = 0; i < 2 * regions; ++i) {
            // The heading moves fastest, so cell 5 is region 5 / 2 = 2 at s 5 % 2 = 1.
            int r = i / 2, s = i % 2;
            flags.push_back(r >= 3 && r <= 8 ? "F" : "null");
            string note = r == 2 ? "two" : "";
            // Cell 5 matches both notes and expects "two" and "odd" with a line feed between them;
            // the other cells of s1 expect "odd" alone.
            if (s == 1) note += note.empty() ? "odd" : "\nodd";
            notes.push_back(note.empty() ? "null" : note);
        }
        for (size_t rows : {3, 9, 64}) {
            SCOPED_TRACE(std::to_string(regions) + " regions, batch rows " + std::to_string(rows));
            px_batches::options opts;
            opts.batch_rows = rows;
            // Adds two columns at the end, the flags and then the notes.
            opts.extra.notes = true;
            ArrowArrayStream stream = stream_of(text, opts);
            std::vector<string> got_flags, got_notes;
            for (;;) {
                ArrowArray batch;
                ASSERT_EQ(stream.get_next(&stream, &batch), 0);
                if (!batch.release) break;
                // The indices are taken to be int8 without a look at the schema. A wider index
                // type for these columns would be decoded wrongly here, so this has to change
                // along with the writer.
                std::vector<string> f = decoded(*batch.children[batch.n_children - 2], 'c');
                std::vector<string> n = decoded(*batch.children[batch.n_children - 1], 'c');
                got_flags.insert(got_flags.end(), f.begin(), f.end());
                got_notes.insert(got_notes.end(), n.begin(), n.end());
                batch.release(&batch);
            }
            stream.release(&stream);
            // The joined rows have to be the same for each batch size, since the expected lists
            // are built from the cells alone.
            EXPECT_EQ(got_flags, flags);
            EXPECT_EQ(got_notes, notes);
        }
    }
}

// The rows of every column but `value` and `symbol`, joined across batches: dimension
// entries, dates in days, "null" for null; releases the stream.
std::vector<std::vector<string>> dimension_rows(ArrowArrayStream& stream) {
    ArrowSchema schema;
    EXPECT_EQ(stream.get_schema(&stream, &schema), 0);
    string formats;
    std::vector<string> names;
    for (int64_t k = 0; k < schema.n_children; ++k) {
        formats += schema.children[k]->format[0];
        names.emplace_back(schema.children[k]->name);
    }
    schema.release(&schema);
    // Sized from the schema, so that positions match the columns of the stream even if no batch
    // comes.
    std::vector<std::vector<string>> columns(formats.size());
    for (;;) {
        ArrowArray batch;
        EXPECT_EQ(stream.get_next(&stream, &batch), 0);
        if (!batch.release) break;
        for (size_t k = 0; k < formats.size(); ++k) {
            // These two columns stay in the result as empty lists, which keeps the positions of
            // the columns after them.
            if (names[k] == "value" || names[k] == "symbol") continue;
            const ArrowArray& column = *batch.children[k];
            std::vector<string> part;
            // The letter t begins Arrow's formats for dates and times. The column holds its days
            // as plain int32 values in buffer 1 and has no dictionary.
            if (formats[k] == 't') {
                EXPECT_EQ(column.dictionary, nullptr);
                auto valid = static_cast<const uint8_t*>(column.buffers[0]);
                for (int64_t i = 0; i < column.length; ++i)
                    part.push_back(valid && !(valid[i / 8] >> (i % 8) & 1)
                                       ? "null"
                                       : std::to_string(static_cast<const int32_t*>(column.buffers[1])[i]));
            } else {
                part = decoded(column, formats[k]);
            }
            columns[k].insert(columns[k].end(), part.begin(), part.end());
        }
        batch.release(&batch);
    }
    stream.release(&stream);
    return columns;
}

// Batches share the rows of the columns that repeat within a few rows (year, contents, unit
// here), each from its own place: a batch that starts within a period, on one thread or on
// several, holds the rows that one batch of the whole cube holds.
TEST(ArrowStream, ColumnsThatRepeatHoldTheirRowsWhereverTheBatchesStart) {
    // Seven regions, three years and two contents make 42 cells. The contents change at every cell
    // and the year at every second one, so both repeat after 6 cells, the time for which a region
    // holds.
    string text = "CONTVARIABLE=\"contents\";\nSTUB=\"region\";\nHEADING=\"year\",\"contents\";\nVALUES(\"region\")=";
    for (int r = 0; r < 7; ++r) text += (r ? ",\"r" : "\"r") + std::to_string(r) + "\"";
    text += ";\nVALUES(\"year\")=\"2001\",\"2002\",\"2003\";\nTIMEVAL(\"year\")=TLIST(A1),\"2001\",\"2002\",\"2003\";\n"
            "VALUES(\"contents\")=\"People\",\"Births\";\nUNITS(\"People\")=\"persons\";\nUNITS(\"Births\")=\"births\";\n"
            "DATA=\n";
    for (int i = 0; i < 42; ++i) text += "1 ";
    text += ";\n";
    px_batches::options opts;
    opts.extra.dates = true;
    opts.extra.units = true;
    // The expected rows come from a pass with the default batch size; the checks below make sure
    // that they are right in themselves before other passes are compared with them.
    ArrowArrayStream whole = stream_of(text, opts);
    auto expected = dimension_rows(whole);
    // region, year, year_date, contents, value, symbol, unit
    ASSERT_EQ(expected.size(), 7u);
    // Asserted, because the rows up to 41 are read below. The columns 4 and 5, value and symbol,
    // are left empty by dimension_rows.
    for (size_t k : {0, 1, 2, 3, 6}) ASSERT_EQ(expected[k].size(), 42u);
    // Cell 1 is still in the first year and cell 2 starts the second. Cell 41 is at 41 % 6 = 5 in
    // its period, and 5 / 2 = 2 is the third year.
    EXPECT_EQ((std::vector<string>{expected[1][1], expected[1][2], expected[1][41]}),
              (std::vector<string>{"2001", "2002", "2003"}));
    EXPECT_NE(expected[2][0], "null");
    // Cell 0 counts people and cell 41, an odd one, births.
    EXPECT_EQ((std::vector<string>{expected[6][0], expected[6][41]}), (std::vector<string>{"persons", "births"}));
    for (unsigned threads : {1u, 2u}) {
        // With 25 rows the second batch starts at 25 % 6 = 1, within a period; with 13 rows the
        // batches start at 0, 1, 2 and 3 in theirs. With 24 rows both start at the beginning of a
        // period.
        for (size_t rows : {25, 24, 13}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, batch rows " + std::to_string(rows));
            opts.batch_rows = rows;
            opts.threads = threads;
            // The cells take 84 bytes, so chunks this small cut the data many times over.
            opts.chunk_bytes = threads > 1 ? 5 : 0;
            auto data = std::make_shared<const string>(text);
            memory_source header_source(data);
            // A separate source over the same text serves the header, and the source of the pass
            // then starts at the data offset.
            auto header = px_batches::read_header(header_source, opts, nullptr);
            ArrowArrayStream stream;
            export_stream(std::make_unique<px_batches>(std::make_unique<memory_source>(data, nullptr, header->data_offset),
                                                       header, opts, [] {}),
                          &stream);
            EXPECT_EQ(dimension_rows(stream), expected);
        }
    }
}

// A pass that starts at the data offset of a header read once gives what a pass reading
// both gives, wherever the data section starts.
TEST(ArrowStream, PassesFromTheDataOffsetOfAHeaderReadOnce) {
    // The cases differ in what stands around the start of the data: a line feed, nothing at all
    // after the equals sign, a three-byte mark before the header with bare CR line ends, and a
    // keyed row.
    const std::vector<std::pair<const char*, string>> cases = {
        {"data on the next line", one_position_dims},
        {"data on the marker line", "STUB=\"b\";\nVALUES(\"b\")=\"x\",\"y\";\nDATA=1\r\n2;\r\n"},
        {"byte-order mark, CR line ends", "\xEF\xBB\xBFSTUB=\"b\";\rVALUES(\"b\")=\"x\",\"y\";\rDATA=\r1 2\r"},
        {"keyed, first row on the marker line",
         "STUB=\"b\";\nHEADING=\"d\";\nVALUES(\"b\")=\"x\",\"y\";\nVALUES(\"d\")=\"1\",\"2\";\n"
         "KEYS(\"b\")=VALUES;\nDATA=\"y\",3 4;\n"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        auto data = std::make_shared<const string>(text);
        px_batches::options opts;
        memory_source header_source(data);
        auto header = px_batches::read_header(header_source, opts, nullptr);
        ArrowArrayStream once;
        export_stream(std::make_unique<px_batches>(std::make_unique<memory_source>(data, nullptr, header->data_offset),
                                                   header, opts, [] {}),
                      &once);
        ArrowArrayStream whole = stream_of(text, opts);
        // Kept apart, since columns_of appends to the list that it is given.
        std::vector<int64_t> once_lengths, whole_lengths;
        // columns_of leaves the numbers blank, so this compares the dimension entries and the
        // symbols. It also releases both streams.
        EXPECT_EQ(columns_of(once, once_lengths), columns_of(whole, whole_lengths));
        EXPECT_EQ(once_lengths, whole_lengths);
    }
}

TEST(ArrowStream, BatchesBuiltAheadComeInOrderAndTheFailureAfterThem) {
    px_batches::options opts;
    // One row a batch lets the two good cells out before the missing third one is met.
    opts.batch_rows = 1;
    ArrowArrayStream stream = stream_of("STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\nDATA=\n1 2\n", opts);
    for (double expected : {1.0, 2.0}) {
        ArrowArray batch;
        ASSERT_EQ(stream.get_next(&stream, &batch), 0);
        // Child 0 is the dimension a and child 1 is value.
        EXPECT_EQ(static_cast<const double*>(batch.children[1]->buffers[1])[0], expected);
        batch.release(&batch);
    }
    ArrowArray batch;
    // The failure takes the place of the third batch, after the good ones, with the same code and
    // message as when it comes first.
    EXPECT_EQ(stream.get_next(&stream, &batch), EINVAL);
    EXPECT_STREQ(stream.get_last_error(&stream), "data ends after 2 of 3 cells");
    stream.release(&stream);
}

TEST(ArrowStream, ReleasedBeforeItsEndItStopsTheBuilder) {
    px_batches::options opts;
    opts.batch_rows = 1;
    ArrowArrayStream stream = stream_of(px, opts);
    ArrowArray batch;
    // One of four batches is taken, so the stream is released with three still to come.
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    // The next batch, built meanwhile or being built, goes with the stream.
    stream.release(&stream);
    // The batch belongs to the caller, so it can be read and has to be released after the stream
    // is gone.
    EXPECT_EQ(batch.length, 1);
    batch.release(&batch);
}

// A source whose first read waits until the gate opens, then ends the data.
class gated_source : public byte_source {
public:
    explicit gated_source(string header) : header_(std::move(header)) {}
    // Hands out the header in pieces no larger than the caller asks for, then blocks. The 0
    // returned once the gate is open means the end of the data.
    size_t read(char* buf, size_t n) override {
        if (!header_.empty()) {
            n = std::min(n, header_.size());
            std::memcpy(buf, header_.data(), n);
            header_.erase(0, n);
            return n;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // The flag is tested under the mutex, so a gate opened before the wait began is not
        // missed.
        opened_.wait(lock, [this] { return open_; });
        return 0;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    // What is left to hand out. Used without the lock, so one thread at a time may call read.
    string header_;
    std::mutex mutex_;
    std::condition_variable opened_;
    // Guarded by mutex_. It does not go back to false, so later reads return at once.
    bool open_ = false;
};

// Lets the poll callback reach the gate without a capture. It points into a source that the stream
// owns, so it is good only until that stream is released.
gated_source* polled_gate = nullptr;

TEST(ArrowStream, PollThrowingWhileTheBuildWaitsStopsThePull) {
    auto source = std::make_unique<gated_source>("STUB=\"a\";\nVALUES(\"a\")=\"x\";\nDATA=\n");
    polled_gate = source.get();
    ArrowArrayStream stream;
    // Opens the gate only once the build waits in it, so that the pull sees the stop first.
    auto poll = [] {
        // Opened before the throw: otherwise the build would stay in read with nothing left to
        // wake it.
        polled_gate->open();
        throw interrupted();
    };
    export_stream(std::make_unique<px_batches>(std::move(source), px_batches::options{}, poll), &stream);
    ArrowArray batch;
    // An interruption has a code of its own, unlike the EINVAL of malformed data.
    EXPECT_EQ(stream.get_next(&stream, &batch), EINTR);
    EXPECT_STREQ(stream.get_last_error(&stream), "interrupted by a signal");
    stream.release(&stream);
}

// Token -> number, as from_chars reads it, or no number: signs, leading zeros, points without
// digits on one side, exponents, the ends of the range of a double (beyond it an infinity or a
// zero of its sign, as Python's float() gives), more digits than a double holds, commas, marks
// and bytes that no number holds.
struct number_case {
    std::string token;
    // Whether parse_number has to accept the token; value is compared only if so.
    bool number;
    double value;
};

TEST(ArrowWriter, NumbersParseExactlyAndNothingElseIsANumber) {
    using namespace std::string_literals;
    // The s suffix keeps the length of a token with a zero byte: "1\x00"s has two bytes and must
    // be refused. Expected values are in hexadecimal, which states each double exactly. Several
    // tokens sit at a rounding limit: 9007199254740993 is 2^53 + 1, halfway between two doubles,
    // and goes to the even one, 2^53. Likewise 2.4e-324 is below half the smallest double and
    // gives 0, while 2.5e-324 is above it and gives that double.
    const number_case cases[] = {
        {"0"s, true, 0x0p+0}, {"-0"s, true, -0x0p+0}, {"+0"s, false, 0}, {"-"s, false, 0}, {"+"s, false, 0},
        {"--1"s, false, 0}, {"-+1"s, false, 0}, {"+1"s, false, 0}, {"007"s, true, 0x1.cp+2},
        {"-007"s, true, -0x1.cp+2}, {"000.5"s, true, 0x1p-1}, {"00000000"s, true, 0x0p+0},
        {"0000000000000000001"s, true, 0x1p+0}, {"1."s, true, 0x1p+0}, {"-1."s, true, -0x1p+0},
        {".5"s, true, 0x1p-1}, {"-.5"s, true, -0x1p-1}, {"."s, false, 0}, {"-."s, false, 0}, {".."s, false, 0},
        {"..."s, false, 0}, {"1.."s, false, 0}, {".5."s, false, 0}, {"1.2.3"s, false, 0},
        {"1e5"s, true, 0x1.86ap+16}, {"1E5"s, true, 0x1.86ap+16}, {"1e+5"s, true, 0x1.86ap+16},
        {"1e-5"s, true, 0x1.4f8b588e368f1p-17}, {"1.5e3"s, true, 0x1.77p+10},
        {"-2.5E-3"s, true, -0x1.47ae147ae147bp-9}, {"1e"s, false, 0}, {"1e+"s, false, 0}, {"1e-"s, false, 0},
        {"e5"s, false, 0}, {".e5"s, false, 0}, {"1.e5"s, true, 0x1.86ap+16}, {".5e1"s, true, 0x1.4p+2},
        {"1e5.5"s, false, 0}, {"1e400"s, true, HUGE_VAL}, {"-1e400"s, true, -HUGE_VAL},
        {"1e-400"s, true, 0x0p+0}, {"-1e-400"s, true, -0x0p+0}, {"1e308"s, true, 0x1.1ccf385ebc8ap+1023},
        {"1.7976931348623157e308"s, true, 0x1.fffffffffffffp+1023},
        {"1.7976931348623158e308"s, true, 0x1.fffffffffffffp+1023},
        {"1.7976931348623159e308"s, true, HUGE_VAL}, {"4.9e-324"s, true, 0x0.0000000000001p-1022},
        {"2.4e-324"s, true, 0x0p+0}, {"2.5e-324"s, true, 0x0.0000000000001p-1022},
        {"2.2250738585072011e-308"s, true, 0x0.fffffffffffffp-1022},
        {"2.2250738585072014e-308"s, true, 0x1p-1022},
        {"123456789012345678901234567890"s, true, 0x1.8ee90ff6c373ep+96},
        {"0.000000000000000000000000000001"s, true, 0x1.4484bfeebc2ap-100},
        {"12345678"s, true, 0x1.78c29cp+23}, {"123456789"s, true, 0x1.d6f3454p+26},
        {"1234567.8"s, true, 0x1.2d687cccccccdp+20}, {"-1234567"s, true, -0x1.2d687p+20},
        {"-12345678"s, true, -0x1.78c29cp+23}, {"1234.5678"s, true, 0x1.34a456d5cfaadp+10},
        {"0.1234567"s, true, 0x1.f9adbb8f8da72p-4}, {"9007199254740993"s, true, 0x1p+53},
        {"9007199254740993.0"s, true, 0x1p+53},
        {"0.1000000000000000055511151231257827021181583404541015625"s, true, 0x1.999999999999ap-4},
        {"3.14159265358979323846264338327950288"s, true, 0x1.921fb54442d18p+1}, {"1,5"s, false, 0},
        {"1,000"s, false, 0}, {"\"..\""s, false, 0}, {"\".\""s, false, 0}, {"\"-\""s, false, 0},
        {"\"1\""s, false, 0}, {"\"...\""s, false, 0}, {"inf"s, false, 0}, {"-inf"s, false, 0},
        {"Infinity"s, false, 0}, {"nan"s, false, 0}, {"NaN"s, false, 0}, {"-nan"s, false, 0},
        {"0x10"s, false, 0}, {"0x1p3"s, false, 0}, {"1 "s, false, 0}, {" 1"s, false, 0}, {"1\x09"s, false, 0},
        {"1;"s, false, 0}, {"1\x00"s, false, 0}, {"\x00"s, false, 0}, {"\xd9\xa1"s, false, 0},
        {"1_000"s, false, 0}, {"\xc2\xbd"s, false, 0}, {"99999999"s, true, 0x1.7d783fcp+26},
        {"9999999."s, true, 0x1.312cfep+23}, {".9999999"s, true, 0x1.fffffca501acbp-1},
        {"-.9999999"s, true, -0x1.fffffca501acbp-1}, {"-9999999"s, true, -0x1.312cfep+23},
        {"1e22"s, true, 0x1.0f0cf064dd592p+73}, {"1e23"s, true, 0x1.52d02c7e14af6p+76},
        {"123456789012345"s, true, 0x1.c12218377de4p+46}, {"1234567890123456"s, true, 0x1.18b54f22aebp+50},
        {"12345678901234567"s, true, 0x1.5ee2a2eb5a5c4p+53}, {"0.3"s, true, 0x1.3333333333333p-2},
        {"-12.75"s, true, -0x1.98p+3}, {"1234567890123456789"s, true, 0x1.12210f47de981p+60},
        {"1.0000000000000002"s, true, 0x1.0000000000001p+0},
        {"0.30000000000000004"s, true, 0x1.3333333333334p-2},
        {"100000000000000000000000"s, true, 0x1.52d02c7e14af6p+76},
    };
    for (const number_case& c : cases) {
        // Not zero, so that a token such as "0" that is accepted without its value being stored is
        // caught.
        double value = -1;
        EXPECT_EQ(parse_number(c.token, value), c.number) << c.token;
        if (c.number) {
            // Compared without a tolerance, so a result one unit off in the last place fails.
            EXPECT_EQ(value, c.value) << c.token;
            // Minus zero equals zero, so the sign is compared separately; it tells the results of
            // "-0" and "-1e-400" from a plain 0.
            EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << c.token;
        }
    }
}

}  // namespace
