/*
 * Checks JSON output as exact strings: how doubles are spelled, how a parsed value is laid out in
 * compact and indented form, and how finished JSON text is turned into pure ASCII. The ASCII step
 * takes text that is already JSON, so it must leave existing escapes alone, and for valid input
 * its result must parse to the same value.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"

using namespace quellora;

TEST(JsonWriter, FloatsUseShortestExactFormWithFraction) {
    // Whole numbers in plain notation keep a .0, which marks them as floating point. In these rows
    // plain notation reaches from 1e-5 to 1e15, while 1e-6 and 1e16 take an exponent. JSON has no
    // infinity or NaN, so both become null.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"}, {1.0, "1.0"}, {-2.0, "-2.0"}, {0.1, "0.1"}, {1.5, "1.5"},
        {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.25e17, "1.25e17"},
        {0.0001, "0.0001"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"}, {123.456, "123.456"},
        {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::append_double(out, c.value);
        EXPECT_EQ(out, c.text) << c.value;
    }
}

TEST(JsonWriter, IndentedFormUsesTwoSpacesAndEmptyBrackets) {
    auto v = json::parse(R"({"b":[1,{"c":[]}],"a":{},"s":"x\ny"})");
    EXPECT_EQ(json::to_indented(v),
              "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": []\n    }\n  ],\n  \"s\": \"x\\ny\"\n}");
    EXPECT_EQ(json::to_compact(v), R"({"a":{},"b":[1,{"c":[]}],"s":"x\ny"})");
}

TEST(JsonWriter, AsciiFormEscapesEveryOtherCharacterAndReadsBackTheSame) {
    // The surrogate pair row is U+1F600: less 0x10000 that leaves 0xF600, whose upper ten bits
    // 0x3D give d83d and lower ten 0x200 give de00.
    struct Case {
        std::string text;
        std::string ascii;
    } cases[] = {
        {R"({"name":"plain text, longer than one word"})", R"({"name":"plain text, longer than one word"})"},
        {"{\"t\":\"caf\xC3\xA9 \xC2\xB7 ok\"}", R"({"t":"caf\u00e9 \u00b7 ok"})"},
        {"[\"\xE2\x80\xA6\",\"\xE2\x82\xAC\"]", R"(["\u2026","\u20ac"])"},
        // Long plain runs between and after escaped characters are copied whole.
        {"[\"\xC2\xB7 a run of plain text past a word\",\"then \xC2\xB7\",\"and plain to the end\"]",
         R"(["\u00b7 a run of plain text past a word","then \u00b7","and plain to the end"])"},
        // Beyond the Basic Multilingual Plane: a surrogate pair, as JSON writes it.
        {"\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},
        // Escapes already there stay as they are.
        {R"("a\"b\\c\n")", R"("a\"b\\c\n")"},
        // A stray byte cannot come from the writer; it still yields valid text.
        {"\"x\xFFy\"", R"("x\ufffdy")"},
    };
    for (const auto& c : cases) {
        const std::string ascii = json::to_ascii(c.text);
        EXPECT_EQ(ascii, c.ascii) << c.text;
        // The row with the stray FF byte is left out, because json::parse refuses text that is not
        // UTF-8.
        if (c.text.find('\xFF') == std::string::npos) {
            EXPECT_EQ(json::to_compact(json::parse(ascii)), json::to_compact(json::parse(c.text))) << c.text;
        }
    }
}
