// Reading options: encoding detection and decoding, language choice, the header model.

#include "cells.hpp"
#include "cubeflat.hpp"
#include "convert.hpp"
#include "encoding.hpp"
#include "header.hpp"
#include "meaning.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using namespace cubeflat_core;
using std::string;

// Runs the header reader alone over a text in memory. The stream, the source and the line reader
// end with this call, so what tests look at afterwards has to be held by the model itself.
dimension_model model_of(const string& px) {
    std::istringstream in(px);
    stream_source source(in);
    line_reader lines(source);
    dimension_model model;
    read_header(lines, model);
    return model;
}

// Runs the whole conversion in memory. Exceptions pass through to the caller, which
// option_error_of relies on.
string to_csv(const string& px, const reading_options& reading, bool include_codes = false) {
    std::istringstream in(px);
    std::ostringstream out;
    convert_streams(in, out, {include_codes, true, reading, nullptr, false, {}});
    return out.str();
}

// Returns the message of an option_error, or a marker text that makes the comparison fail when
// nothing was thrown. An exception of another type is not caught and fails the test by itself.
string option_error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const option_error& e) {
        return e.what();
    }
    return "<no exception>";
}

// Names the rule so that a failed comparison prints a word and not a number. The switch has no
// default, so a compiler that warns about unhandled enumerators points here when a rule is added.
const char* rule_name(encoding_rule rule) {
    switch (rule) {
    case encoding_rule::user_choice: return "user";
    case encoding_rule::byte_order_mark: return "bom";
    case encoding_rule::utf8_content: return "utf8";
    case encoding_rule::codepage: return "codepage";
    case encoding_rule::charset_ansi: return "ansi";
    case encoding_rule::dos_default: return "dos";
    }
    return "?";
}

// One dimension whose only label is `label`, read under the header lines `head`.
string one_label_file(const string& head, const string& label) {
    // One dimension with one value makes a single cell, so the CSV is a header line and one row.
    // The head must end its own last statement, since STUB follows it directly.
    return head + "STUB=\"place\";\nVALUES(\"place\")=\"" + label + "\";\nDATA=\n1;\n";
}

