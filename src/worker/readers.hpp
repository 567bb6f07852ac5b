#pragma once
// Lenient readers of engine message members: a missing or ill-typed member reads as the empty
// text, 0.0 or 0, so that a message is applied with defaults rather than refused.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace quellora::worker {

std::string string(const json::Value& data, std::string_view key);
double number(const json::Value& data, std::string_view key);
// Only a non-negative JSON integer; 3.0 reads as 0.
std::uint64_t integer(const json::Value& data, std::string_view key);

// "data:image/jpeg;base64,{}" for Base64 text. Text outside the Base64 alphabet (letters, digits,
// "+", "/", "=" padding) gives the empty text, so engine output can never smuggle other markup or
// URL parts into the page.
std::string jpeg_data_url(const std::string& base64);

// A percentage for the status bar: 0 to 100 whatever the engine reports, like stored job progress.
double clamp_percent(double value) noexcept;

// " · ETA …" for a remaining time in seconds, or the empty text when unknown.
std::string eta_suffix(double seconds);
// The display label of a stage kind.
std::string_view stage_label(std::string_view kind) noexcept;

}  // namespace quellora::worker
