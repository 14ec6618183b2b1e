/*
 * Checks trimming, list splitting and CSV quoting with tables of inputs and expected outputs.
 * Trimming and splitting each come in two forms, one of them giving views, and both forms run on
 * every row so that they cannot drift apart. The splitter's items follow the same trimming rules,
 * and an item left empty is dropped.
 */
#include "utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::string;
using list = std::vector<string>;

TEST(Utils, NormalizeTrimsSpacesQuotesAndSemicolonsAtBothEndsOnly) {
    struct Case {
        string in, out;
    };
    // Only blanks, quotes and semicolons are trimmed. A tab stops the trimming at its end, so the
    // quote behind a leading tab stays.
    const Case cases[] = {
        {"", ""},
        {" \";; \"", ""},
        {"\"Region\";", "Region"},
        {"  \"a b\" ", "a b"},
        {"\"x\"\"y\"", "x\"\"y"},
        {"a;b", "a;b"},
        {"\tx", "\tx"},
        {"\t\"x\"", "\t\"x"},
        {"x\r", "x\r"},
        {"\"\xC3\x85r\";", "\xC3\x85r"},
        {"VALUES", "VALUES"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input: [" + c.in + "]");
        EXPECT_EQ(normalize(c.in), c.out);
        EXPECT_EQ(trim_view(c.in), c.out);
    }
}

TEST(Utils, SplitQuotedListCutsAtCommasOutsideQuotes) {
    struct Case {
        string in;
        list out;
    };
    // Each quote switches between inside and outside. In the row with b" the stray quote opens a
    // quoted part that never closes, so the later commas no longer cut.
    const Case cases[] = {
        {"", {}},
        {" , \"\" ,; ,\"\";", {}},
        {"\"a\",\"b\";", {"a", "b"}},
        {"\"North, East\",\"South\"", {"North, East", "South"}},
        {"\"a\",,\"b\"", {"a", "b"}},
        {"\"a\",\"\",\"b\"", {"a", "b"}},
        {",\"a\",", {"a"}},
        {"  \"a\" ,  \"b\"  ", {"a", "b"}},
        {"a, b ,c;", {"a", "b", "c"}},
        {"\"x\"\"y\"", {"x\"\"y"}},
        {"\"a,b\",\"c", {"a,b", "c"}},
        {"\"a\",\"b,c,d\",e", {"a", "b,c,d", "e"}},
        {"\"a\",b\",c,d", {"a", "b\",c,d"}},
        {"\t\"a\",\"b\t\"", {"\t\"a", "b\t"}},
        {"\"00; Employed\",\"01\";", {"00; Employed", "01"}},
        {"\"\xC3\xA5\",\"\xC3\xB8\"", {"\xC3\xA5", "\xC3\xB8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input: [" + c.in + "]");
        EXPECT_EQ(split_quoted_list(c.in), c.out);
        std::vector<std::string_view> views = split_quoted_list_sv(c.in);
        EXPECT_EQ(list(views.begin(), views.end()), c.out);
    }
}

TEST(Utils, CsvEscapeQuotesOnlyForCommaLineFeedAndDoubleQuote) {
    struct Case {
        string in, out;
    };
    // A carriage return alone does not call for quotes. The four characters ".." with their quotes
    // become eight: each quote is doubled and a pair goes around them.
    const Case cases[] = {
        {"", ""},
        {"12.5", "12.5"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"..\"", "\"\"\"..\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "cr\r"},
        {" pad ; \t", " pad ; \t"},
        {"\xC3\x85r", "\xC3\x85r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input: [" + c.in + "]");
        EXPECT_EQ(csv_escape(c.in), c.out);
    }
}

}  // namespace
