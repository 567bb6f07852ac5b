/*
 * Turns a system clock reading into an int64 count of milliseconds, clamped at both ends.
 */
#include "util/unix_time.hpp"

#include <limits>

namespace quellora::unix_time {

std::int64_t millis(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto since = now.time_since_epoch();
    if (since < nanoseconds::zero()) return 0;
    const auto secs = duration_cast<seconds>(since).count();
    const auto sub_ms = duration_cast<milliseconds>(since - seconds(secs)).count();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // Compared by division before multiplying, because signed overflow in the product would be
    // undefined behaviour.
    if (secs > (max - sub_ms) / 1000) return max;
    return secs * 1000 + sub_ms;
}

}  // namespace quellora::unix_time
