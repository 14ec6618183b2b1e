// The PX writer fed by the reader's own Arrow stream: exact output, passes over the stream,
// and failures that leave the sink untouched, checked under the sanitizers of the robustness run.

#include "arrow_stream.hpp"
#include "hand_stream.hpp"
#include "px_writer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace cubeflat_core;
using std::string;

// Collects what the writer hands over, so that a test can compare the whole text and see that a
// failed call left nothing behind. With refuse set, write answers false before it appends, as a
// sink that cannot take the data would.
struct string_sink : byte_sink {
    string text;
    bool refuse = false;
    bool write(const char* data, size_t n) override {
        if (refuse) return false;
        text.append(data, n);
        return true;
    }
};

// Opens a new pass of the reader over `px` for every call, in batches of two cells, so that
// rows reach the writer in several batches sharing their dictionaries.
struct px_streams {
    string px;
    px_batches::options opts;
    int opened = 0;

    // The lambda holds a pointer to this object, so the object must outlive the opener and each
    // call of it. opts is read at the call, so a test may still set it after construction. The
    // text is copied for each pass, and opened counts the passes.
    stream_opener opener() {
        return [this](ArrowArrayStream* out) {
            ++opened;
            auto source = std::make_unique<memory_source>(std::make_shared<const string>(px));
            export_stream(std::make_unique<px_batches>(std::move(source), opts, [] {}), out);
        };
    }
};

// Two regions by two sexes by one year make four cells, the last dimension changing fastest:
// North/Men 1, North/Women "..", South/Men -2.5 and South/Women ".".
const char* const px =
    "STUB=\"region\";\nHEADING=\"sex\",\"year\";\nVALUES(\"region\")=\"North\",\"South\";\n"
    "CODES(\"region\")=\"N\",\"S\";\nVALUES(\"sex\")=\"Men\",\"Women\";\nVALUES(\"year\")=\"2020\";\n"
    "DATA=\n1 \"..\"\n-2.5 \".\";\n";

// The header the writer makes of px without options: sex moves to STUB and the last dimension
// alone stays in HEADING, DECIMALS=1 fits -2.5, and the title is put together from the column
// names. Sex and year have no CODES in px, so their labels serve as codes.
const char* const written_header =
    "CHARSET=\"ANSI\";\nCODEPAGE=\"utf-8\";\nMATRIX=\"table\";\nSUBJECT-CODE=\"table\";\n"
    "SUBJECT-AREA=\"table\";\nCONTENTS=\"value\";\nUNITS=\"number\";\n"
    "TITLE=\"value by region, sex and year\";\nDECIMALS=1;\n"
    "STUB=\"region\",\"sex\";\nHEADING=\"year\";\nVALUES(\"region\")=\"North\",\"South\";\n"
    "VALUES(\"sex\")=\"Men\",\"Women\";\nVALUES(\"year\")=\"2020\";\nCODES(\"region\")=\"N\",\"S\";\n"
    "CODES(\"sex\")=\"Men\",\"Women\";\nCODES(\"year\")=\"2020\";\n";

TEST(PxWriter, CodesLabelsMarksAndNumbersInTwoPasses) {
    px_streams streams{px, {}};
    streams.opts.include_codes = true;
    streams.opts.batch_rows = 2;
    string_sink sink;
    write_px(streams.opener(), {}, sink);
    // HEADING holds just the year, which has one value, so each data line carries one cell and
    // four cells take four lines.
    EXPECT_EQ(sink.text, string(written_header) + "DATA=\n1\n\"..\"\n-2.5\n\".\"\n;\n");
    // No domains are given, so the stream is opened twice; the next test gives them and gets by
    // with one pass.
    EXPECT_EQ(streams.opened, 2);
}

