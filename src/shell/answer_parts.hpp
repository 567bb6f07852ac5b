#pragma once
// Long command answers, kept until the page has taken them part by part.
//
// WebKit carries a script-message reply as one message: a snapshot of thousands of items (several
// megabytes) was copied in one piece on the main threads of both processes, and every other
// answer queued behind it. Such an answer now goes in parts that the page asks for one after
// another, each a short step with other calls and events in between.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quellora::shell {

// Used on the user-interface thread only.
class AnswerParts {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kPartBytes = 512 * 1024;
    // A page that went away before taking every part leaves its answer; it goes after this long.
    static constexpr std::chrono::seconds kKeptFor{60};

    // Whether `text` goes in parts.
    static bool is_long(std::string_view text) { return text.size() > kPartBytes; }
    // Keeps a long answer; answers its one-time token and how many parts it has.
    std::pair<std::string, std::size_t> keep(std::string text, Clock::time_point now = Clock::now());
    // Part `index` of the answer `token`, as a view into the kept text valid until the next call on
    // this object; none for an unknown token or index. The answer is dropped once its last part is
    // taken.
    std::optional<std::string_view> take(const std::string& token, std::size_t index);
    std::size_t size() const { return answers_.size(); }

private:
    struct Entry {
        std::string text;
        Clock::time_point kept;
    };
    std::map<std::string, Entry> answers_;
    std::string last_;  // the last part of the answer taken last
};

}  // namespace quellora::shell
