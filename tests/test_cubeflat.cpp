/*
 * Feeds PX text to the converter and compares the CSV, or the message of the exception, with what
 * the tests expect. The stream tests go from string to string in memory, mainly through to_csv,
 * with tables of cases that check_cases or a loop runs one by one. The file tests work on real
 * paths in a directory made for the one test, and look at what a failure leaves behind. The corpus
 * tests convert PX files from a directory set at build time, and are skipped when it does not
 * exist. Larger outputs are often checked against a second conversion of the same cube written
 * another way.
 */
#include "cubeflat.hpp"

#include "convert.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::string;

string to_csv(const string& px, bool include_codes, bool include_labels) {
    std::istringstream in(px);
    std::ostringstream out;
    // An exception passes through to the caller, so a test that expects a failure calls the
    // converter itself and can still look at the partial output.
    cubeflat::convert_stream_binary(in, out, include_codes, include_labels);
    return out.str();
}

// The message of the std::runtime_error thrown by `action`, or a marker when it returns.
string runtime_error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        // The catch also takes classes derived from std::runtime_error, such as std::system_error,
        // so the exact type is checked apart. The check does not end the function, and the message
        // is still returned. An exception outside that family is not caught here.
        EXPECT_TRUE(typeid(e) == typeid(std::runtime_error)) << typeid(e).name();
        return e.what();
    }
    return "<no exception>";
}

// Compares large outputs without dumping megabytes into the failure message.
void expect_same_text(const string& actual, const string& expected) {
    if (actual == expected) return;
    // When one text is the beginning of the other, the search stops at the shorter length, which
    // is then reported as the first difference.
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    // Shows up to 80 bytes, from 40 before the difference: one at byte 100 shows bytes 60 to 139.
    // The test against 40 keeps the unsigned subtraction from wrapping round near the start. As
    // `at` is within both texts, both substr calls stay in range.
    size_t from = at < 40 ? 0 : at - 40;
    ADD_FAILURE() << "sizes " << actual.size() << " vs " << expected.size() << ", first difference at byte "
                  << at << "\n  actual:   [" << actual.substr(from, 80) << "]\n  expected: ["
                  << expected.substr(from, 80) << "]";
}

std::vector<string> lines_of(const string& text) {
    std::vector<string> lines;
    std::istringstream in(text);
    // getline drops the line feed and gives no extra empty line after the last one. A quoted field
    // holding a line feed would come out as two lines.
    for (string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The tables fill this by position, so the order of the members matters. `csv` is the whole
// output, header row included.
struct Case {
    const char* what;
    string px;
    bool include_codes;
    bool include_labels;
    string csv;
};

void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Names the case in a failure; as the check below is not fatal, the cases after it still
        // run.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_csv(c.px, c.include_codes, c.include_labels), c.csv);
    }
}

// Names for the two bool arguments, codes first and then labels. Swapping them at a call still
// compiles.
const bool codes = true, no_codes = false, labels = true, no_labels = false;

// region: labels North, South, codes N, S; sex: labels Men, Women, no codes.
const string region_sex =
    "STUB=\"region\";\n"
    "HEADING=\"sex\";\n"
    "VALUES(\"region\")=\"North\",\"South\";\n"
    "VALUES(\"sex\")=\"Men\",\"Women\";\n"
    "CODES(\"region\")=\"N\",\"S\";\n"
    "DATA=\n"
    "1 2\n"
    "3 \".\";\n";

TEST(ConvertStream, RegionSexExampleInEveryColumnLayout) {
    // The sex dimension has no CODES, so its code column repeats the label. With codes and labels
    // both on, a dimension takes two columns with suffixed names; with one of them it takes one
    // column under its plain name. With neither, an empty field still stands before the value, so
    // the header is ",value".
    check_cases({
        {"labels only", region_sex, no_codes, labels,
         "region,sex,value\nNorth,Men,1\nNorth,Women,2\nSouth,Men,3\nSouth,Women,\n"},
        {"codes and labels", region_sex, codes, labels,
         "region_code,region_label,sex_code,sex_label,value\n"
         "N,North,Men,Men,1\nN,North,Women,Women,2\nS,South,Men,Men,3\nS,South,Women,Women,\n"},
        {"codes only", region_sex, codes, no_labels,
         "region,sex,value\nN,Men,1\nN,Women,2\nS,Men,3\nS,Women,\n"},
        {"neither", region_sex, no_codes, no_labels, ",value\n,1\n,2\n,3\n,\n"},
    });
}

TEST(ConvertStream, EveryLineEndConventionGivesTheSameCsv) {
    // The text has a line end inside a VALUES list and an empty line within the data, so the
    // conventions are tried in statements and in data alike.
    const string lf =
        "STUB=\"region\";\nHEADING=\"sex\";\n"
        "VALUES(\"region\")=\"North\",\n\"South\";\n"
        "VALUES(\"sex\")=\"Men\",\"Women\";\n"
        "DATA=\n1 2\n\n3 .\n";
    const string csv = "region,sex,value\nNorth,Men,1\nNorth,Women,2\nSouth,Men,3\nSouth,Women,\n";
    // The three ends take turns. The empty line in the data is the eighth of nine ends, so after
    // "1 2" come "\r\n" and then "\r". Were a "\r" followed directly by "\n", the two would read
    // as a single end and the empty line would be lost.
    const char* mixed_ends[] = {"\r\n", "\r", "\n"};
    string crlf, cr, mixed;
    int n = 0;
    for (char c : lf) {
        if (c != '\n') {
            crlf += c, cr += c, mixed += c;
            continue;
        }
        crlf += "\r\n", cr += "\r", mixed += mixed_ends[n++ % 3];
    }
    EXPECT_EQ(to_csv(lf, no_codes, labels), csv);
    EXPECT_EQ(to_csv(crlf, no_codes, labels), csv);
    EXPECT_EQ(to_csv(cr, no_codes, labels), csv);
    EXPECT_EQ(to_csv(mixed, no_codes, labels), csv);
    // Drops the last CR LF: a final data line without a line end still counts in full.
    EXPECT_EQ(to_csv(crlf.substr(0, crlf.size() - 2), no_codes, labels), csv);
}