TEST(PxWriter, KnownDomainsTakeOnePassAndKeyedRowsOfZerosAreLeftOut) {
    px_streams streams{"STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\nVALUES(\"b\")=\"p\",\"q\";\n"
                       "DATA=\n0 0\n0 1\n0 0;\n",
                       {}};
    // Six cells in batches of three split the row of "y": its 0 ends the first batch and its 1
    // begins the second, and the two must still come out as one row.
    streams.opts.batch_rows = 3;
    px_write_options opts;
    // The domain of "a" runs against the order of the file, so cells have to be placed by their
    // label and not by their arrival.
    opts.domains = {{"a", std::make_shared<const item_list>(item_list{"z", "y", "x"}), nullptr},
                    {"b", std::make_shared<const item_list>(item_list{"p", "q"}), nullptr}};
    opts.keys = {"a"};
    opts.metadata = {{"DECIMALS", {"0"}, false}, {"TITLE", {"t"}, false}};
    string_sink sink;
    write_px(streams.opener(), opts, sink);
    EXPECT_EQ(streams.opened, 1);
    EXPECT_NE(sink.text.find("VALUES(\"a\")=\"z\",\"y\",\"x\";\n"), string::npos) << sink.text;
    // One search spans the KEYS line up to the closing semicolon, which shows that the rows of "x"
    // and "z", zeros throughout, are absent. The zero next to the 1 in the row of "y" is kept.
    EXPECT_NE(sink.text.find("KEYS(\"a\")=VALUES;\nDATA=\n\"y\",0 1\n;\n"), string::npos) << sink.text;
}

TEST(PxWriter, FailuresLeaveTheSinkEmpty) {
    // The header promises two cells and the data holds one, so the failure comes from the reader
    // while the writer takes its stream, and the reader's message must reach the caller.
    px_streams short_data{"STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nDATA=\n1\n", {}};
    string_sink sink;
    try {
        write_px(short_data.opener(), {}, sink);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "data ends after 1 of 2 cells");
    }
    px_streams good{px, {}};
    px_write_options opts;
    // heading stays empty but counts as given, so the writer may not place the remaining
    // dimensions itself. Both region and year lack a place, and the message names region, the
    // first of them.
    opts.stub = {"sex"};
    opts.stub_given = true;
    opts.heading_given = true;
    try {
        write_px(good.opener(), opts, sink);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "dimension \"region\" is in neither STUB nor HEADING");
    }
    // Both failures above used this sink, so text left by either would show here.
    EXPECT_EQ(sink.text, "");
    sink.refuse = true;
    // The inner catch checks the message and throws on, so that EXPECT_THROW still sees the
    // exception and its type.
    EXPECT_THROW(
        {
            try {
                write_px(good.opener(), {}, sink);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Failed to write output file");
                throw;
            }
        },
        std::runtime_error);
}

