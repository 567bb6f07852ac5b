// The lenient Base64 form in which the engine's pictures are accepted and stored: what it accepts,
// it decodes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/base64.hpp"

using namespace quellora;

TEST(LenientBase64, DecodesEveryTextItAccepts) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;  // nothing: refused
    };
    const Case cases[] = {
        {"", ""},
        {"YWJj", "abc"},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YQ", "a"},     // padding left out
        {"YWI", "ab"},
        {"YQ=", "a"},    // padding cut short
        {"YWJj==", "abc"},  // padding where none belongs
        {"YR", "a"},     // bits after the last whole byte are dropped
        {"YWJjZ", "abc"},
        {"=", ""},
        {"/+8", "\xff\xef"},
        {"YQ===", std::nullopt},
        {"YQ==YQ", std::nullopt},
        {"Y Q", std::nullopt},
        {"YQ\n", std::nullopt},
        {"Y-_", std::nullopt},
        {"AA\"onload=x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64::is_lenient(c.text), c.bytes.has_value());
        EXPECT_EQ(base64::decode_lenient(c.text), c.bytes);
    }
}
