// Data built on several threads, dense or keyed: the same batches, or the same failure, as on
// one, wherever the chunks end; and the pool that runs them.

#include "arrow_stream.hpp"
#include "thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace cubeflat_core;
using std::string;

// Every batch of a stream in text: its length, then each column's rows with their
// validity, values, indices and dictionary entries; or the stream's error.
string dump(ArrowArrayStream& stream) {
    string out;
    ArrowSchema schema;
    if (stream.get_schema(&stream, &schema) != 0) return string("error: ") + stream.get_last_error(&stream);
    string formats;
    for (int64_t k = 0; k < schema.n_children; ++k) formats += schema.children[k]->format[0];
    schema.release(&schema);
    for (;;) {
        ArrowArray batch;
        if (stream.get_next(&stream, &batch) != 0) {
            out += string("error: ") + stream.get_last_error(&stream);
            break;
        }
        if (!batch.release) break;
        out += "batch " + std::to_string(batch.length) + "\n";
        for (int64_t k = 0; k < batch.n_children; ++k) {
            const ArrowArray& column = *batch.children[k];
            auto valid = static_cast<const uint8_t*>(column.buffers[0]);
            out += std::to_string(column.null_count) + ":";
            for (int64_t i = 0; i < column.length; ++i) {
                out += valid && !(valid[i / 8] >> (i % 8) & 1) ? " null/" : " ";
                const void* b = column.buffers[1];
                switch (formats[k]) {
                case 'c': out += std::to_string(static_cast<const int8_t*>(b)[i]); break;
                case 's': out += std::to_string(static_cast<const int16_t*>(b)[i]); break;
                case 'g': out += std::to_string(static_cast<const double*>(b)[i]); break;
                default: out += std::to_string(static_cast<const int32_t*>(b)[i]);
                }
            }
            if (const ArrowArray* d = column.dictionary) {
                auto offsets = static_cast<const int32_t*>(d->buffers[1]);
                out += " |";
                for (int64_t i = 0; i < d->length; ++i)
                    out += " " + string(static_cast<const char*>(d->buffers[2]) + offsets[i], offsets[i + 1] - offsets[i]);
            }
            out += "\n";
        }
        batch.release(&batch);
    }
    stream.release(&stream);
    return out;
}

string read_all(const string& text, px_batches::options opts) {
    auto data = std::make_shared<const string>(text);
    memory_source header_source(data);
    std::shared_ptr<const px_header> header;
    try {
        header = px_batches::read_header(header_source, opts, nullptr);
    } catch (const std::exception& e) {
        return string("header error: ") + e.what();
    }
    ArrowArrayStream stream;
    export_stream(std::make_unique<px_batches>(std::make_unique<memory_source>(data, nullptr, header->data_offset),
                                               header, opts, [] {}),
                  &stream);
    return dump(stream);
}

// 2 x 3 x 5 cells; dimension "c" is a year, for dates, and 200 regions in the wide case; notes
// on a region, and unless told otherwise on a year, and flags on a "b". `keys` comes before
// the data.
string px_with(const string& data, bool wide = false, bool notes_on_every_dimension = true, const string& keys = "") {
    string regions;
    for (int r = 0; r < (wide ? 200 : 2); ++r) regions += (r ? ",\"r" : "\"r") + std::to_string(r) + "\"";
    return "CODEPAGE=\"windows-1252\";\nSTUB=\"a\",\"b\";\nHEADING=\"year\";\nVALUES(\"a\")=" + regions +
           ";\nVALUES(\"b\")=\"x\",\"y\",\"z\";\nVALUES(\"year\")=\"2001\",\"2002\",\"2003\",\"2004\",\"2005\";\n"
           "TIMEVAL(\"year\")=TLIST(A1),\"2001\",\"2002\",\"2003\",\"2004\",\"2005\";\n"
           "CELLNOTE(\"r1\",\"*\",\"*\")=\"second\";\n" +
           (notes_on_every_dimension ? "CELLNOTE(\"*\",\"y\",\"2003\")=\"late\";\nDATANOTECELL(\"*\",\"z\",\"*\")=\"F\";\n" : "") +
           keys + "DATA=" + data;
}

// `n` tokens cycling through numbers and marks, `per_line` to a line, lines ended by `eol`.
string tokens(int n, int per_line, const string& eol) {
    static const char* const kinds[] = {"1", "-2.5", "\"..\"", "3e2", "\".\"", "-", "\"a,b\"", "\"\xe9t\xe9\"",
                                        "0.1", "12345678901234567890", "x", "\"-\""};
    string out;
    for (int i = 0; i < n; ++i) out += string(kinds[i % 12]) + (i % per_line == per_line - 1 ? eol : " ");
    return out;
}