// A table of two rows built by hand: a text column, a categorical one, a column of text
// views (one text inline, one in a data buffer) and the values. Each case breaks one rule of
// the Arrow format that a producer may break.
struct hand_table {
    // Row i is the text from offsets[i] up to offsets[i + 1] in chars: "a" from 0 to 1 and "bb"
    // from 1 to 3.
    int32_t offsets[3] = {0, 1, 3};
    const char* chars = "abb";
    int8_t indices[2] = {0, 1};
    int32_t entry_offsets[3] = {0, 1, 2};
    const char* entries = "xy";
    char views[32] = {};
    const char* long_text = "a text longer than twelve";
    // The byte length of long_text. A view array passes the lengths of its data buffers as a last
    // buffer, against which the views can be checked.
    int64_t sizes[1] = {25};
    double values[2] = {1, 2};
    uint8_t validity[1] = {3};
    // From here on members point at other members of the same object, so a copy would still point
    // into the original; the tests build the table in place and pass it by reference. The null
    // first buffer is the validity bitmap, which may be absent while null_count is 0.
    const void* r_buffers[3] = {nullptr, offsets, chars};
    const void* s_buffers[2] = {nullptr, indices};
    const void* entry_buffers[3] = {nullptr, entry_offsets, entries};
    const void* t_buffers[4] = {nullptr, views, long_text, sizes};
    const void* value_buffers[2] = {nullptr, values};
    // The leading numbers are length, null count, offset, number of buffers and number of
    // children.
    ArrowArray r{2, 0, 0, 3, 0, r_buffers, nullptr, nullptr, nullptr, nullptr};
    ArrowArray entry{2, 0, 0, 3, 0, entry_buffers, nullptr, nullptr, nullptr, nullptr};
    ArrowArray s{2, 0, 0, 2, 0, s_buffers, nullptr, &entry, nullptr, nullptr};
    ArrowArray t{2, 0, 0, 4, 0, t_buffers, nullptr, nullptr, nullptr, nullptr};
    ArrowArray value{2, 0, 0, 2, 0, value_buffers, nullptr, nullptr, nullptr, nullptr};
    ArrowArray* columns[4] = {&r, &s, &t, &value};
    const void* batch_buffers[1] = {nullptr};
    ArrowArray batch{2, 0, 0, 1, 4, batch_buffers, columns, nullptr, nullptr, nullptr};
    // The format strings are those of the Arrow C interface: "u" text with 32-bit offsets, "c"
    // 8-bit integers, here indices into a dictionary, "vu" text views, "g" doubles and "+s" the
    // struct that holds the columns.
    ArrowSchema r_schema{"u", "r", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr};
    ArrowSchema entry_schema{"u", nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr};
    ArrowSchema s_schema{"c", "s", nullptr, 0, 0, nullptr, &entry_schema, nullptr, nullptr};
    ArrowSchema t_schema{"vu", "t", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr};
    ArrowSchema value_schema{"g", "value", nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr};
    ArrowSchema* fields[4] = {&r_schema, &s_schema, &t_schema, &value_schema};
    ArrowSchema schema{"+s", "", nullptr, 0, 4, fields, nullptr, nullptr, nullptr};

    // A view takes 16 bytes and starts with its length. Up to 12 bytes of text follow inline, as
    // for "short"; the 25-byte text has instead its first four bytes, the index of its data buffer
    // and its offset there.
    hand_table() {
        int32_t inline_length = 5, long_length = 25, buffer = 0, at = 0;
        std::memcpy(views, &inline_length, 4);
        std::memcpy(views + 4, "short", 5);
        std::memcpy(views + 16, &long_length, 4);
        std::memcpy(views + 20, long_text, 4);
        std::memcpy(views + 24, &buffer, 4);
        std::memcpy(views + 28, &at, 4);
    }
};

struct broken_batch {
    const char* name;
    // Changes a freshly built table in place, before the writer sees it.
    std::function<void(hand_table&)> breaks;
    const char* message;
};

