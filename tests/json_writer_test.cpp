#include <gtest/gtest.h>

#include "json/json.hpp"

using namespace quellora;

TEST(JsonWriter, FloatsUseShortestExactFormWithFraction) {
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