// Each case read on three threads, in chunks of every size, gives the batches (or the error)
// of one thread, at every batch size, strict or not.
void expect_batches_of_one_thread(const std::vector<std::pair<const char*, string>>& cases) {
    for (const auto& [what, text] : cases) {
        for (size_t batch_rows : {size_t(1), size_t(4), size_t(7), size_t(1) << 20}) {
            for (bool strict : {true, false}) {
                px_batches::options opts;
                opts.batch_rows = batch_rows;
                opts.strict = strict;
                opts.extra.dates = true;
                opts.extra.notes = true;
                string expected = read_all(text, opts);
                for (size_t chunk : {1, 2, 3, 5, 11, 64, 0}) {
                    SCOPED_TRACE(string(what) + ", batch rows " + std::to_string(batch_rows) +
                                 (strict ? ", strict" : "") + ", chunk bytes " + std::to_string(chunk));
                    opts.threads = 3;
                    opts.chunk_bytes = chunk;
                    ASSERT_EQ(read_all(text, opts), expected);
                }
            }
        }
    }
}

TEST(ParallelDense, GivesWhatOneThreadGivesWhereverTheChunksEnd) {
    const std::vector<std::pair<const char*, string>> cases = {
        {"full, LF", px_with("\n" + tokens(30, 5, "\n") + ";\n")},
        {"CR LF and lone CR", px_with("\r\n" + tokens(15, 4, "\r\n") + tokens(15, 4, "\r"))},
        {"tabs, VT, FF", px_with("1\t2\v3\f4 \t 5\n" + tokens(25, 25, "\n"))},
        {"data on the marker line", px_with(tokens(30, 7, "\n"))},
        {"one line", px_with(tokens(30, 30, ""))},
        {"semicolons end lines", px_with("1 2;3 4\n5;\n;6 7\n8 9; 10 11\r12" + string(" 0") + ";x\r\n" + tokens(24, 3, ";c\n"))},
        {"a semicolon inside a token and quotes", px_with("1;2\n\"a;b\" 3\n" + tokens(28, 9, "\n"))},
        {"comment to the end of the data", px_with(tokens(30, 10, "\n") + "; 1 2 3")},
        {"short", px_with("\n" + tokens(17, 4, "\n"))},
        {"long", px_with("\n" + tokens(43, 6, "\n"))},
        {"long, in comments only", px_with("\n" + tokens(30, 6, "\n") + "; 1 2\n;3")},
        {"empty", px_with("\n")},
        {"blanks only", px_with(" \n\t\r\n  ")},
        {"long tokens", px_with(string(300, '7') + " " + string(200, 'q') + "\n" + tokens(28, 5, "\n"))},
        {"wide indices", px_with("\n" + tokens(3000, 17, "\n"), true)},
        {"notes by region alone", px_with("\n" + tokens(3000, 17, "\n"), true, false)},
        {"control bytes", px_with(string("1\x01 2 \0 3\n", 9) + tokens(27, 5, "\n"))},
    };
    expect_batches_of_one_thread(cases);
}

// Keyed by both stub dimensions, "b" by its codes.
const string both_keys = "CODES(\"b\")=\"X\",\"Y\",\"Z\";\nKEYS(\"a\")=VALUES;\nKEYS(\"b\")=CODES;\n";

string keyed(const string& data, bool wide = false) { return px_with(data, wide, true, both_keys); }

// The keyed row of region `r` and code `b`, then its values and line end.
string row(int r, const char* b, const string& values, const string& eol = "\n") {
    return "\"r" + std::to_string(r) + "\",\"" + b + "\"," + values + eol;
}

// Rows of 700 cells: a region keyed, the heading 700 years wide.
string wide_rows(const string& data) {
    string years;
    for (int y = 0; y < 700; ++y) years += (y ? ",\"" : "\"") + std::to_string(1300 + y) + "\"";
    return "STUB=\"a\";\nHEADING=\"year\";\nVALUES(\"a\")=\"r0\",\"r1\",\"r2\";\nVALUES(\"year\")=" + years +
           ";\nKEYS(\"a\")=VALUES;\nDATA=\n" + data;
}