// Columns are checked over their own length, not just the rows of the batch: with batch.length 1
// and offsets 0, 5, 3, the step back from 5 to 3 lies in the row beyond the batch and is still
// refused. For the views, sizes 24 is one byte short of the text of 25, views[24] = 1 names a
// second data buffer where there is one, and '\x80' in views[3] sets the sign bit of a
// little-endian length.
const broken_batch broken_batches[] = {
    {"offsets go back", [](hand_table& h) { h.offsets[1] = 4; }, "column \"r\" has offsets that are negative or go back"},
    {"offsets past the data, beyond the batch", [](hand_table& h) { h.batch.length = 1, h.offsets[1] = 5; },
     "column \"r\" has offsets that are negative or go back"},
    {"negative offset", [](hand_table& h) { h.offsets[0] = -1; }, "column \"r\" has offsets that are negative or go back"},
    {"too few buffers", [](hand_table& h) { h.r.n_buffers = 2; }, "column \"r\" has 2 buffers where its format has 3"},
    {"no buffers", [](hand_table& h) { h.r.buffers = nullptr; }, "column \"r\" has no buffers"},
    {"missing data buffer", [](hand_table& h) { h.r_buffers[2] = nullptr; }, "column \"r\" has texts but no data buffer"},
    {"missing values", [](hand_table& h) { h.value_buffers[1] = nullptr; }, "column \"value\" lacks a buffer"},
    {"children", [](hand_table& h) { h.value.n_children = 1; }, "column \"value\" has child arrays"},
    {"nulls without validity", [](hand_table& h) { h.value.null_count = 1; }, "column \"value\" has nulls but no validity buffer"},
    {"impossible null count", [](hand_table& h) { h.value.null_count = 3; }, "column \"value\" has an impossible null count"},
    {"shorter child", [](hand_table& h) { h.value.length = 1; }, "column \"value\" is shorter than the batch"},
    {"offset past the child", [](hand_table& h) { h.batch.offset = 1; }, "is shorter than the batch"},
    {"negative length", [](hand_table& h) { h.batch.length = -1; }, "a batch of negative or impossible length"},
    {"huge offset", [](hand_table& h) { h.r.offset = int64_t(1) << 62; }, "column \"r\" has a negative or impossible length"},
    {"fewer columns", [](hand_table& h) { h.batch.n_children = 3; }, "a batch of 3 columns where its schema has 4"},
    {"missing column", [](hand_table& h) { h.columns[0] = nullptr; }, "column \"r\" is missing"},
    {"no dictionary", [](hand_table& h) { h.s.dictionary = nullptr; }, "column \"s\" has no dictionary"},
    {"dictionary offsets", [](hand_table& h) { h.entry_offsets[2] = 0; }, "column \"s (its dictionary)\" has offsets"},
    {"index out of range", [](hand_table& h) { h.indices[1] = 2; }, "a dictionary index is out of range"},
    {"negative index", [](hand_table& h) { h.indices[0] = -1; }, "a dictionary index is out of range"},
    // Once every entry of the dictionary has its id, the rest of the indices are checked at once.
    {"index out of range after every entry", [](hand_table& h) { h.entry.length = 1; }, "a dictionary index is out of range"},
    {"negative index after every entry", [](hand_table& h) { h.entry.length = 1, h.indices[1] = -1; },
     "a dictionary index is out of range"},
    {"view past its buffer", [](hand_table& h) { h.sizes[0] = 24; }, "column \"t\" has a text outside its data buffers"},
    {"view of no buffer", [](hand_table& h) { h.views[24] = 1; }, "column \"t\" has a text outside its data buffers"},
    {"view of negative length", [](hand_table& h) { h.views[3] = '\x80'; }, "column \"t\" has a text of negative length"},
    {"no view sizes", [](hand_table& h) { h.t.n_buffers = 2; }, "column \"t\" has 2 buffers where its format has 3"},
    {"schema without format", [](hand_table& h) { h.t_schema.format = nullptr; }, "a schema whose column has no format"},
};

class BrokenBatch : public testing::TestWithParam<broken_batch> {};

TEST_P(BrokenBatch, IsRefusedBeforeAnyOfItIsRead) {
    hand_table h;
    GetParam().breaks(h);
    string_sink sink;
    try {
        write_px(hand_stream::opener(h.schema, h.batch), {}, sink);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        // A search and not a comparison, since several cases give just a part of the message.
        EXPECT_NE(string(e.what()).find(GetParam().message), string::npos) << e.what();
    }
    EXPECT_EQ(sink.text, "");
}

INSTANTIATE_TEST_SUITE_P(PxWriter, BrokenBatch, testing::ValuesIn(broken_batches),
                         [](const testing::TestParamInfo<broken_batch>& info) {
                             string name = info.param.name;
                             // GoogleTest takes only letters, digits and underscores in a
                             // parameter name, so "offsets go back" becomes "offsets_go_back".
                             // Names in the list must stay distinct after this change. The cast is
                             // needed because isalnum is undefined for negative char values.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// The counterpart of the broken cases: the same table unchanged is accepted, so their errors come
// from the one change each makes. Both kinds of view must give their text.
TEST(PxWriter, HandBuiltTableAsItStands) {
    hand_table h;
    string_sink sink;
    write_px(hand_stream::opener(h.schema, h.batch), {}, sink);
    EXPECT_NE(sink.text.find("VALUES(\"t\")=\"short\",\"a text longer than twelve\";\nDATA=\n"), string::npos) << sink.text;
}

}  // namespace