// The cases pin the order of the rules: a choice by the user, the byte-order mark, non-ASCII
// content that is valid UTF-8, a CODEPAGE that is known and ASCII-based, CHARSET="ANSI" and last
// CP850. A rule that does not apply hands over to the next one.
TEST(Encoding, EachDecisionStepWithTheLabelItDecodes) {
    struct Case {
        const char* what;
        string head;
        string label;
        // The encoding the user asks for; empty leaves the decision to the file.
        string chosen;
        string name;
        const char* rule;
        string utf8_label;
    };
    // The label bytes are picked so that a wrong encoding shows: 0xA4 is the euro sign in
    // ISO-8859-15 but not in ISO-8859-1, 0x94 is ö in CP850 but a quotation mark in Windows-1252,
    // and 0x81 has no meaning in Windows-1252. A pure ASCII header is valid UTF-8 too but proves
    // nothing, so its CODEPAGE decides. Literals are split after some escapes because a hex escape
    // would take a following letter such as C or b as another digit.
    const Case cases[] = {
        {"byte-order mark beats CODEPAGE", "\xEF\xBB\xBF" "CODEPAGE=\"iso-8859-1\";\n", "\xC3\xA5", "", "UTF-8", "bom",
         "\xC3\xA5"},
        {"mislabelled UTF-8: valid UTF-8 beats CODEPAGE", "CHARSET=\"ANSI\";\nCODEPAGE=\"iso-8859-1\";\n", "\xC3\xA5",
         "", "UTF-8", "utf8", "\xC3\xA5"},
        {"CODEPAGE when the bytes are not UTF-8", "CODEPAGE=\"iso-8859-15\";\n", "\xA4", "", "ISO-8859-15",
         "codepage", "\xE2\x82\xAC"},
        {"CODEPAGE as a bare number", "CODEPAGE=\"1252\";\n", "\x80", "", "CP1252", "codepage", "\xE2\x82\xAC"},
        {"ASCII header keeps its CODEPAGE", "CODEPAGE=\"UTF-8\";\n", "x", "", "UTF-8", "codepage", "x"},
        {"undeclared ANSI is Windows-1252", "CHARSET=\"ANSI\";\n", "\x80", "", "WINDOWS-1252", "ansi",
         "\xE2\x82\xAC"},
        {"a CODEPAGE that is not ASCII-based is passed over", "CHARSET=\"ANSI\";\nCODEPAGE=\"UTF-16\";\n",
         "\xE5", "", "WINDOWS-1252", "ansi", "\xC3\xA5"},
        {"unknown CODEPAGE falls through to CHARSET", "CHARSET=\"ANSI\";\nCODEPAGE=\"klingon\";\n", "\xE5", "",
         "WINDOWS-1252", "ansi", "\xC3\xA5"},
        {"neither is DOS 850", "", "\x94", "", "CP850", "dos", "\xC3\xB6"},
        {"a choice overrides everything", "\xEF\xBB\xBF" "CHARSET=\"ANSI\";\n", "\xE5", "latin1", "LATIN1", "user", "\xC3\xA5"},
        {"undecodable bytes become U+FFFD", "CODEPAGE=\"windows-1252\";\n", "a\x81" "b", "", "WINDOWS-1252",
         "codepage", "a\xEF\xBF\xBD" "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        string px = one_label_file(c.head, c.label);
        // Detection works on the clues that read_header gathered on its way, so it needs no second
        // look at the bytes.
        detected_encoding found = detect_encoding(model_of(px).clues, c.chosen);
        EXPECT_EQ(found.name, c.name);
        EXPECT_STREQ(rule_name(found.rule), c.rule);
        EXPECT_EQ(to_csv(px, {"", c.chosen, true}), "place,value\n" + c.utf8_label + ",1\n");
        // Without utf8 the bytes pass as read.
        EXPECT_EQ(to_csv(px, {"", c.chosen, false}), "place,value\n" + c.label + ",1\n");
    }
}

TEST(Encoding, DecoderReplacesWhatItCannotDecode) {
    struct Case {
        const char* encoding;
        string bytes;
        string utf8;
    };
    const string fffd = "\xEF\xBF\xBD";
    // A cut-off but so far well-formed sequence gives one U+FFFD, whereas a lead byte followed by
    // a byte it does not allow gives one for itself and one for each stray byte after it: F0 80 80
    // becomes three. The last case gives its lengths because its strings contain a NUL, which must
    // survive.
    const Case cases[] = {
        {"UTF-8", "pl\xC3\xA5in \xF0\x9F\x98\x80", "pl\xC3\xA5in \xF0\x9F\x98\x80"},
        {"UTF-8", "\xC3(", fffd + "("},
        {"UTF-8", "\xE2\x82", fffd},                          // truncated: one maximal subpart
        {"UTF-8", "\xF0\x80\x80", fffd + fffd + fffd},        // overlong
        {"UTF-8", "\xED\xA0\x80", fffd + fffd + fffd},        // surrogate
        {"UTF-8", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {"UTF-8", "\xFF" "a\x80", fffd + "a" + fffd},
        {"WINDOWS-1252", "\x80\x81\x9F", "\xE2\x82\xAC" + fffd + "\xC5\xB8"},
        {"CP850", "\x94\x81", "\xC3\xB6\xC3\xBC"},
        {"ISO-8859-1", string("\0\xFF", 2), string("\0\xC3\xBF", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(string(c.encoding) + " " + c.bytes);
        text_decoder decoder(c.encoding);
        EXPECT_EQ(decoder.decode(c.bytes), c.utf8);
        // The same decoder is used a second time, so nothing may be left over from the first text,
        // for example from the truncated E2 82.
        EXPECT_TRUE(is_valid_utf8(decoder.decode(c.bytes)));
        // Holds for the other encodings as well, because each of their texts contains bytes that
        // are not valid UTF-8 and decoding changes them.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.utf8);
    }
    EXPECT_EQ(option_error_of([] { text_decoder("no-such-code"); }), "unknown encoding \"no-such-code\"");
    // The header is split at ASCII quotes and semicolons before its texts are decoded, so an
    // encoding that writes those differently cannot be used. It gets a message of its own, apart
    // from that for an unknown name.
    for (const char* not_ascii : {"UTF-16", "UTF-7", "EBCDIC-US"}) {
        EXPECT_FALSE(encoding_known(not_ascii)) << not_ascii;
        // The variable needs its name: text_decoder(not_ascii); would declare a new variable
        // called not_ascii and not construct a decoder from the string.
        EXPECT_EQ(option_error_of([&] { text_decoder decoder(not_ascii); }),
                  "encoding \"" + string(not_ascii) + "\" is not ASCII-based");
    }
}

TEST(Encoding, DataTokensAreDecodedToo) {
    // The second token is a quoted text that keeps its quotes as part of the value, so CSV doubles
    // them and adds a pair around the field: three on each side. The token "." comes out as an
    // empty field.
    const string px =
        "CODEPAGE=\"iso-8859-1\";\nSTUB=\"x\";\nVALUES(\"x\")=\"a\",\"b\",\"c\";\nDATA=\n"
        "1\xB2 \"\xE9t\xE9\" \".\";\n";
    EXPECT_EQ(to_csv(px, {"", "", true}), "x,value\na,1\xC2\xB2\nb,\"\"\"\xC3\xA9t\xC3\xA9\"\"\"\nc,\n");
    EXPECT_EQ(to_csv(px, {}), "x,value\na,1\xB2\nb,\"\"\"\xE9t\xE9\"\"\"\nc,\n");
    // The comma after the key ends the key, but cells are separated by blanks, so the comma within
    // the last token belongs to its value and makes CSV quote the field.
    const string keyed =
        "CODEPAGE=\"iso-8859-1\";\nSTUB=\"k\",\"x\";\nVALUES(\"k\")=\"\xE9\";\nVALUES(\"x\")=\"a\",\"b\";\n"
        "KEYS(\"k\")=VALUES;\nDATA=\n\"\xE9\",1\xB2 \xE9,\xE9\n";
    EXPECT_EQ(to_csv(keyed, {"", "", true}), "k,x,value\n\xC3\xA9,a,1\xC2\xB2\n\xC3\xA9,b,\"\xC3\xA9,\xC3\xA9\"\n");
}

// Four statements remain of the lines below: the words without '=' give none, and DATA= ends the
// header. The byte-order mark is not part of the first keyword, a line break inside a list is
// dropped, the blank after the '=' of TIMEVAL is kept, and the semicolon inside the quoted NOTE
// does not end it.
TEST(HeaderModel, StatementsKeepKeywordLanguageSubkeysAndRawValue) {
    dimension_model model = model_of(
        "\xEF\xBB\xBF" "CHARSET=\"ANSI\";\n"
        "VALUES[en](\"a b\", \"c\")=\"x\",\n\"y\";\n"
        "TIMEVAL(\"t\") = TLIST(A1),\"2020\";\n"
        "NOTE=\"one; two\";   \n"
        "stray words;\n"
        "DATA=\n");
    struct Expected {
        string keyword, language;
        std::vector<string> subkeys;
        string value;
    };
    const std::vector<Expected> expected = {
        {"CHARSET", "", {}, "\"ANSI\""},
        {"VALUES", "en", {"a b", "c"}, "\"x\",\"y\""},
        {"TIMEVAL", "", {"t"}, " TLIST(A1),\"2020\""},
        {"NOTE", "", {}, "\"one; two\""},
    };
    // Fatal, since the loop below indexes the statements by the expected count.
    ASSERT_EQ(model.statements.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].keyword);
        EXPECT_EQ(model.statements[i].keyword, expected[i].keyword);
        EXPECT_EQ(model.statements[i].language, expected[i].language);
        EXPECT_EQ(model.statements[i].subkeys, expected[i].subkeys);
        EXPECT_EQ(model.statements[i].value, expected[i].value);
    }
    EXPECT_EQ(model.find("VALUES", "en"), &model.statements[1]);
    // A lookup without a language does not fall back to the statement that is there for "en".
    EXPECT_EQ(model.find("VALUES"), nullptr);
}

TEST(HeaderModel, UnquotedText) {
    // Quoted pieces are joined and what lies between them is dropped, which glues a text broken
    // over lines back together. A doubled quote is thus an end and a new start, not an escaped
    // quote. Unquoted text loses its outer blanks, and an open quote runs to the end.
    const std::pair<string, string> cases[] = {
        {"\"Population by region, \"\n\"age and sex\"", "Population by region, age and sex"},
        {"\"a \"\"b\"", "a b"},
        {" 20201231 ", "20201231"},
        {"\"open quote", "open quote"},
        {"", ""},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(unquote_text(value), text) << value;
}

// A list's offsets are 32-bit: an item that would pass 4 GiB is refused before it is read,
// here from a mapping of 4 GiB that nothing touches.
TEST(HeaderModel, AListRefusesToPassFourGiB) {
    const size_t huge = size_t(UINT32_MAX);
    // The mapping reserves address space without memory behind it, so the test stays cheap only as
    // long as the list refuses the item before reading it.
    void* bytes = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(bytes, MAP_FAILED);
    item_list list{"ab"};
    try {
        // The item by itself would fit. With the 2 bytes already held, 4294967294 more make
        // 4294967296, one past the largest 32-bit offset.
        list.push_back(std::string_view(static_cast<const char*>(bytes), huge - 1));
        // Not FAIL, which would return at once and leave the mapping in place.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "a header list exceeds 4 GiB");
    }
    ::munmap(bytes, huge);
    // The refused item must leave the list as it was.
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.joined(), "ab");
}

TEST(HeaderModel, LanguagesAndTheirDefault) {
    struct Case {
        string head;
        string default_language;
        std::vector<string> languages;
    };
    // LANGUAGE names the default; without it the first of LANGUAGES does. The list keeps the order
    // of LANGUAGES, and a default missing from it goes in front: "sv" with LANGUAGES "en" gives
    // sv, en.
    const Case cases[] = {
        {"LANGUAGE=\"de\";\nLANGUAGES=\"de\",\"fr\",\"en\";\n", "de", {"de", "fr", "en"}},
        {"LANGUAGES=\"fr\",\"de\";\nLANGUAGE=\"de\";\n", "de", {"fr", "de"}},
        {"LANGUAGE=\"sv\";\nLANGUAGES=\"en\";\n", "sv", {"sv", "en"}},
        {"LANGUAGES=\"fi\",\"sv\";\n", "fi", {"fi", "sv"}},
        {"LANGUAGE=\"en\";\n", "en", {"en"}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        dimension_model model = model_of(c.head + "DATA=\n");
        EXPECT_EQ(model.default_language(), c.default_language);
        EXPECT_EQ(model.language_list(), c.languages);
    }
}

// Latin-1 bytes, so that the texts of every language are decoded as well as chosen.
const string trilingual =
    "CODEPAGE=\"iso-8859-1\";\n"
    "LANGUAGE=\"de\";\n"
    "LANGUAGES=\"de\",\"fr\",\"en\";\n"
    "STUB=\"Region\",\"Geschlecht\";\n"
    "STUB[en]=\"Region\",\"Sex\";\n"
    "STUB[fr]=\"R\xE9gion\";\n"
    "HEADING=\"Jahr\";\n"
    "HEADING[en]=\"Year\";\n"
    "VALUES(\"Region\")=\"Nord\",\"S\xFC\x64\";\n"
    "VALUES[en](\"Region\")=\"North\",\"South\";\n"
    "VALUES[fr](\"R\xE9gion\")=\"Nord\",\"Sud\";\n"
    "VALUES(\"Geschlecht\")=\"M\xE4nner\";\n"
    "VALUES[en](\"Sex\")=\"Men\";\n"
    "VALUES(\"Jahr\")=\"2020\",\"2021\";\n"
    "CODES(\"Region\")=\"N\",\"S\";\n"
    "CODES[en](\"Sex\")=\"M\";\n"
    "CODES[fr](\"R\xE9gion\")=\"n\";\n"
    "VALUES[fr](\"Jahr\")=\"2020\",\"2021\",\"2022\";\n";

TEST(Language, TextsOfTheChosenLanguageWithFallbacks) {
    const string dense = trilingual + "DATA=\n1 2 3 4;\n";
    // Geschlecht and Jahr have no CODES in the default language, so their code columns repeat the
    // labels. The d of Süd is written \x64 because a plain d would be read as part of the hex
    // escape before it.
    const string german = "Region_code,Region_label,Geschlecht_code,Geschlecht_label,Jahr_code,Jahr_label,value\n"
                          "N,Nord,M\xC3\xA4nner,M\xC3\xA4nner,2020,2020,1\nN,Nord,M\xC3\xA4nner,M\xC3\xA4nner,2021,2021,2\n"
                          "S,S\xC3\xBC\x64,M\xC3\xA4nner,M\xC3\xA4nner,2020,2020,3\nS,S\xC3\xBC\x64,M\xC3\xA4nner,M\xC3\xA4nner,2021,2021,4\n";
    struct Case {
        const char* what;
        string language;
        string csv;
    };
    // A fallback is made text by text, not for the file as a whole. French has a name for the
    // first STUB dimension only, so the second stays Geschlecht. Its three years do not match the
    // two of the cube, and its one code does not match two regions, so both lists give way to the
    // default ones while the French region labels stay.
    const Case cases[] = {
        {"no choice", "", german},
        {"the default language", "de", german},
        {"every statement in English; codes fall back to the default's",
         "en",
         "Region_code,Region_label,Sex_code,Sex_label,Year_code,Year_label,value\n"
         "N,North,M,Men,2020,2020,1\nN,North,M,Men,2021,2021,2\nS,South,M,Men,2020,2020,3\nS,South,M,Men,2021,2021,4\n"},
        {"French lacks the second STUB name, the HEADING and the other VALUES; a list of three years "
         "does not fit the data, nor one code for two regions",
         "fr",
         "R\xC3\xA9gion_code,R\xC3\xA9gion_label,Geschlecht_code,Geschlecht_label,Jahr_code,Jahr_label,value\n"
         "N,Nord,M\xC3\xA4nner,M\xC3\xA4nner,2020,2020,1\nN,Nord,M\xC3\xA4nner,M\xC3\xA4nner,2021,2021,2\n"
         "S,Sud,M\xC3\xA4nner,M\xC3\xA4nner,2020,2020,3\nS,Sud,M\xC3\xA4nner,M\xC3\xA4nner,2021,2021,4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_csv(dense, {c.language, "", true}, true), c.csv);
    }
    // Without utf8 the chosen texts pass as read.
    EXPECT_EQ(to_csv(dense, {"fr", "", false}).substr(0, 6), "R\xE9gion");
    // Choosing the default language by name must give the same bytes as choosing none.
    EXPECT_EQ(to_csv(dense, {"de", "", false}, true), to_csv(dense, {}, true));
}

TEST(ColumnNames, UTF8OutputMakesDimensionColumnsUniqueWhateverTheirCase) {
    // A dimension without VALUES has one value, so any number of dimensions goes with the single
    // cell of the data.
    auto header = [](const string& dims, bool utf8, bool include_codes) {
        string px = "STUB=" + dims + ";\nDATA=\n1;\n";
        string csv = to_csv(px, {"", "", utf8}, include_codes);
        return csv.substr(0, csv.find('\n'));
    };
    struct Case {
        string dims;
        bool codes;
        string header;
    };
    // Names are compared without regard to case, also with value and symbol, which the output
    // keeps for itself. A new name is checked again: after "a" and "A" give a and A_2, the third
    // name a_2 clashes with A_2 and becomes a_2_2. With codes the number follows the suffix, as in
    // x_code_2. The NUL byte, which needs the explicit length of 5, is replaced by U+FFFD.
    const Case cases[] = {
        {"\"value\",\"Symbol\"", false, "value_2,Symbol_2,value"},
        {"\"a\",\"A\",\"a_2\"", false, "a,A_2,a_2_2,value"},
        {"\"x\",\"x\"", true, "x_code,x_label,x_code_2,x_label_2,value"},
        {"\"Value\",\"value_2\"", false, "Value_2,value_2_2,value"},
        {string("\"a\0b\"", 5), false, "a\xEF\xBF\xBD" "b,value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dims);
        EXPECT_EQ(header(c.dims, true, c.codes), c.header);
    }
    // Without UTF-8 the names stand as the file has them.
    EXPECT_EQ(header("\"value\",\"Value\",\"value\"", false, false), "value,Value,value,value");
}

TEST(Language, KeyedRowsMatchTheDefaultTextsAndWriteTheChosenOnes) {
    // The row is keyed in the default language whatever language is chosen. Geschlecht is keyed by
    // code but has no default CODES, so its label Männer serves as the key, even where English has
    // the code M.
    const string keyed = trilingual +
                         "KEYS(\"Region\")=VALUES;\nKEYS(\"Geschlecht\")=CODES;\nDATA=\n"
                         "\"S\xFC\x64\",\"M\xE4nner\",3 4\n";
    // The data has no row for Nord, so its cells come out as 0.
    EXPECT_EQ(to_csv(keyed, {"en", "", true}),
              "Region,Sex,Year,value\nNorth,Men,2020,0\nNorth,Men,2021,0\nSouth,Men,2020,3\nSouth,Men,2021,4\n");
    EXPECT_EQ(to_csv(keyed, {"fr", "", false}),
              "R\xE9gion,Geschlecht,Jahr,value\nNord,M\xE4nner,2020,0\nNord,M\xE4nner,2021,0\n"
              "Sud,M\xE4nner,2020,3\nSud,M\xE4nner,2021,4\n");
}

TEST(Language, UnknownLanguageNamesTheOnesTheFileHas) {
    const string dense = trilingual + "DATA=\n1 2 3 4;\n";
    EXPECT_EQ(option_error_of([&] { to_csv(dense, {"xx", "", false}); }),
              "no language \"xx\" (languages: de, fr, en)");
    // A file that names no language refuses any choice, and the message says "none" in place of a
    // list.
    EXPECT_EQ(option_error_of([] { to_csv("STUB=\"a\";\nDATA=\n1;\n", {"en", "", false}); }),
              "no language \"en\" (languages: none)");
    // The language is checked before output starts, so a wrong choice leaves the stream empty.
    std::ostringstream out;
    std::istringstream in(dense);
    EXPECT_THROW(convert_streams(in, out, {false, true, {"xx", "", false}, nullptr, false, {}}), option_error);
    EXPECT_EQ(out.str(), "");
}

}  // namespace

namespace {

// Every kind of line end, a statement over two lines, two on one line, the last going on.
const string numbered = "A=1;\r\nB=\"x\"\r\"y\";\nC=2;D=\"p\"\r\n\"q\";\n\nE=3;\nDATA=\n1;\n";

TEST(HeaderLines, StatementsKnowTheLineTheyStartOn) {
    dimension_model model = model_of(numbered);
    std::vector<std::pair<string, uint64_t>> got;
    for (const header_statement& st : model.statements) got.emplace_back(st.keyword + "=" + st.value, st.line);
    std::vector<std::pair<string, uint64_t>> want = {
        {"A=1", 1}, {"B=\"x\"\"y\"", 2}, {"C=2", 4}, {"D=\"p\"\"q\"", 4}, {"E=3", 7}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(model.data_line, 8u);
    // C and D on one line are no fault, as neither shapes the cube.
    EXPECT_TRUE(model.faults.empty());
}

// Files whose statements the two views read apart: convert() without reading options (the
// whole-lines view) and every reading option (the split view, here --utf8), with the fault
// that --check turns into a warning.
struct two_views_case {
    const char* what;
    string px;
    string whole_lines;
    string split;
    // Pairs of the kind of fault and the line where its statement starts.
    std::vector<std::pair<int, uint64_t>> faults;
};

TEST(HeaderLines, TwoViewsOfTheStatements) {
    const string one_region = "region,year,value\nregion,2020,5\n";
    const string two_regions = "region,year,value\nNorth,2020,5\nSouth,2020,6\n";
    // In the case of STUB and HEADING on one line, the whole-lines view takes all of it as one
    // STUB value and strips just the outer quotes, so the column is called region";HEADING="year
    // and CSV doubles the inner quotes. In case B the views differ in the region they report,
    // North or South, without either failing. The last case shows that sharing a line is no fault
    // while both views agree.
    const two_views_case cases[] = {
        {"A: ';' before STUB, its names on the next line",
         ";STUB=\n\"a\",\"b\";\nHEADING=\"c\";\nVALUES(\"a\")=\"1\";\nVALUES(\"b\")=\"2\";\nVALUES(\"c\")=\"3\";\nDATA=\n7\n",
         "c,value\n3,7\n", "a,b,c,value\n1,2,3,7\n", {{statement_fault::no_equals, 1}, {statement_fault::shared_line, 1}}},
        {"B: text after ';' runs into the next statement",
         "STUB=\"region\";\nHEADING=\"year\";\nDATABASE=\"x\";1 2\nVALUES(\"region\")=\"North\";\n"
         "VALUES(\"region\")=\"South\";\nVALUES(\"year\")=\"2020\";\nDATA=\n5\n",
         "region,year,value\nNorth,2020,5\n", "region,year,value\nSouth,2020,5\n",
         {{statement_fault::no_semicolon, 3}, {statement_fault::shared_line, 3}}},
        {"C: a string after the ';' goes on over lines",
         "STUB=\"region\";\nHEADING=\"year\";\nVALUES(\"region\")=\"North\",\"South\"; NOTE=\"a\n\nb\";\n"
         "VALUES(\"year\")=\"2020\";\nDATA=\n5 6\n",
         one_region, two_regions, {{statement_fault::shared_line, 3}}},
        {"D: a list after the ';' goes on to the next line",
         "STUB=\"region\";\nHEADING=\"year\";\nTITLE=\"t\";VALUES(\"region\")=\"North\",\n\"South\";\n"
         "VALUES(\"year\")=\"2020\";\nDATA=\n5 6\n",
         one_region, two_regions, {{statement_fault::shared_line, 3}}},
        {"a blank before '('",
         "STUB=\"region\";\nHEADING=\"year\";\nVALUES (\"region\")=\"North\",\"South\";\nVALUES(\"year\")=\"2020\";\n"
         "DATA=\n5 6\n",
         one_region, two_regions, {{statement_fault::loose_form, 3}}},
        {"a blank after the ';'",
         "STUB=\"region\";\nHEADING=\"year\";\nVALUES(\"region\")=\"North\",\"South\"; \nVALUES(\"year\")=\"2020\";\n"
         "DATA=\n5 6\n",
         one_region, two_regions, {{statement_fault::loose_form, 3}}},
        {"two statements that shape the cube on one line", "STUB=\"region\";HEADING=\"year\";\nDATA=\n5\n",
         "\"region\"\";HEADING=\"\"year\",value\n\"region\"\";HEADING=\"\"year\",5\n", "region,year,value\nregion,year,5\n",
         {{statement_fault::shared_line, 1}}},
        {"other statements sharing a line agree", "NOTE=\"a\";NOTE=\"b\";\nSTUB=\"region\";\nDATA=\n5\n",
         "region,value\nregion,5\n", "region,value\nregion,5\n", {}},
    };
    // One reading option is enough to switch to the split view; the conversion through
    // convert_stream_binary takes none and stays with the whole lines.
    reading_options utf8;
    utf8.utf8 = true;
    for (const two_views_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.px);
        std::ostringstream out;
        cubeflat::convert_stream_binary(in, out, false, true);
        EXPECT_EQ(out.str(), c.whole_lines);
        EXPECT_EQ(to_csv(c.px, utf8), c.split);
        std::vector<std::pair<int, uint64_t>> faults;
        for (const statement_fault& f : model_of(c.px).faults) faults.emplace_back(f.what, f.line);
        std::sort(faults.begin(), faults.end());
        std::vector<std::pair<int, uint64_t>> want = c.faults;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(faults, want);
    }
}

TEST(HeaderLines, LinesAreCountedAcrossPartsOfALongLine) {
    // With 300000 bytes the line fills the reader's buffer several times over. Every second byte
    // becomes a blank, so it consists of one-digit tokens.
    string long_line(300000, '1');
    for (size_t i = 1; i < long_line.size(); i += 2) long_line[i] = ' ';
    std::istringstream in("a\r\nb\r" + long_line + "\nc");
    stream_source source(in);
    line_reader lines(source);
    std::vector<uint64_t> numbers;
    std::string_view part;
    while (lines.next_part(part)) numbers.push_back(lines.line_number());
    // Four lines that arrive whole give four numbers, so more than four prove a cut. It also makes
    // the entry before the last one belong to the long line, whose number must not rise with its
    // parts.
    ASSERT_GT(numbers.size(), 4u);  // the long line came in parts
    EXPECT_EQ(numbers.front(), 1u);
    EXPECT_EQ(numbers[1], 2u);
    EXPECT_EQ(numbers[numbers.size() - 2], 3u);
    EXPECT_EQ(numbers.back(), 4u);
}

// The reader cuts a line longer than its buffer (64 KiB) at bytes 65536, 131072, ... of the
// line. Wherever that cut falls, in a quoted item, a UTF-8 character or a data token on the
// "DATA=" line, the file reads as it does when its lines are short.
TEST(HeaderLines, LongLinesReadTheSameWhereverTheyAreCut) {
    const size_t cut = size_t(1) << 16;
    // Six bytes: two for é, three for € and one for x.
    const string special = "\xC3\xA9\xE2\x82\xACx";  // é€x
    string heading_values, tokens, short_lines;
    for (int i = 0; i < 3000; ++i) heading_values += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    // The 9000 tokens fill a cube of 3 by 3000 cells. At eight bytes each with their blank they
    // come to about 72000 bytes, enough for the DATA= line to be cut once. short_lines holds the
    // same tokens, ten to a line.
    for (int i = 0; i < 9000; ++i) {
        tokens += (i ? " " : "") + std::to_string(1000000 + i);
        short_lines += std::to_string(1000000 + i) + (i % 10 == 9 ? "\n" : " ");
    }
    for (size_t shift = 0; shift <= 10; ++shift) {
        SCOPED_TRACE(shift);
        // `special` starts 19 bytes after the padding does, so that the cut falls from 4 bytes
        // before it to 6 bytes into it, the last byte.
        string padding(cut - 15 - shift, 'p');
        // The 16 bytes before the padding and the three between it and `special` put `special` at
        // byte cut + 4 - shift of the line: 65540 for shift 0 and 65530 for shift 10. "long" is in
        // neither STUB nor HEADING, so this list does not change the number of cells.
        string head = "STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"long\")=\"" + padding + "\",\"" + special +
                      "\",\"z\";\nVALUES(\"a\")=\"x\",\"y\",\"z\";\nVALUES(\"b\")=" + heading_values + ";\n";
        // The first token grows with shift and moves those behind it by a byte each time. They
        // repeat every eight bytes, so eleven shifts bring the cut to each digit and to the blank.
        string first_token(1 + shift, '9');
        // The first token replaces the first one of the list, which keeps the count at 9000.
        string long_data = head + "DATA=" + first_token + " " + tokens.substr(tokens.find(' ') + 1) + "\n";
        string short_data = head + "DATA=\n" + first_token + " " + short_lines.substr(short_lines.find(' ') + 1);

        dimension_model model = model_of(long_data);
        std::vector<string> labels(model.values.at("long")->begin(), model.values.at("long")->end());
        EXPECT_EQ(labels, (std::vector<string>{padding, special, "z"}));
        // A character split by the cut must be put together again before it is judged, or the file
        // would no longer pass as UTF-8.
        EXPECT_TRUE(model.clues.non_ascii);
        EXPECT_TRUE(model.clues.valid_utf8);
        EXPECT_TRUE(model.faults.empty());
        EXPECT_EQ(to_csv(long_data, {}), to_csv(short_data, {}));
    }
}

// A statement of megabytes with few items still calls the interrupt check: each pass of the
// header reader over it counts, not only its items and statements.
int header_checks = 0;

TEST(HeaderLines, PassesOverAHugeStatementCallTheInterruptCheck) {
    // 8 MiB in a single item: checks made per item or per statement alone would be few here.
    string label(size_t(8) << 20, 'x');
    std::istringstream in("STUB=\"a\";\nVALUES(\"a\")=\"" + label + "\";\nDATA=\n1\n");
    stream_source source(in);
    line_reader lines(source);
    dimension_model model;
    // The count is a global, which the callback can reach without a capture, so it has to be reset
    // first.
    header_checks = 0;
    read_header(lines, model, [] { ++header_checks; });
    // A lower bound, which leaves the reader free to check more often.
    EXPECT_GE(header_checks, 3);
    EXPECT_EQ(model.values.at("a")->joined().size(), label.size());
}

TEST(HeaderLines, FaultsOfStatementsAreKeptWithTheirLines) {
    dimension_model model = model_of("A=1;\nNO EQUALS;\nB=\"open;\nC=\"x\"\nDATA=\n");
    std::vector<std::pair<int, uint64_t>> got;
    for (const statement_fault& f : model.faults) got.emplace_back(f.what, f.line);
    std::vector<std::pair<int, uint64_t>> want = {
        {statement_fault::no_equals, 2}, {statement_fault::open_quote, 3}, {statement_fault::unterminated, 4}};
    EXPECT_EQ(got, want);
}

struct period_case {
    const char* text;
    // The frequency declared for the time dimension, or 0 for none.
    char frequency;
    const char* date;  // empty: no period
    // The frequency the text was in fact read by; it is not compared where there is no period.
    char read_as;
};

}  // namespace

TEST(Periods, EveryFormReadsAsItsFirstDay) {
    using cubeflat_core::iso_date;
    using cubeflat_core::no_date;
    using cubeflat_core::period_start;
    // A letter in the text wins over the declared frequency: "2004M09" under 'A' is read as a
    // month. Bare digits depend on it: "200405" under 'W' is week 5, starting on 2004-01-26, and
    // "20043" without a frequency is refused, as it could be a quarter or something else. Weeks
    // follow ISO 8601, so week 1 of 2004 starts in 2003, and week 53 exists in 2004 but not in
    // 2003.
    const period_case cases[] = {
        {"2004", 'A', "2004-01-01", 'A'},     {"2004", 0, "2004-01-01", 'A'},
        {"2004", 'Q', "", 0},                 {"20042", 'H', "2004-07-01", 'H'},
        {"20043", 'Q', "2004-07-01", 'Q'},    {"20043", 'H', "", 0},
        {"20043", 0, "", 0},                  {"200409", 'M', "2004-09-01", 'M'},
        {"200409", 0, "2004-09-01", 'M'},     {"200405", 'W', "2004-01-26", 'W'},
        {"200453", 'W', "2004-12-27", 'W'},   {"200353", 'W', "", 0},
        {"2004M09", 'A', "2004-09-01", 'M'},  {"2004Q1", 0, "2004-01-01", 'Q'},
        {"2015K4", 'Q', "2015-10-01", 'Q'},   {"2004H2", 'M', "2004-07-01", 'H'},
        {"2004W01", 'W', "2003-12-29", 'W'},  {"2004w5", 0, "2004-01-26", 'W'},
        {"1900M02", 'M', "1900-02-01", 'M'},  {" 2004 ", 'A', "2004-01-01", 'A'},
        {"200413", 'M', "", 0},               {"2004M00", 'M', "", 0},
        {"2004Q5", 'Q', "", 0},               {"2004X1", 0, "", 0},
        {"2004M123", 'M', "", 0},             {"204", 'A', "", 0},
        {"abcd", 'A', "", 0},                 {"", 0, "", 0},
    };
    for (const period_case& c : cases) {
        char read_as = 0;
        int32_t day = period_start(c.text, c.frequency, read_as);
        EXPECT_EQ(day == no_date ? std::string() : iso_date(day), c.date) << c.text << " " << c.frequency;
        if (day != no_date) {
            EXPECT_EQ(read_as, c.read_as) << c.text;
        }
    }
    // Days count from 1970-01-01, and a negative number gives a date before it.
    EXPECT_EQ(iso_date(0), "1970-01-01");
    EXPECT_EQ(iso_date(-1), "1969-12-31");
}

// Tokens read a word at a time must come out as a byte-by-byte reading gives them, wherever
// blanks, control bytes, commas, quotes and high bytes fall within and around a word.
TEST(DataTokens, EveryByteMixReadsAsByteByByte) {
    // The mix holds the blank together with its neighbours 0x1F and 0x21, and bytes with the top
    // bit set, which are the values a comparison of a whole word at once can easily get wrong.
    const string alphabet("a1.-,\" \t\n\r\v\f!\x01\x1f\x21\x7f\x80\xa0\xc3\xff\0", 21);
    // The seed is fixed and the standard defines the sequence of mt19937, so the round number in a
    // failure is enough to find the same text again.
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        // Lengths from 0 to 39 cover the empty text, texts shorter than a word and several words
        // with a remainder.
        string text(random() % 40, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        // Views into text, which therefore must not change any more in this round.
        std::string_view rest = text, token;
        // Declared outside the loop and not cleared between tokens, so take_token has to set it
        // afresh; leftovers from an earlier token would differ from seen.
        unsigned char kinds = 0;
        size_t at = 0;
        while (true) {
            while (at < text.size() && class_of(text[at]) == byte_class::blank) ++at;
            // After the blanks are skipped, any bytes left mean that there is a token. At the end
            // take_token must report none, also when the text ends in blanks.
            bool any = at < text.size();
            ASSERT_EQ(take_token(rest, token, kinds), any) << round;
            if (!any) break;
            size_t start = at;
            unsigned char seen = 0;
            // The classes are bits, so their union tells which kinds of byte the token has. Just a
            // blank ends a token; a quote or comma does not, and a blank between quotes splits it.
            for (; at < text.size() && class_of(text[at]) != byte_class::blank; ++at) seen |= class_of(text[at]);
            ASSERT_EQ(token, std::string_view(text).substr(start, at - start)) << round;
            ASSERT_EQ(kinds, seen) << round;
            // The rest must begin right behind the token, on the blank that ended it or at the end
            // of the text, so that the next call starts where this reading does.
            ASSERT_EQ(rest.data(), text.data() + at) << round;
        }
    }
}