// The keyed test files, each with something that a split of its data might get wrong.
std::vector<std::pair<const char*, string>> keyed_cases() {
    string all;
    const char* codes[] = {"X", "Y", "Z"};
    for (int r = 0; r < 2; ++r)
        for (const char* b : codes) all += row(r, b, tokens(5, 5, ""));
    string wide_all;
    for (int r = 0; r < 200; ++r)
        for (const char* b : codes) wide_all += row(r, b, tokens(5, 3, "\r\n  "), r % 7 ? "\n" : "\r");
    return {
        {"full, LF", keyed("\n" + all)},
        {"CR LF and lone CR", keyed("\r\n" + row(0, "X", "1 2 3 4 5", "\r\n") + row(0, "Y", "6 7 8 9 10", "\r") +
                                    row(1, "Z", "1 2 3 4 5", "\r\r\n") + row(1, "X", "\"a\" \"b\" 3 4 5", ""))},
        {"out of order, rows left out", keyed("\n" + row(1, "Z", "1 2 3 4 5") + row(0, "Y", "\".\" 2 - 4 5") +
                                              row(1, "X", tokens(5, 5, "")) + row(0, "X", "1 1 1 1 1"))},
        {"a row given again", keyed("\n" + row(0, "X", "1 2 3 4 5") + row(1, "Y", "1 2 3") + row(0, "X", "9 9 9 9 9") +
                                    row(1, "Y", "8 8 8 8 8 8 8"))},
        {"unknown keys, lines that continue them", keyed("\n" + row(0, "X", "1 2 3 4 5") + row(5, "X", "1 2 3 4 5") +
                                                         "6 7\n8\n" + row(0, "Q", "1") + "2 3\n" + row(1, "Y", "1 2"))},
        {"too few keys", keyed("\n\"r0\",1 2 3 4 5\n" + row(1, "Y", "1 2 3 4 5") + "\"r1\" ,\n" + row(1, "Z", "5"))},
        {"rows on several lines, short and long", keyed("\n" + row(0, "X", "1 2\n3\n\n4 5 6 7") + row(0, "Y", "") +
                                                        "1 2 3\n4\n" + row(0, "Z", "1\r\n2\r3 4 5 6\n7") +
                                                        row(1, "X", "\t\"x\"") + "\"y\" \"z\"\n")},
        {"values before the first row", keyed("1 2 3\n4\n" + row(1, "X", "1 2 3 4 5"))},
        {"on the DATA= line", keyed(row(0, "Y", "1 2 3 4 5") + row(1, "Y", "1 2 3 4 5"))},
        {"semicolons, quoted ones too", keyed("\n" + row(0, "X", "1 2; 3 4 5") + row(0, "Y", "1 \"a;b\" 3;4 5\n6") +
                                              row(1, "X", "\"; 2 3 4 5 6\";") + row(1, "Y", "1 2") + ";" +
                                              row(1, "Z", "7"))},
        {"a semicolon in a key", keyed("\n\"r0;\",\"X\",1 2 3 4 5\n\"r0\";\"X\",1\n" + row(0, "Z", "1 2 3 4 5"))},
        {"blanks around keys", keyed("\n  \"r0\" ,\t\"X\"\v, 1 2 3 4 5\n \" r1 \",\"Y\",1 2 3 4 5\n")},
        {"a mark that reads like a key", keyed("\n" + row(0, "X", "1 2 3") + "\"..\", 4 5\n\"a,b\" 4 5\n" +
                                               row(0, "Y", "1 2 3") + "\"..\" , 4 5\n")},
        {"keys only, values on the next line", keyed("\n" + row(0, "X", "\n1 2 3 4 5") + row(1, "X", "\r\n1 2 3 4 5"))},
        {"control bytes and high bytes", keyed("\n" + row(0, "X", string("1\x01 \0 \xe9t\xe9 \"\xe9\" 5", 14)) +
                                               row(1, "Y", "\xff 2 3 4 5"))},
        {"no line end at the end", keyed("\n" + row(0, "X", "1 2 3 4 5", "") + " 6")},
        {"empty", keyed("")},
        {"blanks only", keyed(" \n\t\r\n  ")},
        {"long tokens", keyed("\n" + row(0, "X", string(300, '7') + " " + string(200, 'q') + " 3 4 5"))},
        {"keys in another order than the stub's",
         px_with("\n\"Y\",\"r1\",1 2 3 4 5\n\"X\",\"r0\",6 7 8 9 10\n\"X\",\"r1\",1 1\n", false, true,
                 "CODES(\"b\")=\"X\",\"Y\",\"Z\";\nKEYS(\"b\")=CODES;\nKEYS(\"a\")=VALUES;\n")},
        {"wide, every row", keyed("\n" + wide_all, true)},
        {"wide rows", wide_rows("\"r0\"," + tokens(700, 700, "\n") + "\"r2\"," + tokens(699, 50, "\n") + "\"r1\"," +
                                tokens(760, 1000, "\n"))},
    };
}

