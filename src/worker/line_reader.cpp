/*
 * Splits a descriptor's bytes into lines: `next` consumes the buffer between begin_ and end_ and
 * calls `fill` once it is empty. A line may span several fills, and bytes after a line feed stay
 * buffered for the next call. End of input, a stop and an error are kept in members, which `next`
 * turns into results.
 */
#include "worker/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quellora::worker {

bool LineReader::fill() {
    // Discards the buffer, so it may be called only once that is used up.
    begin_ = end_ = 0;
    for (;;) {
        if (stop_) {
            if (stop_->load()) {
                stopped_ = true;
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, 100);
            if (r < 0 && errno != EINTR) {
                error_ = errno;
                return false;
            }
            // A timeout or an interrupted poll goes back to the stop check.
            if (r <= 0) continue;
        }
        ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return false;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        end_ = static_cast<std::size_t>(n);
        return true;
    }
}

LineReader::Result LineReader::next(std::string& line) {
    line.clear();
    bool too_long = false;
    bool any = false;
    for (;;) {
        if (begin_ == end_) {
            // The remembered end of input prevents another read after the final line.
            if (eof_ || !fill()) {
                if (stopped_) return Result::Stopped;
                if (error_ != 0 && !eof_) return Result::Error;
                if (too_long) return Result::TooLong;
                if (!any) return Result::End;
                break;  // final line without a line feed
            }
        }
        any = true;
        const char* start = buffer_ + begin_;
        const void* nl = std::memchr(start, '\n', end_ - begin_);
        std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : end_ - begin_;
        if (!too_long) {
            // Counts a trailing carriage return but not the line feed.
            if (line.size() + take > max_line_) {
                too_long = true;
                line.clear();
                line.shrink_to_fit();
            } else {
                line.append(start, take);
            }
        }
        begin_ += take;
        if (nl) {
            ++begin_;
            break;
        }
    }
    if (too_long) return Result::TooLong;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Result::Line;
}

}  // namespace quellora::worker