TEST(ConvertStream, MarkerLineAndStatementAssembly) {
    // The "@" line is replaced by text without a semicolon, so it runs on into the VALUES line and
    // spoils it. The dimension then falls back to its own name: the row reads "a,1", where an
    // intact VALUES would give "p,1".
    const string marker_lookalike = "STUB=\"a\";\n@\nVALUES(\"a\")=\"p\";\nDATA=\n1\n";
    auto with_lookalike = [&](const string& line) {
        string px = marker_lookalike;
        return px.replace(px.find('@'), 1, line);
    };
    // A semicolon ends a statement only as the last thing on its line, trailing blanks aside.
    // There it does so even inside an open quote, as in the TITLE case, whereas "p; q" goes on.
    // Two statements on one line therefore become one: the STUB's name is then everything from a
    // to b, inner quotes included, and these are doubled in the CSV. Of two byte-order marks at
    // the start just one is skipped; the other spoils the STUB keyword, which leaves a cube
    // without dimensions.
    check_cases({
        {"marker first: no dimensions, one row", "DATA=\n5 6\n", no_codes, labels, ",value\n,5\n"},
        {"marker as last line without line feed", "STUB=\"a\";\nDATA=", no_codes, labels, "a,value\n"},
        {"DATABASE= is a statement", "DATABASE=\"x\";\nSTUB=\"a\";\nVALUES(\"a\")=\"p\",\"q\";\nDATA=\n1 2\n",
         no_codes, labels, "a,value\np,1\nq,2\n"},
        {"' DATA=' joins the next line", with_lookalike(" DATA="), no_codes, labels, "a,value\na,1\n"},
        {"'data=' joins the next line", with_lookalike("data="), no_codes, labels, "a,value\na,1\n"},
        {"'DATA =' joins the next line", with_lookalike("DATA ="), no_codes, labels, "a,value\na,1\n"},
        {"plain line joins the next line", with_lookalike("x"), no_codes, labels, "a,value\na,1\n"},
        {"statement pending at the marker is dropped", "STUB=\"a\";\nVALUES(\"a\")=\"p\",\nDATA=\n1\n", no_codes,
         labels, "a,value\na,1\n"},
        {"byte-order mark before the first statement is skipped", "\xEF\xBB\xBF" + region_sex, no_codes, labels,
         "region,sex,value\nNorth,Men,1\nNorth,Women,2\nSouth,Men,3\nSouth,Women,\n"},
        {"byte-order mark before another first statement", "\xEF\xBB\xBF" "CHARSET=\"ANSI\";\n" + region_sex,
         no_codes, labels, "region,sex,value\nNorth,Men,1\nNorth,Women,2\nSouth,Men,3\nSouth,Women,\n"},
        {"byte-order mark before the marker", "\xEF\xBB\xBF" "DATA=\n1\n", no_codes, labels, ",value\n,1\n"},
        {"byte-order mark after the start is kept", "\xEF\xBB\xBF\xEF\xBB\xBF" "STUB=\"a\";\nDATA=\n1\n", no_codes,
         labels, ",value\n,1\n"},
        {"byte-order mark on a later line is kept", "STUB=\"a\";\n\xEF\xBB\xBF" "HEADING=\"b\";\nDATA=\n1\n", no_codes,
         labels, "a,value\na,1\n"},
        {"statement over lines, empty line inside", "STUB=\"a\",\n\n\"b\";\nDATA=\n1\n", no_codes, labels,
         "a,b,value\na,b,1\n"},
        {"text after the semicolon stays in the statement", "STUB=\"a\";HEADING=\"b\";\nDATA=\n1 2\n", no_codes,
         labels, "\"a\"\";HEADING=\"\"b\",value\n\"a\"\";HEADING=\"\"b\",1\n"},
        {"quoted semicolon does not end the statement", "STUB=\"a\";\nVALUES(\"a\")=\"p; q\",\n\"r\";\nDATA=\n1 2\n",
         no_codes, labels, "a,value\np; q,1\nr,2\n"},
        {"quote state runs over lines", "STUB=\"a\";\nVALUES(\"a\")=\"x\n;y\",\n\"z\";\nDATA=\n1 2\n", no_codes,
         labels, "a,value\nx;y,1\nz,2\n"},
        {"final semicolon ends an unbalanced quote",
         "TITLE=\"abc; \t\nSTUB=\"a\";\nVALUES(\"a\")=\"p; q\",\n\"r\";\nDATA=\n1 2\n", no_codes, labels,
         "a,value\np; q,1\nr,2\n"},
        {"values on the marker line are data", "STUB=\"a\";\nVALUES(\"a\")=\"p\",\"q\",\"r\";\nDATA=1 ; 9\n2 3\n",
         no_codes, labels, "a,value\np,1\nq,2\nr,3\n"},
        {"values on a marker line without line feed", "STUB=\"a\";\nDATA=7", no_codes, labels, "a,value\na,7\n"},
    });
}

TEST(ConvertStream, MissingMarkerFailsBeforeWritingAnything) {
    // To count as the marker, "DATA=" has to open a line, in capitals and with no blank before the
    // "=". Each input here misses that in its own way or has nothing like it.
    const string inputs[] = {
        "",
        "STUB=\"a\";\nVALUES(\"a\")=\"p\";",
        "STUB=\"a\";\ndata=\n1\n",
        " DATA=\n1\n",
        "DATA =\n1\n",
        "\tDATA=\n1\n",
        "DATABASE=\"x\";\n",
        "STUB=\"a\";DATA=\n1\n",
    };
    for (const string& px : inputs) {
        SCOPED_TRACE("input: [" + px + "]");
        std::istringstream in(px);
        std::ostringstream out;
        EXPECT_EQ(runtime_error_of([&] { cubeflat::convert_stream_binary(in, out, true, true); }),
                  "DATA= section not found in PX file");
        // Not even the header row may be out by then, so the marker has to be found before
        // anything is written.
        EXPECT_EQ(out.str(), "");
    }
}