TEST(ParallelKeyed, ReadsTheCellsThatOneThreadReadsWhereverTheChunksEnd) {
    for (const auto& [what, text] : keyed_cases()) {
        auto data = std::make_shared<const string>(text);
        memory_source header_source(data);
        std::shared_ptr<const px_header> header = px_batches::read_header(header_source, {}, nullptr);
        const cube& c = header->shape;
        memory_source one_source(data, nullptr, header->data_offset);
        line_reader lines(one_source);
        cell_reader one(lines, {}, c);
        std::vector<string> expected;
        std::string_view value;
        while (one.next(value)) expected.emplace_back(value);
        string expected_counts;
        try {
            one.require_full_cube();
        } catch (const std::runtime_error& e) {
            expected_counts = e.what();
        }
        for (size_t chunk : {1, 2, 3, 5, 11, 64, 4096}) {
            SCOPED_TRACE(string(what) + ", chunk bytes " + std::to_string(chunk));
            keyed_chunks parallel(c, chunk, 3);
            memory_source source(data, nullptr, header->data_offset);
            std::atomic<bool> stopping{false};
            parallel.read(source, stopping);
            string counts;
            try {
                require_full_counts(parallel.counts());
            } catch (const std::runtime_error& e) {
                counts = e.what();
            }
            EXPECT_EQ(counts, expected_counts);
            for (uint64_t first : {0, 1, 4, 699, 700, 701}) {
                for (uint64_t cells : {1, 3, 257, 100000}) {
                    if (first >= expected.size()) continue;
                    std::vector<string> got;
                    uint64_t n = std::min<uint64_t>(cells, expected.size() - first);
                    parallel.walk(first, n, [&](std::string_view v, unsigned char) { got.emplace_back(v); });
                    ASSERT_EQ(got, std::vector<string>(expected.begin() + first, expected.begin() + first + n))
                        << "cells " << first << " to " << first + n;
                }
            }
        }
    }
}

TEST(ParallelKeyed, GivesWhatOneThreadGivesWhereverTheChunksEnd) {
    std::vector<std::pair<const char*, string>> cases = keyed_cases();
    string many_rows;
    for (int r = 0; r < 4000; ++r) many_rows += "\"a" + std::to_string(r) + "\",";
    many_rows.pop_back();
    cases.push_back({"sparse", "STUB=\"a\",\"b\";\nVALUES(\"a\")=" + many_rows + ";\nVALUES(\"b\")=" + many_rows +
                                   ";\nKEYS(\"a\")=VALUES;\nKEYS(\"b\")=VALUES;\nDATA=\n\"a0\",\"a0\",1\n"});
    cases.push_back({"a key holding a semicolon",
                     "STUB=\"industry\";\nHEADING=\"year\";\nVALUES(\"industry\")=\"Manufacturing\",\"Public "
                     "administration; defence\";\nVALUES(\"year\")=\"2020\",\"2021\";\nKEYS(\"industry\")=VALUES;\n"
                     "DATA=\n\"Manufacturing\",1 2\n\"Public administration; defence\",3 4\n;\n"});
    cases.push_back({"heading before stub", "HEADING=\"y\";\nSTUB=\"r\";\nVALUES(\"r\")=\"a\",\"b\";\n"
                                            "VALUES(\"y\")=\"2001\",\"2002\",\"2003\";\nKEYS(\"r\")=VALUES;\n"
                                            "DATA=\n\"b\",4 5 6\n\"a\",1 2 3;\n"});
    cases.push_back({"keys not first", "STUB=\"a\",\"b\";\nVALUES(\"a\")=\"x\",\"y\";\nVALUES(\"b\")=\"u\",\"v\";\n"
                                       "KEYS(\"b\")=VALUES;\nDATA=\n\"v\",1 2\n\"u\",3 4 5\n"});
    expect_batches_of_one_thread(cases);
}

TEST(ThreadPool, RunsEveryTaskOnceAndRethrowsTheFirstFailure) {
    for (unsigned threads : {1u, 2u, 4u, 64u}) {
        std::vector<std::atomic<int>> runs(1000);
        run_tasks(runs.size(), threads, [&](size_t i) { ++runs[i]; });
        for (auto& r : runs) ASSERT_EQ(r, 1);
        std::atomic<int> started{0};
        try {
            run_tasks(100, threads, [&](size_t i) {
                ++started;
                if (i == 7 || i == 9) throw std::runtime_error("task " + std::to_string(i));
            });
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "task 7");
        }
    }
}

TEST(ThreadPool, TasksMayRunTasksAndCallersShareThePool) {
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] {
            run_tasks(8, 4, [&](size_t) { run_tasks(8, 4, [&](size_t) { ++done; }); });
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(done, 4 * 8 * 8);
}

}  // namespace
