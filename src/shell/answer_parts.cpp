/*
 * Cuts long texts into numbered parts under random tokens: keep stores a text and take hands out
 * its parts. Leftover answers are dropped only when keep runs again, as no timer does it.
 */
#include "shell/answer_parts.hpp"

#include "util/uuid.hpp"

namespace quellora::shell {

namespace {

std::size_t parts_in(std::size_t bytes) { return (bytes + AnswerParts::kPartBytes - 1) / AnswerParts::kPartBytes; }

}  // namespace

std::pair<std::string, std::size_t> AnswerParts::keep(std::string text, Clock::time_point now) {
    std::erase_if(answers_, [now](const auto& entry) { return now - entry.second.kept > kKeptFor; });
    const std::size_t parts = parts_in(text.size());
    std::string token = uuid::v4();
    answers_.emplace(token, Entry{std::move(text), now});
    return {token, parts};
}

std::optional<std::string_view> AnswerParts::take(const std::string& token, std::size_t index) {
    auto found = answers_.find(token);
    if (found == answers_.end()) return std::nullopt;
    const std::string& text = found->second.text;
    const std::size_t begin = index * kPartBytes;
    if (index >= parts_in(text.size())) return std::nullopt;
    // With 1,048,576 bytes, index 0 gives a view into the map, but index 1 ends exactly at the
    // size and is the last part.
    if (begin + kPartBytes < text.size()) return std::string_view(text).substr(begin, kPartBytes);
    // The last part outlives its answer until the next call.
    last_ = text.substr(begin);
    answers_.erase(found);
    return std::string_view(last_);
}

}  // namespace quellora::shell