TEST(ConvertStream, KeywordsBuildTheDimensionModel) {
    // Each statement below fails the strict VALUES form, so `a` falls back to its own name.
    const char* not_values_forms[] = {
        "VALUES(\"a\")=\"p\"; ",  " VALUES(\"a\")=\"p\";",  "VALUES(\"a\") =\"p\";", "VALUES(\"a\") = \"p\";",
        "VALUES[en](\"a\")=\"p\";", "VALUES (\"a\")=\"p\";", "VALUES( \"a\")=\"p\";", "VALUES(\"a\" )=\"p\";",
        "values(\"a\")=\"p\";",   "VALUES(\"\")=\"p\";",
    };
    // The statement serves as the name of its case as well as its input. Case keeps just the
    // pointer, which stays valid because the array holds string literals.
    std::vector<Case> cases;
    for (const char* stmt : not_values_forms)
        cases.push_back({stmt, "STUB=\"a\";\n" + string(stmt) + "\nDATA=\n1\n", no_codes, labels, "a,value\na,1\n"});
    // Empty items are dropped from a list: "p","","q" gives two positions, and the third value is
    // surplus. An empty VALUES list still counts as the first one and leaves a single position
    // with an empty label. A name listed twice makes two dimensions, 2 x 2 = 4 cells, so the fifth
    // value goes. A doubled quote in a name is kept as two characters, and CSV doubles each again,
    // which makes four.
    std::vector<Case> more = {
        {"STUB then HEADING", "STUB=\"Region\",\"Year\";\nHEADING=\"Sex\";\nDATA=\n1\n", no_codes, labels,
         "Region,Year,Sex,value\nRegion,Year,Sex,1\n"},
        {"HEADING then STUB: the STUB's dimensions still come first",
         "HEADING=\"Sex\";\nSTUB=\"Region\",\"Year\";\nDATA=\n1\n", no_codes, labels,
         "Region,Year,Sex,value\nRegion,Year,Sex,1\n"},
        {"HEADING before STUB: the cells in their places",
         "HEADING=\"y\";\nSTUB=\"r\";\nVALUES(\"r\")=\"a\",\"b\";\nVALUES(\"y\")=\"2001\",\"2002\",\"2003\";\n"
         "DATA=\n1 2 3\n4 5 6;\n",
         no_codes, labels, "r,y,value\na,2001,1\na,2002,2\na,2003,3\nb,2001,4\nb,2002,5\nb,2003,6\n"},
        {"STUB, HEADING, STUB: every STUB's names, then the HEADING's",
         "STUB=\"a\";\nHEADING=\"b\";\nSTUB=\"c\";\nDATA=\n1\n", no_codes, labels, "a,c,b,value\na,c,b,1\n"},
        {"STUB repeats append; other keyword spellings are ignored",
         "stray word;\nSTUB=\"a\",\n\"b\";\nSTUB[en]=\"x\";\n STUB =\"a\";\n\tSTUB=\"t\";\nstub=\"l\";\nDATA=\n1\n",
         no_codes, labels, "a,b,a,value\na,b,a,1\n"},
        {"blank after = belongs to the list", "STUB=\"a\";\nVALUES(\"a\")= \"p\";\nDATA=\n1\n", no_codes, labels,
         "a,value\np,1\n"},
        {"first VALUES wins, names compared trimmed",
         "STUB=\"a\";\nVALUES(\" a;\")=\"p\",\"\",\"q\";\nVALUES(\"a\")=\"x\",\"y\";\nDATA=\n1 2 3\n", no_codes, labels,
         "a,value\np,1\nq,2\n"},
        {"empty VALUES list wins and prints empty labels",
         "STUB=\"a\";\nVALUES(\"a\")=;\nVALUES(\"a\")=\"p\";\nDATA=\n1 2\n", codes, labels, "a_code,a_label,value\n,,1\n"},
        {"CODES before VALUES, first CODES wins",
         "STUB=\"a\";\nCODES(\"a\")=\"P\",\"Q\";\nCODES(\"a\")=\"X\",\"Y\";\nVALUES(\"a\")=\"p\",\"q\";\nDATA=\n1 2\n", codes,
         labels, "a_code,a_label,value\nP,p,1\nQ,q,2\n"},
        {"CODES without VALUES: one position labelled by the name",
         "STUB=\"a\";\nCODES(\"a\")=\"c1\",\"c2\";\nDATA=\n1 2\n", codes, labels, "a_code,a_label,value\nc1,a,1\n"},
        {"CODES shorter than VALUES: empty codes", "STUB=\"a\";\nVALUES(\"a\")=\"p\",\"q\";\nCODES(\"a\")=\"P\";\nDATA=\n1 2\n",
         codes, no_labels, "a,value\nP,1\n,2\n"},
        {"CODES longer than VALUES: surplus unused",
         "STUB=\"a\";\nVALUES(\"a\")=\"p\",\"q\";\nCODES(\"a\")=\"P\",\"Q\",\"R\";\nDATA=\n1 2 3\n", codes, labels,
         "a_code,a_label,value\nP,p,1\nQ,q,2\n"},
        {"CODES not in the strict form", "STUB=\"a\";\nVALUES(\"a\")=\"p\";\nCODES (\"a\")=\"P\";\nDATA=\n1\n", codes,
         labels, "a_code,a_label,value\np,p,1\n"},
        {"name holding '=' before the first '='", "STUB=\"a=b\";\nVALUES(\"a=b\")=\"p\";\nDATA=\n1\n", no_codes,
         labels, "a=b,value\np,1\n"},
        {"VALUES for an unlisted name has no effect", "STUB=\"a\";\nVALUES(\"b\")=\"x\";\nDATA=\n1\n", no_codes, labels,
         "a,value\na,1\n"},
        {"each dimension without VALUES has its own name", "STUB=\"a\",\"b\";\nDATA=\n1 2\n", codes, labels,
         "a_code,a_label,b_code,b_label,value\na,a,b,b,1\n"},
        {"same name twice: two column groups on the same lists",
         "STUB=\"a\",\"a\";\nVALUES(\"a\")=\"p\",\"q\";\nDATA=\n1 2 3 4 5\n", codes, labels,
         "a_code,a_label,a_code,a_label,value\np,p,p,p,1\np,p,q,q,2\nq,q,p,p,3\nq,q,q,q,4\n"},
        {"header names with comma and quote, suffix inside the quotes", "STUB=\"a,b\",\"x\"\"y\";\nDATA=\n1\n", codes,
         labels,
         "\"a,b_code\",\"a,b_label\",\"x\"\"\"\"y_code\",\"x\"\"\"\"y_label\",value\n"
         "\"a,b\",\"a,b\",\"x\"\"\"\"y\",\"x\"\"\"\"y\",1\n"},
        {"header name with comma, one flag", "STUB=\"a,b\";\nDATA=\n1\n", no_codes, labels, "\"a,b\",value\n\"a,b\",1\n"},
        {"UTF-8 bytes pass through", "STUB=\"\xC3\x85r\";\nVALUES(\"\xC3\x85r\")=\"\xE2\x82\xAC\";\nDATA=\n1\n", no_codes,
         labels, "\xC3\x85r,value\n\xE2\x82\xAC,1\n"},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    check_cases(cases);
}

// Dimensions of one position before, between and after the moving ones, and as the last one:
// their fields are joined once, yet stand in every row.
TEST(ConvertStream, OneValueDimensionsStandInEveryRow) {
    // Here b and d move, for 2 x 3 = 6 rows, while a, c and e stand still, c because it has no
    // VALUES. The label "b,2" needs quotes, which must survive when the still fields around it are
    // joined in.
    const string px =
        "STUB=\"a\",\"b\",\"c\";\nHEADING=\"d\",\"e\";\nVALUES(\"a\")=\"A\";\nVALUES(\"b\")=\"b1\",\"b,2\";\n"
        "CODES(\"b\")=\"B1\",\"B2\";\nVALUES(\"d\")=\"d1\",\"d2\",\"d3\";\nVALUES(\"e\")=\"E\";\nDATA=\n1 2 3\n4 5 6;\n";
    // Without codes and labels the six rows remain, each with its one empty field. When no
    // dimension moves there is a single cell, so of "7 8" just the 7 is printed.
    check_cases({
        {"labels", px, no_codes, labels,
         "a,b,c,d,e,value\nA,b1,c,d1,E,1\nA,b1,c,d2,E,2\nA,b1,c,d3,E,3\n"
         "A,\"b,2\",c,d1,E,4\nA,\"b,2\",c,d2,E,5\nA,\"b,2\",c,d3,E,6\n"},
        {"codes and labels", px, codes, labels,
         "a_code,a_label,b_code,b_label,c_code,c_label,d_code,d_label,e_code,e_label,value\n"
         "A,A,B1,b1,c,c,d1,d1,E,E,1\nA,A,B1,b1,c,c,d2,d2,E,E,2\nA,A,B1,b1,c,c,d3,d3,E,E,3\n"
         "A,A,B2,\"b,2\",c,c,d1,d1,E,E,4\nA,A,B2,\"b,2\",c,c,d2,d2,E,E,5\nA,A,B2,\"b,2\",c,c,d3,d3,E,E,6\n"},
        {"neither", px, no_codes, no_labels, ",value\n,1\n,2\n,3\n,4\n,5\n,6\n"},
        {"only the first dimension moves", "STUB=\"b\";\nHEADING=\"c\",\"e\";\nVALUES(\"b\")=\"x\",\"y\";\nDATA=\n1 2\n",
         no_codes, labels, "b,c,e,value\nx,c,e,1\ny,c,e,2\n"},
        {"every dimension of one position", "STUB=\"a\";\nHEADING=\"c\";\nDATA=\n7 8\n", no_codes, labels,
         "a,c,value\na,c,7\n"},
    });
}

TEST(ConvertStream, DataTokensBecomeRows) {
    // Eight labels, so eight cells. Rows stop where the tokens stop, which lets a case with fewer
    // values list just the rows it gets.
    const string header = "STUB=\"a\";\nVALUES(\"a\")=\"p\",\"q\",\"r\",\"s\",\"t\",\"u\",\"v\",\"w\";\nDATA=\n";
    struct DataCase {
        const char* what;
        string data, rows;
    };
    // Quotes do not hold a data token together: "x y" splits at the blank into two tokens that
    // each keep one quote. A lone full stop prints as an empty field, with or without quotes
    // around it, but two full stops are text, and their quotes are kept and doubled. The semicolon
    // cuts off the rest of its own line, and the next line counts again.
    const DataCase cases[] = {
        {"value rules", ". \".\" .. \"..\" - 1,5 \"x y\"",
         "p,\nq,\nr,..\ns,\"\"\"..\"\"\"\nt,-\nu,\"1,5\"\nv,\"\"\"x\"\nw,\"y\"\"\"\n"},
        {"full stop inside more quotes and before ';'", "\"\".\"\" .;x\n\".\";", "p,\nq,\nr,\n"},
        {"all whitespace separates", "1\t2 \t 3\v4\f5", "p,1\nq,2\nr,3\ns,4\nt,5\n"},
        {"';' cuts its line only", "1 2 ; 3 4\n5;\n;\n \t \n\n6", "p,1\nq,2\nr,5\ns,6\n"},
        {"surplus tokens ignored", "1 2 3 4\n5 6 7 8 9\n10\n", "p,1\nq,2\nr,3\ns,4\nt,5\nu,6\nv,7\nw,8\n"},
        {"missing tokens give fewer rows", "1 2\n", "p,1\nq,2\n"},
        {"empty data section", "", ""},
    };
    for (const DataCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_csv(header + c.data, no_codes, labels), "a,value\n" + c.rows);
    }
    // No dimensions means one cell, so 2 and 3 are surplus; the empty line after the marker is
    // passed over.
    EXPECT_EQ(to_csv("DATA=\n\n1 2\n3\n", codes, labels), ",value\n,1\n");
}

