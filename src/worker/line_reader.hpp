#pragma once
// Reads an engine's output line by line through an 8 KiB buffer. A line longer than the limit is
// reported as such and skipped to its end instead of growing without bound.
#include <atomic>
#include <cstddef>
#include <string>

namespace quellora::worker {

inline constexpr std::size_t kMaxLineBytes = 64u * 1024u * 1024u;

class LineReader {
public:
    enum class Result { Line, TooLong, End, Error, Stopped };

    // `stop`, when given, is checked at least every 100 ms while waiting for input.
    explicit LineReader(int fd, std::size_t max_line = kMaxLineBytes, const std::atomic<bool>* stop = nullptr)
        : fd_(fd), max_line_(max_line), stop_(stop) {}

    // Reads the next line into `line` without its line feed (and a carriage return before it).
    // At end of input a final unterminated line is still returned as a line.
    Result next(std::string& line);
    // The errno of the last Error.
    int error() const noexcept { return error_; }

private:
    bool fill();

    int fd_;
    std::size_t max_line_;
    const std::atomic<bool>* stop_;
    char buffer_[8192];
    std::size_t begin_ = 0, end_ = 0;
    bool eof_ = false, stopped_ = false;
    int error_ = 0;
};

}  // namespace quellora::worker
