/*
 * Reads single members out of engine JSON messages and turns raw values into display texts. The
 * three JSON readers share one lookup and test the type before converting, so a mismatch yields
 * the default instead of an exception. Nothing here keeps state, so calls may come in any order.
 */
#include "worker/readers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/base64.hpp"

namespace quellora::worker {

namespace {
// The result points into `data`, so it must not outlive it. Anything but an object counts as
// having no members.
const json::Value* member(const json::Value& data, std::string_view key) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}
}  // namespace

std::string string(const json::Value& data, std::string_view key) {
    const json::Value* v = member(data, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

double number(const json::Value& data, std::string_view key) {
    const json::Value* v = member(data, key);
    return v && v->is_number() ? v->get<double>() : 0.0;
}

std::uint64_t integer(const json::Value& data, std::string_view key) {
    const json::Value* v = member(data, key);
    if (!v || !v->is_number_integer()) return 0;
    // Taken first because a value above the int64 maximum would turn negative in the signed read
    // below and end as 0.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    std::int64_t n = v->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::string jpeg_data_url(const std::string& base64) {
    // The stored preview is served by decoding this same form (base64::decode_lenient).
    if (!base64::is_lenient(base64)) return {};
    return "data:image/jpeg;base64," + base64;
}

double clamp_percent(double value) noexcept {
    // NaN compares false with both bounds, so std::clamp could not bring it into range.
    if (std::isnan(value)) return 0;
    return std::clamp(value, 0.0, 100.0);
}

std::string eta_suffix(double x) {
    if (!std::isfinite(x) || x <= 0) return {};
    double rounded = std::round(x);
    // Converting a double beyond the uint64 range is undefined, so such values saturate.
    std::uint64_t s = rounded >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(rounded);
    // Smaller units are cut off, not rounded: 90061 gives 1d 1h. Rounding to whole seconds came
    // earlier, so 3599.6 shows as 1h 0m.
    if (s >= 86400) return fmt::format(" · ETA ≈ {}d {}h", s / 86400, (s % 86400) / 3600);
    if (s >= 3600) return fmt::format(" · ETA ≈ {}h {}m", s / 3600, (s % 3600) / 60);
    if (s >= 60) return fmt::format(" · ETA {}:{:02}", s / 60, s % 60);
    return fmt::format(" · ETA {}s", s);
}

std::string_view stage_label(std::string_view kind) noexcept {
    if (kind == "deblock") return "Removing JPEG artifacts";
    if (kind == "restore") return "Restoring";
    if (kind == "upscale") return "Upscaling";
    if (kind == "face_restore") return "Restoring faces";
    if (kind == "edit") return "Preparing edit";
    return "Processing";
}

}  // namespace quellora::worker