TEST(ConvertStream, MillionItemValuesList) {
    const int n = 1000000;
    string px = "STUB=\"a\";\nVALUES(\"a\")=";
    string data, csv = "a,value\n";
    // Label and value carry the same number, so a value that slips by even one place shows in its
    // row. The list breaks after every 1000 items, which also makes the statement run over a
    // thousand lines.
    for (int i = 0; i < n; ++i) {
        string s = std::to_string(i);
        px += "\"v" + s + (i + 1 < n ? "\"," : "\";");
        if (i % 1000 == 999) px += '\n';
        data += s + (i % 1000 == 999 ? '\n' : ' ');
        csv += "v" + s + "," + s + "\n";
    }
    expect_same_text(to_csv(px + "\nDATA=\n" + data, no_codes, labels), csv);
}

TEST(ConvertStream, FiftyMegabyteStatement) {
    const int n = 50000;
    string px = "STUB=\"a\";\nVALUES(\"a\")=";
    string data, csv = "a,value\n";
    for (int i = 0; i < n; ++i) {
        string s = std::to_string(i);
        // Padded on the left to 1000 bytes, so that the labels have one length and still differ in
        // their last digits.
        string label = string(1000 - s.size(), 'x') + s;
        px += "\"" + label + (i + 1 < n ? "\"," : "\";");
        data += s + (i % 100 == 99 ? '\n' : ' ');
        csv += label + "," + s + "\n";
    }
    // An item takes 1000 bytes, two quotes and a comma or semicolon, so 50,000 of them make
    // 50,150,000 bytes on one line. The check keeps the test true to its size if the numbers are
    // changed.
    ASSERT_GT(px.size(), 50u * 1000 * 1000);
    expect_same_text(to_csv(px + "\nDATA=\n" + data, no_codes, labels), csv);
}

