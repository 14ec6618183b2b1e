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

const char* const px =
    "STUB=\"region\";\nHEADING=\"sex\";\nVALUES(\"region\")=\"North\",\"South\";\n"
    "CODES(\"region\")=\"N\",\"S\";\nVALUES(\"sex\")=\"Men\",\"Women\";\nDATA=\n1 \"..\"\n2.5 \".\";\n";

ArrowArrayStream stream_of(const string& text, px_batches::options opts = {}) {
    ArrowArrayStream stream;
    auto source = std::make_unique<memory_source>(std::make_shared<const string>(text));
    export_stream(std::make_unique<px_batches>(std::move(source), opts, [] {}), &stream);
    return stream;
}

std::vector<string> strings(const ArrowArray& dictionary) {
    auto offsets = static_cast<const int32_t*>(dictionary.buffers[1]);
    auto data = static_cast<const char*>(dictionary.buffers[2]);
    std::vector<string> out;
    for (int64_t i = 0; i < dictionary.length; ++i) out.emplace_back(data + offsets[i], offsets[i + 1] - offsets[i]);
    return out;
}

// The strings of a dictionary-encoded column, "null" for null.
std::vector<string> decoded(const ArrowArray& column) {
    std::vector<string> items = strings(*column.dictionary);
    auto indices = static_cast<const int32_t*>(column.buffers[1]);
    auto valid = static_cast<const uint8_t*>(column.buffers[0]);
    std::vector<string> out;
    for (int64_t i = 0; i < column.length; ++i)
        out.push_back(valid && !(valid[i / 8] >> (i % 8) & 1) ? "null" : items[indices[i]]);
    return out;
}

TEST(ArrowStream, SchemaNamesTheColumnsAndTheirTypes) {
    px_batches::options opts;
    opts.include_codes = true;
    ArrowArrayStream stream = stream_of(px, opts);
    ArrowSchema schema;
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    EXPECT_STREQ(schema.format, "+s");
    std::vector<string> fields;
    for (int64_t i = 0; i < schema.n_children; ++i) {
        const ArrowSchema& child = *schema.children[i];
        fields.push_back(string(child.name) + ":" + child.format + (child.dictionary ? string("/") + child.dictionary->format : ""));
    }
    EXPECT_EQ(fields, (std::vector<string>{"region_code:i/u", "region_label:i/u", "sex_code:i/u", "sex_label:i/u",
                                           "value:g", "symbol:i/u"}));
    EXPECT_EQ(schema.children[4]->flags, ARROW_FLAG_NULLABLE);
    schema.release(&schema);
    EXPECT_EQ(schema.release, nullptr);
    stream.release(&stream);
}

TEST(ArrowStream, ChildrenMovedOutOutliveTheirBatch) {
    ArrowArrayStream stream = stream_of(px);
    ArrowArray batch;
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    ASSERT_EQ(batch.length, 4);
    ASSERT_EQ(batch.n_children, 4);
    // A consumer may move a child away and release the parent; the child stays valid.
    ArrowArray region = *batch.children[0];
    batch.children[0]->release = nullptr;
    ArrowArray symbol = *batch.children[3];
    batch.children[3]->release = nullptr;
    const ArrowArray& value = *batch.children[2];
    auto values = static_cast<const double*>(value.buffers[1]);
    EXPECT_EQ(value.null_count, 2);
    EXPECT_EQ(values[0], 1.0);
    EXPECT_EQ(values[2], 2.5);
    batch.release(&batch);
    EXPECT_EQ(batch.release, nullptr);
    EXPECT_EQ(decoded(region), (std::vector<string>{"North", "North", "South", "South"}));
    EXPECT_EQ(decoded(symbol), (std::vector<string>{"null", "..", "null", "."}));
    // Releasing the stream does not touch batches already handed out.
    ArrowArray end;
    ASSERT_EQ(stream.get_next(&stream, &end), 0);
    EXPECT_EQ(end.release, nullptr);
    stream.release(&stream);
    region.release(&region);
    symbol.release(&symbol);
}

TEST(ArrowStream, FailureIsReportedAgainOnEveryLaterCall) {
    ArrowArrayStream stream = stream_of("STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\nDATA=\n1 2\n");
    ArrowArray batch;
    EXPECT_EQ(stream.get_next(&stream, &batch), EINVAL);
    EXPECT_STREQ(stream.get_last_error(&stream), "data ends after 2 of 3 cells");
    EXPECT_EQ(stream.get_next(&stream, &batch), EINVAL);
    EXPECT_STREQ(stream.get_last_error(&stream), "data ends after 2 of 3 cells");
    stream.release(&stream);
}

