// Long command answers kept for the page to take part by part.
#include <gtest/gtest.h>

#include "shell/answer_parts.hpp"

namespace quellora::shell {
namespace {

// A text of one repeated letter would hide a part cut at the wrong offset. The running alphabet
// shows any shift that is not a multiple of 26.
std::string text_of(std::size_t size) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(AnswerParts, PartsJoinToTheAnswerWhichGoesWithItsLastPart) {
    constexpr std::size_t part = AnswerParts::kPartBytes;
    struct Case {
        std::size_t size;
        bool is_long;
        // The size divided by the part size, rounded up: exactly 3 parts' worth gives 3 with no
        // empty fourth, and 7 bytes more give a fourth.
        std::size_t parts;
    } cases[] = {{part, false, 1}, {part + 1, true, 2}, {3 * part, true, 3}, {3 * part + 7, true, 4}};
    for (const auto& c : cases) {
        const std::string text = text_of(c.size);
        EXPECT_EQ(AnswerParts::is_long(text), c.is_long) << c.size;
        AnswerParts kept;
        const auto [token, parts] = kept.keep(text);
        EXPECT_EQ(parts, c.parts) << c.size;
        std::string joined;
        for (std::size_t i = 0; i < parts; ++i) {
            auto piece = kept.take(token, i);
            ASSERT_TRUE(piece) << c.size << " part " << i;
            EXPECT_FALSE(piece->empty());
            joined.append(*piece);
        }
        EXPECT_EQ(joined, text) << c.size;
        // Handing out the last part removes the answer, so the same token gives nothing
        // afterwards, even for part 0.
        EXPECT_EQ(kept.size(), 0u);
        EXPECT_FALSE(kept.take(token, 0));
    }
}

TEST(AnswerParts, UnknownTokensAndIndexesAndAnswersLeftTooLongGiveNothing) {
    AnswerParts kept;
    const auto start = AnswerParts::Clock::now();
    const auto [first, parts] = kept.keep(text_of(2 * AnswerParts::kPartBytes + 1), start);
    EXPECT_FALSE(kept.take("not-a-token", 0));
    // Valid indexes run from 0 to 2 here, so `parts` is the first one past the end. A refused
    // index must not use up the answer: part 0 is still there.
    EXPECT_FALSE(kept.take(first, parts));
    EXPECT_TRUE(kept.take(first, 0));
    // A page that went away leaves its answer; the next one kept after the limit drops it.
    const auto later = start + AnswerParts::kKeptFor + std::chrono::seconds(1);
    const auto [second, _] = kept.keep(text_of(AnswerParts::kPartBytes + 1), later);
    // Part 1 exists and was not yet taken, so only the age limit accounts for the refusal.
    EXPECT_FALSE(kept.take(first, 1));
    EXPECT_TRUE(kept.take(second, 0));
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace quellora::shell