TEST(ConvertStream, LineEndsAtEveryOffsetOfALongInput) {
    // Empty lines inside a statement add nothing, so a megabyte of them puts a line end
    // on every offset at which the reader's buffer can end.
    const string lf = "STUB=\"a\";\nVALUES(\"a\")=\"v1\",\n" + string(1100000, '\n') + "\"v2\";\nDATA=\n1 2\n";
    string crlf, cr = lf;
    for (char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // With lone CRs, the end of a line is known only from the byte after it, which may come with
    // the next read.
    std::replace(cr.begin(), cr.end(), '\n', '\r');
    const string csv = "a,value\nv1,1\nv2,2\n";
    EXPECT_EQ(to_csv(crlf, no_codes, labels), csv);
    // The lone semicolon is an empty statement and changes nothing in the CSV. Its line is three
    // bytes long, an odd shift, so an offset that fell between two CR LF pairs before now falls
    // between a CR and its LF.
    EXPECT_EQ(to_csv(";\r\n" + crlf, no_codes, labels), csv);
    EXPECT_EQ(to_csv(cr, no_codes, labels), csv);
}

TEST(ConvertStream, FieldsLongerThanAnyBuffer) {
    // Both are 3,145,728 bytes long. The value begins with a quote that is not closed, so its
    // field in the CSV opens with three quotes, one for the field and two for the doubled one, and
    // ends with one.
    const string label(3 << 20, 'L'), value(3 << 20, 'v');
    EXPECT_EQ(to_csv("STUB=\"a\";\nVALUES(\"a\")=\"" + label + "\";\nDATA=\n\"" + value + "\n", no_codes, labels),
              "a,value\n" + label + ",\"\"\"" + value + "\"\n");
}

// Data lines far longer than the read buffer, which come to the walk in parts: the tokens,
// and what a ";" cuts off, are those of the same data over short lines.
TEST(ConvertStream, DataLinesLongerThanAnyBuffer) {
    const int cells = 50000;
    string header = "STUB=\"a\";\nVALUES(\"a\")=";
    for (int c = 0; c < cells; ++c) header += (c ? ",\"" : "\"") + std::to_string(c) + "\"";
    header += ";\n";
    string one_line, short_lines;
    for (int c = 0; c < cells; ++c) {
        // Multiples of 7 are negative and multiples of 5 are followed by a tab as well as a blank,
        // so tokens and gaps vary in length and do not fall into step with the size of a buffer.
        string token = std::to_string(c % 7 ? c : -c) + (c % 5 ? " " : "\t ");
        one_line += token;
        short_lines += token + (c % 10 == 9 ? "\n" : "");
    }
    // The expectation is itself a conversion, of the same tokens at ten to a line.
    const string expected = to_csv(header + "DATA=\n" + short_lines, no_codes, labels);
    expect_same_text(to_csv(header + "DATA=\n" + one_line, no_codes, labels), expected);
    expect_same_text(to_csv(header + "DATA=" + one_line + "\r\n", no_codes, labels), expected);
    // Text after a ";" is no data, up to the end of its line however long that is.
    const string cut = header + "DATA=1 2 ;" + one_line + "\n3 " + one_line;
    // The same cells without the part that the semicolon cuts: 1, 2, 3 and then the long line.
    // These are 50,003 tokens for 50,000 cells, so in both texts the last three are dropped.
    const string half = to_csv(header + "DATA=\n1 2 3 " + one_line, no_codes, labels);
    expect_same_text(to_csv(cut, no_codes, labels), half);
}

// region: North, South (codes N, S); age: young, old; sex: men, women.
const string keyed_header =
    "STUB=\"region\",\"age\";\n"
    "HEADING=\"sex\";\n"
    "VALUES(\"region\")=\"North\",\"South\";\n"
    "VALUES(\"age\")=\"young\",\"old\";\n"
    "VALUES(\"sex\")=\"men\",\"women\";\n"
    "CODES(\"region\")=\"N\",\"S\";\n";

// Takes the values as finished CSV fields, in the order of the cube with sex moving fastest. There
// are eight coordinates, so at most eight values may be passed.
string keyed_cube(const std::vector<string>& values) {
    const char* coords[] = {"North,young,men", "North,young,women", "North,old,men", "North,old,women",
                            "South,young,men", "South,young,women", "South,old,men", "South,old,women"};
    string csv = "region,age,sex,value\n";
    for (size_t i = 0; i < values.size(); ++i) csv += string(coords[i]) + "," + values[i] + "\n";
    return csv;
}

TEST(ConvertStream, KeyedRowsFillTheWholeCube) {
    const string by_labels = "KEYS(\"region\")=VALUES;\nKEYS(\"age\")=VALUES;\nDATA=\n";
    // Places count as 4 x region + 2 x age + sex, so the row for South and old starts at 4 + 2 + 0
    // = 6.
    const std::vector<string> north_young_south_old = {"1", "2", "0", "0", "0", "0", "7", "8"};
    struct KeyedCase {
        const char* what;
        string tail;
        std::vector<string> values;
    };
    // A row that is absent gives 0, whereas the cells missing from a row that is there stay empty.
    // The cells of a row go to the places its keys leave open, in cube order: with age as the key,
    // "old" fills places 2, 3, 6 and 7. With sex as the key, "women" fills 1, 3, 5 and 7, and its
    // fifth value is surplus. Age has no CODES, so its labels serve as codes, while "North" is no
    // code of region and its row is skipped.
    const KeyedCase cases[] = {
        {"rows in any order, absent rows are 0", by_labels + "\"South\",\"old\",7 8\n\"North\",\"young\",1 2\n",
         north_young_south_old},
        {"duplicate keeps the first, unmatched key skipped",
         by_labels + "\"North\",\"young\",1 2\n\"East\",\"young\",5 5\n\"North\",\"young\",3 4\n\"South\",\"old\",7 8\n",
         north_young_south_old},
        {"row over two lines, surplus ignored",
         by_labels + "\"North\",\"young\",1\n2 9\n\"South\",\"old\",7 8 9;\n", north_young_south_old},
        {"too few cells leave empty fields", by_labels + "\"North\",\"young\",1 2\n\"South\",\"old\",7;\n",
         {"1", "2", "0", "0", "0", "0", "7", ""}},
        {"value rules apply", by_labels + "\"North\",\"young\",. \"..\"\n",
         {"", "\"\"\"..\"\"\"", "0", "0", "0", "0", "0", "0"}},
        {"keys follow the KEYS statements, not STUB",
         "KEYS(\"age\")=VALUES;\nKEYS(\"region\")=VALUES;\nDATA=\n\"old\",\"South\",7 8\n\"young\",\"North\",1 2\n",
         north_young_south_old},
        {"keys by codes; labels stand in for missing codes",
         "KEYS(\"region\")=CODES;\nKEYS(\"age\")=CODES;\nDATA=\n\"S\",\"old\",7 8\n\"North\",\"old\",5 5\n\"N\",\"young\",1 2\n",
         north_young_south_old},
        {"a key among surplus codes matches nothing",
         "CODES(\"age\")=\"Y\",\"O\",\"X\";\nKEYS(\"region\")=CODES;\nKEYS(\"age\")=CODES;\nDATA=\n"
         "\"N\",\"X\",5 5\n\"N\",\"Y\",1 2\n\"S\",\"O\",7 8\n",
         north_young_south_old},
        {"first KEYS wins, value trimmed",
         "KEYS(\"region\")=\"VALUES\";\nKEYS(\"region\")=CODES;\nKEYS(\" age\")= VALUES ;\nDATA=\n"
         "\"S\",\"old\",5 5\n\"South\",\"old\",7 8\n\"North\",\"young\",1 2\n",
         north_young_south_old},
        {"row on the marker line, row with too few keys skipped",
         "KEYS(\"region\")=VALUES;\nKEYS(\"age\")=VALUES;\nDATA=\"North\",\"young\",1 2\n\"South\",7 7\n"
         "\"South\",\"old\",7 8\n",
         north_young_south_old},
        {"one keyed dimension, the others walked in the row", "KEYS(\"region\")=VALUES;\nDATA=\n\"South\",5 6\n7 8\n",
         {"0", "0", "0", "0", "5", "6", "7", "8"}},
        {"a keyed dimension after an unkeyed one", "KEYS(\"age\")=VALUES;\nDATA=\n\"old\",1 2 3 4\n",
         {"0", "0", "1", "2", "0", "0", "3", "4"}},
        {"the last dimension keyed", "KEYS(\"sex\")=VALUES;\nDATA=\n\"women\",1 2\n3 4 5\n\"men\",6;\n",
         {"6", "1", "", "2", "", "3", "", "4"}},
        {"unrecognised KEYS statements leave the file dense",
         "KEYS(\"region\")=LABELS;\nKEYS(\"other\")=VALUES;\nkeys(\"age\")=VALUES;\nKEYS (\"age\")=VALUES;\n"
         "KEYS(\"age\")=VALUES; \nDATA=\n1 2 3 4 5 6 7 8\n",
         {"1", "2", "3", "4", "5", "6", "7", "8"}},
    };
    for (const KeyedCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_csv(keyed_header + c.tail, no_codes, labels), keyed_cube(c.values));
    }
    // Keys are matched by label here although the CSV prints codes: what a row is found by and
    // what is printed are chosen apart.
    EXPECT_EQ(to_csv(keyed_header + by_labels + "\"South\",\"old\",7 8\n", codes, no_labels),
              "region,age,sex,value\nN,young,men,0\nN,young,women,0\nN,old,men,0\nN,old,women,0\n"
              "S,young,men,0\nS,young,women,0\nS,old,men,7\nS,old,women,8\n");
}

