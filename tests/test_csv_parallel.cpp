// The CSV of dense data formatted on several threads: the same bytes, or the same failure,
// as on one, wherever the chunks and the reads end, for every option of the command line.

#include "convert.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace cubeflat_core;
using std::string;

// Hands out `text` at most `most` bytes per read, so that reads end inside tokens.
class trickle : public byte_source {
public:
    trickle(string text, size_t most) : text_(std::move(text)), most_(most) {}
    size_t read(char* buf, size_t n) override {
        // The smallest of the caller's room, the limit and what is left: 10 bytes of text with a
        // limit of 7 come as 7, 3 and then 0. The 0 once the text is used up stands for the end of
        // the input.
        n = std::min({n, most_, text_.size() - at_});
        std::memcpy(buf, text_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    string text_;
    size_t most_;
    size_t at_ = 0;
};

// What converting `text` gives: the CSV, or "error: " and the message. With `threads` above
// 1 the CSV goes to a file in memory, which the parallel route needs.
string converted(const string& text, convert_options options, size_t read_size = size_t(1) << 20) {
    trickle source(text, read_size);
    // This route collects the CSV in a string through convert_source. The tests hold the other
    // route to its result, so both must turn an exception into the same text.
    if (options.threads == 1) {
        struct : byte_sink {
            string out;
            // The comma operator appends first and then yields true, so this sink refuses no
            // write.
            bool write(const char* data, size_t n) override { return out.append(data, n), true; }
        } sink;
        try {
            convert_source(source, sink, options);
        } catch (const std::exception& e) {
            return string("error: ") + e.what();
        }
        return sink.out;
    }
    int fd = memfd_create("csv", MFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    file_sink sink(fd);
    string result;
    try {
        // An exception replaces whatever reached the file, as it does on the other route, so a
        // failed conversion is compared by its message alone and not by the bytes written before
        // it.
        convert_to_file(source, sink, fd, options);
        // The size comes from seeking to the end; pread then takes its own offset, so the position
        // the seek leaves behind does not matter.
        off_t size = ::lseek(fd, 0, SEEK_END);
        result.resize(static_cast<size_t>(size));
        if (::pread(fd, result.data(), result.size(), 0) != size) result = "error: short read";
    } catch (const std::exception& e) {
        result = string("error: ") + e.what();
    }
    ::close(fd);
    return result;
}

// 2 x 3 x 4 cells in two languages, in Windows-1252: a content dimension with its units, a
// year with TIMEVAL, notes on a region and on a year, flags on a content; `more` statements
// before the data.
string px_with(const string& data, const string& more = "") {
    // The cube has 24 cells, which is why many cases pass 24 tokens. Nothing separates "DATA="
    // from `data`, so a caller that wants the values to start on the next line begins them with a
    // line end. A literal is split after \xf6 where the next letter is "d", since a hex escape
    // takes in all hex digits that follow it.
    return "CHARSET=\"ANSI\";\nCODEPAGE=\"windows-1252\";\nLANGUAGE=\"en\";\nLANGUAGES=\"en\",\"sv\";\n"
           "CONTVARIABLE=\"contents\";\nSTUB=\"region\",\"contents\";\nSTUB[sv]=\"region\",\"inneh\xe5ll\";\n"
           "HEADING=\"year\";\nHEADING[sv]=\"\xe5r\";\n"
           "VALUES(\"region\")=\"North, upper\",\"Malm\xf6\";\nVALUES[sv](\"region\")=\"Norr, \xf6vre\",\"Malm\xf6\";\n"
           "CODES(\"region\")=\"N\",\"M\";\nVARIABLECODE(\"region\")=\"Reg\";\n"
           "VALUES(\"contents\")=\"People\",\"Births\",\"Deaths\";\n"
           "VALUES[sv](\"inneh\xe5ll\")=\"Folk\",\"F\xf6" "dda\",\"D\xf6" "da\";\n"
           "UNITS(\"People\")=\"persons\";\nUNITS(\"Births\")=\"births\";\nUNITS(\"Deaths\")=\"deaths \"\"all\"\"\";\n"
           "UNITS[sv](\"Folk\")=\"personer\";\nUNITS[sv](\"F\xf6" "dda\")=\"f\xf6" "dda\";\nUNITS[sv](\"D\xf6" "da\")=\"d\xf6" "da\";\n"
           "VALUES(\"year\")=\"2001\",\"2002\",\"2003\",\"2004\";\nVALUES[sv](\"\xe5r\")=\"2001\",\"2002\",\"2003\",\"2004\";\n"
           "TIMEVAL(\"year\")=TLIST(A1),\"2001\",\"2002\",\"2003\",\"2004\";\n"
           "CELLNOTE(\"Malm\xf6\",\"*\",\"*\")=\"second\";\nCELLNOTE(\"*\",\"*\",\"2003\")=\"late, \"\"est\"\"\";\n"
           "DATANOTECELL(\"*\",\"Births\",\"*\")=\"F\";\n" + more + "DATA=" + data;
}

// `n` tokens cycling through numbers and marks, `per_line` to a line, lines ended by `eol`.
string tokens(int n, int per_line, const string& eol) {
    // The kinds mix plain numbers with fields that CSV has to quote, for a comma or a quote, and
    // with marks that may print as nothing. " . " brings blanks of its own, so two blanks can
    // stand side by side.
    static const char* const kinds[] = {"1", "-2.5", "\"..\"", "3e2", "\".\"", "-", "\"a,b\"", "\"\xe9t\xe9\"",
                                        "0.1", "12345678901234567890", " . ", "\"-\"", "x\"y"};
    string out;
    // The line end takes the place of the blank after the last token of a line. With 24 tokens, 5
    // to a line, the ends follow tokens 5, 10, 15 and 20, and the last line keeps 4 tokens and a
    // trailing blank.
    for (int i = 0; i < n; ++i) out += string(kinds[i % 13]) + (i % per_line == per_line - 1 ? eol : " ");
    return out;
}

// `n` tokens of 1 to 3 bytes, separated by every kind of blank and line end in turn.
string spaced(int n) {
    // The long run of tabs exceeds the smaller chunk sizes the tests ask for, so that a chunk can
    // fall wholly between two tokens.
    static const char* const blanks[] = {" ", "\t", "\n", "\r\n", "\v", "\f", "  \t", "\r", "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"};
    string out;
    for (int i = 0; i < n; ++i) out += std::to_string(i % 1000) + blanks[i % 9];
    return out;
}

convert_options layout(bool codes, bool labels, reading_options reading = {}, annotations extra = {}) {
    // Members not set here keep their defaults, the thread count among them, which the tests count
    // on for their one-thread expectation.
    convert_options options;
    options.include_codes = codes;
    options.include_labels = labels;
    options.reading = reading;
    options.extra = extra;
    return options;
}

TEST(ParallelCsv, GivesWhatOneThreadGivesWhereverTheChunksAndReadsEnd) {
    // Short, long and empty data are here because strict conversion may refuse them, and then the
    // two routes must agree on the message. In "control bytes" the length 9 is passed along, as
    // the NUL would otherwise end the string early. In "keyed" a region's row has 3 x 4 = 12
    // cells: the first row is full, the second one short, and the third has a key that is no
    // region.
    const std::vector<std::pair<const char*, string>> cases = {
        {"full, LF", px_with("\n" + tokens(24, 5, "\n") + ";\n")},
        {"CR LF and lone CR", px_with("\r\n" + tokens(12, 4, "\r\n") + tokens(12, 4, "\r"))},
        {"tabs, VT, FF", px_with("1\t2\v3\f4 \t 5\n" + tokens(19, 19, "\n"))},
        {"data on the marker line", px_with(tokens(24, 7, "\n"))},
        {"one long line", px_with(tokens(24, 24, ""))},
        {"semicolons end lines", px_with("1 2;3 4\n5;\n;6 7\n8 9; 10 11\r12 0;x\r\n" + tokens(18, 3, ";c\n"))},
        {"a semicolon inside a token", px_with("1;2\n\"a;b\" 3\n" + tokens(22, 9, "\n"))},
        {"comment to the end of the data", px_with(tokens(24, 10, "\n") + "; 1 2 3")},
        {"short", px_with("\n" + tokens(17, 4, "\n"))},
        {"long", px_with("\n" + tokens(43, 6, "\n"))},
        {"long by one", px_with("\n" + tokens(25, 6, "\n"))},
        {"long, in comments only", px_with("\n" + tokens(24, 6, "\n") + "; 1 2\n;3")},
        {"blanks of every kind, long", px_with("\n" + spaced(700))},
        {"empty", px_with("\n")},
        {"blanks only", px_with(" \n\t\r\n  ")},
        {"long tokens", px_with(string(300, '7') + " " + string(200, 'q') + "\n" + tokens(22, 5, "\n"))},
        {"control bytes", px_with(string("1\x01 2 \0 3\n", 9) + tokens(21, 5, "\n"))},
        {"a cube without dimensions", "DATA=\n5 6\n"},
        {"keyed", px_with("\n\"Malm\xf6\", " + tokens(12, 5, "\n") + "\n\"North, upper\"," + tokens(11, 12, "\n") +
                          "\"nowhere\", 1 2\n", "KEYS(\"region\")=VALUES;\n")},
        {"one dimension", "STUB=\"a\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\nDATA=\n1 2\n3\n"},
    };
    annotations all;
    all.dates = all.units = all.notes = true;
    // Copied only after the three flags are set, so that it carries them too.
    annotations named = all;
    named.code_names = true;
    named.time = "year";
    const std::vector<std::pair<const char*, convert_options>> layouts = {
        {"labels", layout(false, true)},
        {"codes", layout(true, true)},
        {"codes alone", layout(true, false)},
        {"nothing", layout(false, false)},
        {"UTF-8", layout(true, true, {"", "", true})},
        {"Swedish", layout(false, true, {"sv", "", true})},
        {"annotated", layout(true, true, {"", "", true}, all)},
        {"annotated Swedish, named by code", layout(false, true, {"sv", "", true}, named)},
        {"annotated bytes", layout(false, true, {"", "", false}, all)},
    };
    for (const auto& [what, text] : cases) {
        // The options are taken by value because the loops below change them; `layout` here is the
        // name of the layout and hides the function.
        for (auto [layout, options] : layouts) {
            for (bool strict : {true, false}) {
                options.strict = strict;
                // The expectation is made anew for strict and for lenient conversion, as the same
                // data may fail in one and pass in the other.
                string expected = converted(text, options);
                // With 7 chunk sizes and 3 read sizes, one case in one layout runs 21 times for
                // strict and 21 times for lenient conversion.
                for (size_t chunk : {1, 2, 3, 5, 11, 64, 0}) {
                    for (size_t read_size : {size_t(1), size_t(7), size_t(1) << 20}) {
                        SCOPED_TRACE(string(what) + ", " + layout + (strict ? ", strict" : "") + ", chunk bytes " +
                                     std::to_string(chunk) + ", reads of " + std::to_string(read_size));
                        options.threads = 3;
                        options.chunk_bytes = chunk;
                        ASSERT_EQ(converted(text, options, read_size), expected);
                        // Without this reset the expectation of the next `strict` round would come
                        // from three threads and be compared with itself.
                        options.threads = 1;
                    }
                }
            }
        }
    }
}

TEST(ParallelCsv, RefusesWhatOneThreadRefuses) {
    // A cube far larger than its keyed data, and a language the file lacks.
    string keyed = "STUB=\"a\";\nHEADING=\"b\";\nKEYS(\"a\")=VALUES;\nVALUES(\"a\")=";
    // Two lists of 5000 values make 25,000,000 cells, of which the one keyed row at the end fills
    // two.
    for (int i = 0; i < 5000; ++i) keyed += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    keyed += ";\nVALUES(\"b\")=";
    for (int i = 0; i < 5000; ++i) keyed += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    keyed += ";\nDATA=\n\"0\",1 2\n";
    convert_options sparse;
    sparse.refuse_sparse = true;
    convert_options german = layout(false, true, {"de", "", true});
    for (const auto& [text, options] : {std::pair{keyed, sparse}, std::pair{px_with("1 2\n"), german}}) {
        convert_options parallel = options;
        parallel.threads = 3;
        parallel.chunk_bytes = 2;
        string expected = converted(text, options);
        // Equal results alone would also hold if both routes succeeded, so the expectation must
        // first prove to be a refusal.
        ASSERT_EQ(expected.substr(0, 7), "error: ");
        EXPECT_EQ(converted(text, parallel), expected);
    }
}

// Keeps what it is given until its write numbered `fail_at`, which it refuses, as a full disk
// does, or at which it throws, as a stopping signal does; no write may follow.
class failing_sink : public byte_sink {
public:
    failing_sink(size_t fail_at, bool throws) : fail_at_(fail_at), throws_(throws) {}
    bool write(const char* data, size_t n) override {
        EXPECT_FALSE(failed_) << "a write after the failure";
        // The count is compared before it goes up, so numbering starts at 0 and a `fail_at` of 0
        // hits the first write. The bytes of the failing write are not kept.
        if (writes_++ == fail_at_) {
            // Set before the throw, so that failed() tells the truth after either kind of failure.
            failed_ = true;
            if (throws_) throw std::runtime_error("stopped");
            return false;
        }
        out.append(data, n);
        return true;
    }
    bool failed() const { return failed_; }
    string out;

private:
    size_t fail_at_;
    bool throws_;
    size_t writes_ = 0;
    bool failed_ = false;
};

TEST(ParallelCsv, StopsAtTheFirstFailedWrite) {
    string text = px_with("\n" + tokens(24, 5, "\n"));
    convert_options options = layout(true, true);
    options.strict = true;
    string expected = converted(text, options);
    options.threads = 3;
    // The smallest chunks are asked for to spread the CSV over more writes, and so over more
    // places to fail.
    options.chunk_bytes = 1;
    // The descriptor is there because convert_to_file takes one; what the test compares is the
    // text in the sink, so one file serves all the rounds.
    int fd = memfd_create("csv", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (bool throws : {false, true}) {
        for (size_t fail_at = 0; fail_at < 30; ++fail_at) {
            SCOPED_TRACE((throws ? "throws at write " : "refuses write ") + std::to_string(fail_at));
            trickle source(text, 7);
            failing_sink sink(fail_at, throws);
            string error;
            try {
                convert_to_file(source, sink, fd, options);
            } catch (const std::exception& e) {
                error = e.what();
            }
            // A refused write must end the conversion without an exception, while one thrown by
            // the sink must come through with its own message. When `fail_at` lies beyond the last
            // write nothing fails, and the message is empty too.
            EXPECT_EQ(error, sink.failed() && throws ? "stopped" : "");
            // What was accepted before the failure must be the start of the one-thread CSV, with
            // no gap and nothing out of order.
            if (sink.failed()) EXPECT_EQ(sink.out, expected.substr(0, sink.out.size()));
            else EXPECT_EQ(sink.out, expected);
        }
    }
    ::close(fd);
}

}  // namespace