TEST(ArrowStream, BatchesSplitTheCubeAndDictionariesAreShared) {
    px_batches::options opts;
    opts.batch_rows = 3;
    ArrowArrayStream stream = stream_of(px, opts);
    std::vector<int64_t> lengths;
    std::vector<ArrowArray> batches;
    for (;;) {
        ArrowArray batch;
        ASSERT_EQ(stream.get_next(&stream, &batch), 0);
        if (!batch.release) break;
        lengths.push_back(batch.length);
        batches.push_back(batch);
    }
    stream.release(&stream);
    EXPECT_EQ(lengths, (std::vector<int64_t>{3, 1}));
    // The dimension's dictionary is built once, whatever the batch.
    EXPECT_EQ(batches[0].children[0]->dictionary->buffers[2], batches[1].children[0]->dictionary->buffers[2]);
    EXPECT_EQ(decoded(*batches[1].children[0]), (std::vector<string>{"South"}));
    for (ArrowArray& batch : batches) batch.release(&batch);
}

TEST(ArrowStream, BatchesBuiltAheadComeInOrderAndTheFailureAfterThem) {
    px_batches::options opts;
    opts.batch_rows = 1;
    ArrowArrayStream stream = stream_of("STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\nDATA=\n1 2\n", opts);
    for (double expected : {1.0, 2.0}) {
        ArrowArray batch;
        ASSERT_EQ(stream.get_next(&stream, &batch), 0);
        EXPECT_EQ(static_cast<const double*>(batch.children[1]->buffers[1])[0], expected);
        batch.release(&batch);
    }
    ArrowArray batch;
    EXPECT_EQ(stream.get_next(&stream, &batch), EINVAL);
    EXPECT_STREQ(stream.get_last_error(&stream), "data ends after 2 of 3 cells");
    stream.release(&stream);
}

TEST(ArrowStream, ReleasedBeforeItsEndItStopsTheBuilder) {
    px_batches::options opts;
    opts.batch_rows = 1;
    ArrowArrayStream stream = stream_of(px, opts);
    ArrowArray batch;
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    // The next batch, built meanwhile or being built, goes with the stream.
    stream.release(&stream);
    EXPECT_EQ(batch.length, 1);
    batch.release(&batch);
}

// A source whose first read waits until the gate opens, then ends the data.
class gated_source : public byte_source {
public:
    explicit gated_source(string header) : header_(std::move(header)) {}
    size_t read(char* buf, size_t n) override {
        if (!header_.empty()) {
            n = std::min(n, header_.size());
            std::memcpy(buf, header_.data(), n);
            header_.erase(0, n);
            return n;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
        return 0;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    string header_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

TEST(ArrowStream, PollThrowingWhileTheBuildWaitsStopsThePull) {
    auto source = std::make_unique<gated_source>("STUB=\"a\";\nVALUES(\"a\")=\"x\";\nDATA=\n");
    gated_source* gate = source.get();
    ArrowArrayStream stream;
    auto poll = [gate] {
        gate->open();
        throw interrupted();
    };
    export_stream(std::make_unique<px_batches>(std::move(source), px_batches::options{}, poll), &stream);
    ArrowArray batch;
    EXPECT_EQ(stream.get_next(&stream, &batch), EINTR);
    EXPECT_STREQ(stream.get_last_error(&stream), "interrupted by a signal");
    stream.release(&stream);
}

// Token -> number, as from_chars reads it, or no number.
struct number_case {
    const char* token;
    bool number;
    double value;
};

TEST(ArrowWriter, NumbersParseExactlyAndNothingElseIsANumber) {
    const number_case cases[] = {
        {"0", true, 0.0},          {"-0", true, -0.0},      {"007", true, 7.0},
        {"1.", true, 1.0},         {".5", true, 0.5},       {"-12.75", true, -12.75},
        {"0.3", true, 0.3},        {"123456789012345", true, 123456789012345.0},
        {"1234567890123456789", true, 1234567890123456789.0},
        {"2.2250738585072014e-308", true, 2.2250738585072014e-308},
        {"", false, 0},            {"-", false, 0},         {".", false, 0},
        {"1.2.3", false, 0},       {"1e", false, 0},        {"inf", false, 0},
        {"-nan", false, 0},        {"+1", false, 0},        {"1 ", false, 0},
        {"0x10", false, 0},
    };
    for (const number_case& c : cases) {
        double value = -1;
        EXPECT_EQ(parse_number(c.token, value), c.number) << c.token;
        if (c.number) {
            EXPECT_EQ(value, c.value) << c.token;
            EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << c.token;
        }
    }
}

}  // namespace