// Megabytes of values, more than one block of the keyed store, read as keyed rows and
// as dense data; the keyed rows come in reverse order.
TEST(ConvertStream, LargeKeyedFileEqualsItsDenseForm) {
    // 750,000 cells of four digits and a blank each make 3,750,000 bytes of values.
    const int rows = 150, cells = 5000;
    string header = "STUB=\"r\";\nHEADING=\"c\";\nVALUES(\"r\")=";
    for (int r = 0; r < rows; ++r) header += (r ? ",\"r" : "\"r") + std::to_string(r) + "\"";
    header += ";\nVALUES(\"c\")=";
    for (int c = 0; c < cells; ++c) header += (c ? ",\"c" : "\"c") + std::to_string(c) + "\"";
    header += ";\n";
    string dense = header + "DATA=\n", keyed_rows;
    std::vector<string> lines(rows);
    for (int r = 0; r < rows; ++r) {
        string line;
        // The numbers stay between 1000 and 9999, and each row starts 7 further on than the one
        // before, so a row put in the wrong place does not go unseen.
        for (int c = 0; c < cells; ++c) line += std::to_string(1000 + (r * 7 + c) % 9000) + " ";
        dense += line + "\n";
        // Putting each new row in front of the earlier ones gives the reverse order, which the
        // reader has to undo by the keys.
        keyed_rows = "\"r" + std::to_string(r) + "\"," + line + "\n" + keyed_rows;
    }
    string expected = to_csv(dense, codes, labels);
    expect_same_text(to_csv(header + "KEYS(\"r\")=VALUES;\nDATA=\n" + keyed_rows, codes, labels), expected);
}

// The counts that a strict conversion checks, with the message it fails with.
TEST(ConvertStream, StrictConversionRefusesDataThatDoesNotFillTheCube) {
    // The cube has 2 x 3 = 6 cells; the keyed form differs in its KEYS statement alone.
    const string dense = "STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"a\")=\"x\",\"y\";\nVALUES(\"b\")=\"p\",\"q\",\"r\";\n";
    const string keyed = dense + "KEYS(\"a\")=VALUES;\n";
    struct StrictCase {
        const char* what;
        string px;
        string message;  // empty: the conversion succeeds
    };
    // In keyed data an absent row counts as filled: "y",4 5 leaves three cells of x at 0 and fills
    // two, hence 5 of 6. A repeated row adds its three values to the surplus. A row with an
    // unknown key is counted once as a row, and its values, even those on the next line, are not
    // counted as surplus.
    const StrictCase cases[] = {
        {"full", dense + "DATA=\n1 2 3\n4 5 6;\n", ""},
        {"cut short", dense + "DATA=\n1 2 3\n4", "data ends after 4 of 6 cells"},
        {"empty", dense + "DATA=\n", "data ends after 0 of 6 cells"},
        {"one value too many", dense + "DATA=\n1 2 3 4 5 6 7", "data holds 1 value beyond the 6 cells"},
        {"surplus on later lines", dense + "DATA=\n1 2 3 4 5 6\n7 ; 9\n8", "data holds 2 values beyond the 6 cells"},
        {"one cell", "DATA=\n1", ""},
        {"keyed, absent row", keyed + "DATA=\n\"y\",4 5 6\n", ""},
        {"keyed, short row", keyed + "DATA=\n\"y\",4 5\n", "data ends after 5 of 6 cells"},
        {"keyed, long row", keyed + "DATA=\n\"y\",4 5 6 7\n", "data holds 1 value beyond the 6 cells"},
        {"keyed, repeated row", keyed + "DATA=\n\"y\",4 5 6\n\"y\",4 5 6\n", "data holds 3 values beyond the 6 cells"},
        {"keyed, values before any row", keyed + "DATA=\n9\n\"y\",4 5 6\n", "data holds 1 value beyond the 6 cells"},
        {"keyed, unknown key", keyed + "DATA=\n\"z\",4 5 6\n7 8\n\"x\",1 2 3\n", "data holds 1 row whose keys match no value"},
    };
    for (const StrictCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.px);
        std::ostringstream out;
        // The layout is left at its default, which the comparison below takes to be labels without
        // codes.
        cubeflat_core::convert_options options;
        options.strict = true;
        string message = runtime_error_of([&] { cubeflat_core::convert_streams(in, out, options); });
        EXPECT_EQ(message, c.message.empty() ? "<no exception>" : c.message);
        // What the data holds is written all the same.
        EXPECT_EQ(out.str(), to_csv(c.px, no_codes, labels));
    }
}

