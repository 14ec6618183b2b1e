// The PX writer fed by the reader's own Arrow stream: exact output, passes over the stream,
// and failures that leave the sink untouched, checked under the sanitizers of the robustness run.

#include "arrow_stream.hpp"
#include "px_writer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace cubeflat_core;
using std::string;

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

    stream_opener opener() {
        return [this](ArrowArrayStream* out) {
            ++opened;
            auto source = std::make_unique<memory_source>(std::make_shared<const string>(px));
            export_stream(std::make_unique<px_batches>(std::move(source), opts, [] {}), out);
        };
    }
};

const char* const px =
    "STUB=\"region\";\nHEADING=\"sex\",\"year\";\nVALUES(\"region\")=\"North\",\"South\";\n"
    "CODES(\"region\")=\"N\",\"S\";\nVALUES(\"sex\")=\"Men\",\"Women\";\nVALUES(\"year\")=\"2020\";\n"
    "DATA=\n1 \"..\"\n-2.5 \".\";\n";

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
    EXPECT_EQ(sink.text, string(written_header) + "DATA=\n1\n\"..\"\n-2.5\n\".\"\n;\n");
    EXPECT_EQ(streams.opened, 2);
}

TEST(PxWriter, KnownDomainsTakeOnePassAndKeyedRowsOfZerosAreLeftOut) {
    px_streams streams{"STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\nVALUES(\"b\")=\"p\",\"q\";\n"
                       "DATA=\n0 0\n0 1\n0 0;\n",
                       {}};
    streams.opts.batch_rows = 3;
    px_write_options opts;
    opts.domains = {{"a", std::make_shared<const item_list>(item_list{"z", "y", "x"}), nullptr},
                    {"b", std::make_shared<const item_list>(item_list{"p", "q"}), nullptr}};
    opts.keys = {"a"};
    opts.metadata = {{"DECIMALS", {"0"}, false}, {"TITLE", {"t"}, false}};
    string_sink sink;
    write_px(streams.opener(), opts, sink);
    EXPECT_EQ(streams.opened, 1);
    EXPECT_NE(sink.text.find("VALUES(\"a\")=\"z\",\"y\",\"x\";\n"), string::npos) << sink.text;
    EXPECT_NE(sink.text.find("KEYS(\"a\")=VALUES;\nDATA=\n\"y\",0 1\n;\n"), string::npos) << sink.text;
}

TEST(PxWriter, FailuresLeaveTheSinkEmpty) {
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
    opts.stub = {"sex"};
    opts.stub_given = true;
    opts.heading_given = true;
    try {
        write_px(good.opener(), opts, sink);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "dimension \"region\" is in neither STUB nor HEADING");
    }
    EXPECT_EQ(sink.text, "");
    sink.refuse = true;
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

}  // namespace
