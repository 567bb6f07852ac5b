#pragma once
// Wall-clock time as stored in files and the database.
#include <chrono>
#include <cstdint>

namespace quellora::unix_time {

// Milliseconds since the Unix epoch of `now`: whole seconds times 1000 plus the current second's
// milliseconds, saturating at the int64 maximum, 0 before the epoch.
std::int64_t millis(std::chrono::system_clock::time_point now);
inline std::int64_t now_millis() { return millis(std::chrono::system_clock::now()); }

}  // namespace quellora::unix_time