// Gives the test a directory of its own, removed with its contents afterwards, so the tests can
// count the entries in it to find files left behind.
class ConvertFile : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so it needs a string it can change, and
        // `dir` is set from that string afterwards.
        string pattern = ::testing::TempDir() + "cubeflat-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the links that some
    // tests make do no harm here.
    void TearDown() override { fs::remove_all(dir); }

    string path(const char* name) const { return (dir / name).string(); }

    static void write_file(const string& path, const string& content) {
        // The stream is a temporary and closes at the end of the statement, so the content is in
        // the file before a conversion opens it.
        std::ofstream(path, std::ios::binary) << content;
    }
    static string read_file(const string& path) {
        std::ifstream in(path, std::ios::binary);
        return string(std::istreambuf_iterator<char>(in), {});
    }
    static string error_of_convert(const string& input, const string& output) {
        // Codes and labels are both on, but the callers look at the message and the files, not at
        // the layout.
        return runtime_error_of([&] { cubeflat::convert(input, output, true, true); });
    }
};

TEST_F(ConvertFile, ReplacesAnExistingOutput) {
    string crlf;
    for (char c : region_sex) crlf += c == '\n' ? string("\r\n") : string(1, c);
    write_file(path("in.px"), crlf);
    // Longer than the CSV to come, so any old bytes left after its end would show in the
    // comparison.
    write_file(path("out.csv"), string(5000, 'z'));
    cubeflat::convert(path("in.px"), path("out.csv"), true, true);
    EXPECT_EQ(read_file(path("out.csv")), to_csv(region_sex, true, true));
}

TEST_F(ConvertFile, UnreadableInputLeavesTheOutputAlone) {
    write_file(path("out.csv"), "keep");
    // A directory can be opened for reading on Linux and fails only when it is read, so it needs a
    // check of its own to give the same message as a missing file.
    for (const string& input : {path("missing.px"), dir.string()}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(error_of_convert(input, path("out.csv")), "Failed to open input file");
        EXPECT_EQ(read_file(path("out.csv")), "keep");
        EXPECT_EQ(error_of_convert(input, path("new.csv")), "Failed to open input file");
        // The input has to be found unreadable before an output is created.
        EXPECT_FALSE(fs::exists(path("new.csv")));
    }
}

TEST_F(ConvertFile, OutputInMissingDirectory) {
    write_file(path("in.px"), region_sex);
    EXPECT_EQ(error_of_convert(path("in.px"), path("no/such/dir/out.csv")), "Failed to open output file");
}

TEST_F(ConvertFile, OutputsThatCannotBeOpenedAreLeftAlone) {
    write_file(path("in.px"), region_sex);
    // The link points to itself, so opening it fails without any file being involved.
    fs::create_symlink("loop.csv", path("loop.csv"));
    // The second path names a file descriptor that is not expected to be open.
    for (const string& output : {path("loop.csv"), string("/dev/fd/1000000")}) {
        SCOPED_TRACE(output);
        EXPECT_EQ(error_of_convert(path("in.px"), output), "Failed to open output file");
    }
    // The link must still be a link, and not have been replaced by a file with the CSV.
    EXPECT_TRUE(fs::is_symlink(path("loop.csv")));
    // The two entries are in.px and the link; a temporary file left behind would make a third.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(ConvertFile, RefusesToOverwriteItsInput) {
    write_file(path("in.px"), region_sex);
    fs::create_symlink(path("in.px"), path("link.px"));
    fs::create_hard_link(path("in.px"), path("hard.px"));
    // The paths differ in spelling, through a "." or a symbolic link in either direction, and the
    // hard link is a second name that no resolving of paths would lead back to in.px. To refuse
    // them all, the files themselves must be compared.
    const std::pair<string, string> pairs[] = {
        {path("in.px"), path("in.px")},
        {path("in.px"), (dir / "." / "in.px").string()},
        {path("in.px"), path("link.px")},
        {path("link.px"), path("in.px")},
        {path("in.px"), path("hard.px")},
    };
    for (const auto& [input, output] : pairs) {
        SCOPED_TRACE(input + " -> " + output);
        EXPECT_EQ(error_of_convert(input, output), "Input and output paths refer to the same file");
        // Checked after each pair, since an output emptied before the comparison would destroy the
        // input.
        EXPECT_EQ(read_file(path("in.px")), region_sex);
    }
}

TEST_F(ConvertFile, FullDiskIsReported) {
    // The device opens like a file and fails on writing for want of room. The CSV is short, so the
    // error may come as late as the last flush and must be reported even then.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    write_file(path("in.px"), region_sex);
    EXPECT_EQ(error_of_convert(path("in.px"), "/dev/full"), "Failed to write output file");
}

TEST_F(ConvertFile, FailureLeavesTheOutputAsItWas) {
    // The input can be opened but has no marker, so the failure comes from the conversion and not
    // from opening a file.
    write_file(path("in.px"), "STUB=\"a\";\n");
    write_file(path("out.csv"), "old");
    EXPECT_EQ(error_of_convert(path("in.px"), path("out.csv")), "DATA= section not found in PX file");
    EXPECT_EQ(read_file(path("out.csv")), "old");
    EXPECT_EQ(error_of_convert(path("in.px"), path("new.csv")), "DATA= section not found in PX file");
    EXPECT_FALSE(fs::exists(path("new.csv")));
    // Just in.px and out.csv: neither failure may leave a partial or temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// The macro has to be supplied by the build, as something a path can be made from.
fs::path corpus_dir() { return CUBEFLAT_CORPUS_DIR; }

string convert_corpus_file(const string& name, bool include_codes, bool include_labels) {
    std::ifstream in(corpus_dir() / name, std::ios::binary);
    std::ostringstream out;
    cubeflat::convert_stream_binary(in, out, include_codes, include_labels);
    return out.str();
}

// Cells per file: the product of the VALUES counts of the STUB and HEADING dimensions.
const std::map<string, size_t> corpus_cells = {
    {"bfs_ch_0602000000_107_multilang.px", 60800},
    {"cso_ie_mim04_bom.px", 13320},
    {"eurostat_demo_mlexpecedu_keys.px", 72},
    {"eurostat_naac01_markers.px", 6720},
    {"eurostat_nama_r_e2gdp_keys_codes.px", 240},
    {"eurostat_tec00034.px", 180},
    {"icane_01004_data_on_data_line_shared_stmt.px", 360},
    {"ine_es_00042001_poblacion.px", 10488},
    {"ine_es_1001_errores_muestreo.px", 504},
    {"ine_es_14001_matrimonios.px", 8064},
    {"ine_es_1443_shared_stmt.px", 2460},
    {"ine_es_2184_indices_vivienda.px", 9600},
    {"ine_es_27067_data_on_data_line.px", 812},
    {"ine_es_epa_no_final_semicolon.px", 2340},
    {"ine_es_fenomenos_alava.px", 255},
    {"pxr_example6_keys_values.px", 24},
    {"scb_10variabler_10dims.px", 17920},
    {"scb_be0101a1_no_final_semicolon.px", 33936},
    {"scb_be0101a1_single_cell.px", 1},
    {"scb_be0101f1_all_markers.px", 48},
    {"scb_be0101f1_keys_markers.px", 48},
    {"scb_be0101f1_multilang_qmr.px", 48},
    {"scb_be101ace_keys.px", 8064},
    {"scb_pr0101b3_hier_2lang.px", 726},
    {"scb_pr0101d8_one_dim.px", 58},
    {"scb_tab2936_5dims.px", 189},
    {"ssb_no_transmengde.px", 27300},
    {"statfi_11cc_luottamus_dots.px", 42504},
    {"statfi_12c1_perheet_large.px", 149872},
    {"statfi_ashi_tau_104_6dims.px", 278880},
    {"statfi_tyti_keys_codes.px", 45},
    {"statgl_bexsta_cp1252_multilang.px", 7200},
    {"statgl_population_cr_crlf.px", 30},
    {"statgl_prxprish_no_codes.px", 106},
    {"statgl_semicolon_in_values.px", 4},
    {"statgl_soxati4_utf8.px", 864},
    {"traficom_kats_tau_101_large.px", 264060},
};

TEST(Corpus, EveryFileConvertsToOneRowPerCell) {
    if (!fs::is_directory(corpus_dir())) GTEST_SKIP() << "no corpus at " << corpus_dir();
    size_t checked = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(corpus_dir())) {
        // Other files may lie in the directory and are passed over.
        if (entry.path().extension() != ".px") continue;
        string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        string csv;
        ASSERT_NO_THROW(csv = convert_corpus_file(name, false, true));
        auto cells = corpus_cells.find(name);
        // A file that is not in the table has to convert without an exception, but its rows are
        // not counted.
        if (cells == corpus_cells.end()) continue;
        // One line feed for each row and one for the header: the single-cell file must give 2.
        // This holds as long as no label or value in the listed files contains a line feed.
        EXPECT_EQ(size_t(std::count(csv.begin(), csv.end(), '\n')), cells->second + 1);
        ++checked;
    }
    // Catches the opposite case, a file in the table that the directory lacks.
    EXPECT_EQ(checked, corpus_cells.size());
}

TEST(Corpus, KnownCellsByCoordinates) {
    if (!fs::is_directory(corpus_dir())) GTEST_SKIP() << "no corpus at " << corpus_dir();
    // `row` counts from 0 and leaves out the header; `line` is the full CSV line, in the bytes of
    // the file's own encoding.
    struct Cell {
        const char* file;
        bool include_codes, include_labels;
        size_t row;
        string line;
    };
    // Rows are picked at the start, the end and where an outer dimension moves on. In the
    // pxr_example6 file the dimensions have 3, 2 and 4 values, so B1 ends at row 7, B2 starts at
    // row 8 and the last row is 23.
    const Cell cells[] = {
        {"statgl_soxati4_utf8.px", codes, labels, 0, "X,Total,99,Total,1,November,2016,2016,55860"},
        {"statgl_soxati4_utf8.px", codes, labels, 100,
         "A,00; Employed without further details,0,Primary,1,November,2020,2020,12482"},
        {"statgl_soxati4_utf8.px", codes, labels, 863,
         "L,90; Others outside the workforce,3,Post-secondary education,2,"
         "\"Annual average, permanent residents\",2021,2021,221"},
        {"ine_es_27067_data_on_data_line.px", no_codes, labels, 0,
         "06 Cantabria,\"05 Extracci\xf3n de antracita, hulla y lignito\",\xcdndice,2018M12,\"\"\"..\"\"\""},
        {"ine_es_27067_data_on_data_line.px", no_codes, labels, 84,
         "06 Cantabria,10 Industria de la alimentaci\xf3n,\xcdndice,2018M12,102.787"},
        {"ine_es_27067_data_on_data_line.px", no_codes, labels, 300,
         "06 Cantabria,17 Industria del papel,Variaci\xf3n anual,2018M06,"},
        {"ine_es_27067_data_on_data_line.px", no_codes, labels, 811,
         "06 Cantabria,\"36 Captaci\xf3n, depuraci\xf3n y distribuci\xf3n de agua\","
         "Variaci\xf3n en lo que va de a\xf1o,2018M06,"},
        {"scb_be101ace_keys.px", codes, labels, 0, "SI,single,-4,0-4,1968,1968,1,men,306443"},
        {"scb_be101ace_keys.px", codes, labels, 2016, "MA,married,-4,0-4,1968,1968,1,men,0"},
        {"scb_be101ace_keys.px", codes, labels, 8063, "DI,divorced,100+,100+,1999,1999,total,total,20"},
        {"pxr_example6_keys_values.px", codes, labels, 7, "B1,B1,002,C2,A4,A4,0"},
        {"pxr_example6_keys_values.px", codes, labels, 8, "B2,B2,001,C1,A1,A1,9"},
        {"pxr_example6_keys_values.px", codes, labels, 23, "B3,B3,002,C2,A4,A4,24"},
    };
    // Keeps the lines of a file for each pair of flags, so several cells from one file need just
    // one conversion.
    std::map<std::tuple<string, bool, bool>, std::vector<string>> converted;
    for (const Cell& cell : cells) {
        SCOPED_TRACE(string(cell.file) + " row " + std::to_string(cell.row));
        auto key = std::make_tuple(string(cell.file), cell.include_codes, cell.include_labels);
        if (!converted.count(key))
            converted[key] = lines_of(convert_corpus_file(cell.file, cell.include_codes, cell.include_labels));
        const std::vector<string>& lines = converted[key];
        // Adding 1 steps over the header. The check is fatal because the next line would otherwise
        // index past the end of a CSV that is too short.
        ASSERT_LT(cell.row + 1, lines.size());
        EXPECT_EQ(lines[cell.row + 1], cell.line);
    }
}

}  // namespace
