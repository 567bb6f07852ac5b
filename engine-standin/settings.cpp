/*
 * Builds the Settings from environment variables, starting from the defaults in the struct and
 * replacing only what is set. Small typed readers each handle one kind of value and throw when the
 * text does not fit. read() calls them in a fixed order, because some variables override others,
 * and read_settings_from_environment() turns the first exception into an error text. Callers
 * therefore get either complete settings or a message, never a half-filled struct.
 */
#include "settings.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace standin {
namespace {

const char* env(const char* name) { return std::getenv(name); }

// The whole text has to be one number: "12ms" fails because parsing stops before the end, and
// leading spaces or a plus sign fail too. The range is that of T, so 4294967296 is refused for a
// 32-bit field and "-1" for an unsigned one.
template <typename T>
T parse_number(const char* name, std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        throw std::invalid_argument(std::string(name) + " must be a whole number, not \"" +
                                    std::string(text) + "\"");
    }
    return value;
}

// A variable that is set but empty reaches parse_number and is an error; only an unset one keeps
// the default.
template <typename T>
void read_number(const char* name, T& target) {
    if (const char* v = env(name)) target = parse_number<T>(name, v);
}

// Separate from read_number because T would be deduced there as std::optional<int>, which
// std::from_chars cannot parse.
void read_optional_int(const char* name, std::optional<int>& target) {
    if (const char* v = env(name)) target = parse_number<int>(name, v);
}

bool read_flag(const char* name) {
    const char* v = env(name);
    if (v == nullptr) return false;
    std::string_view text(v);
    if (text == "1" || text == "true" || text == "yes") return true;
    if (text.empty() || text == "0" || text == "false" || text == "no") return false;
    throw std::invalid_argument(std::string(name) + " must be 1 or 0, not \"" + std::string(text) + "\"");
}

// `name` set to one of the `choices` (its text, its value); unset leaves `target` alone.
template <typename T, std::size_t N>
void read_choice(const char* name, const std::pair<std::string_view, T> (&choices)[N], T& target) {
    const char* v = env(name);
    if (v == nullptr) return;
    std::string expected;
    for (const auto& [text, value] : choices) {
        if (text == v) {
            target = value;
            return;
        }
        // An empty choice means the option is off, so it is left out of the message:
        // STANDIN_CLOSE_STDIN lists only "handshake, job".
        if (!text.empty()) expected += (expected.empty() ? "" : ", ") + std::string(text);
    }
    throw std::invalid_argument(std::string(name) + " must be one of " + expected + ", not \"" + v + "\"");
}

// Empty items are dropped, so "huge,,deep," gives huge and deep. Spaces are kept, which makes "
// deep" an unknown kind for the caller.
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> items;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = text.substr(0, comma);
        if (!item.empty()) items.emplace_back(item);
        // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away
        // and the last item would repeat forever.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

Settings read() {
    Settings s;
    if (const char* v = env("STANDIN_ENGINE_ID")) s.engine_id = v;
    read_number("STANDIN_PROTOCOL_MIN", s.protocol_min);
    read_number("STANDIN_PROTOCOL_MAX", s.protocol_max);
    read_optional_int("STANDIN_EXIT_AT_START", s.exit_at_start);
    read_optional_int("STANDIN_EXIT_AFTER_HANDSHAKE", s.exit_after_handshake);
    read_optional_int("STANDIN_EXIT_MID_JOB", s.exit_mid_job);
    if (const char* v = env("STANDIN_EXIT_ON_PROBE")) s.exit_on_probe = v;
    read_number("STANDIN_SHUTDOWN_EXIT_CODE", s.shutdown_exit_code);

    if (const char* v = env("STANDIN_IGNORE_CANCEL")) {
        std::string_view mode(v);
        if (mode == "1" || mode == "stall") {
            s.cancel_mode = CancelMode::stall;
        } else if (mode == "continue") {
            s.cancel_mode = CancelMode::ignore;
        } else if (!(mode.empty() || mode == "0")) {
            throw std::invalid_argument("STANDIN_IGNORE_CANCEL must be 1, stall or continue");
        }
    }
    s.ignore_shutdown = read_flag("STANDIN_IGNORE_SHUTDOWN");

    if (const char* v = env("STANDIN_BAD_LINES")) {
        s.bad_lines = split_list(v);
        for (const auto& kind : s.bad_lines) {
            if (kind != "non_json" && kind != "non_utf8" && kind != "huge" && kind != "deep" &&
                kind != "empty") {
                throw std::invalid_argument("STANDIN_BAD_LINES: unknown kind \"" + kind +
                                            "\" (non_json, non_utf8, huge, deep, empty)");
            }
        }
    }
    static constexpr std::pair<std::string_view, BadLinesAt> bad_lines_at[] = {
        {"start", BadLinesAt::start}, {"ready", BadLinesAt::ready}, {"job", BadLinesAt::job}};
    read_choice("STANDIN_BAD_LINES_AT", bad_lines_at, s.bad_lines_at);

    static constexpr std::pair<std::string_view, CloseStdinAt> close_stdin_at[] = {
        {"", CloseStdinAt::never}, {"handshake", CloseStdinAt::handshake}, {"job", CloseStdinAt::job}};
    read_choice("STANDIN_CLOSE_STDIN", close_stdin_at, s.close_stdin_at);
    if (const char* v = env("STANDIN_CLOSE_STDIN_ONCE")) s.close_stdin_marker = v;

    // Set but empty still fills the optional, which keeps "send an error without a message" apart
    // from "send no error".
    if (const char* v = env("STANDIN_PROTOCOL_ERROR")) s.protocol_error = v;
    s.info_before_ready = read_flag("STANDIN_INFO_BEFORE_READY");
    s.skip_ready = read_flag("STANDIN_SKIP_READY");
    read_number("STANDIN_STDERR_FLOOD", s.stderr_flood_bytes);
    s.close_stdout = read_flag("STANDIN_CLOSE_STDOUT");
    read_optional_int("STANDIN_STDOUT_CHILD", s.stdout_child_seconds);
    if (const char* v = env("STANDIN_LOG")) s.receive_log_path = v;

    // The fast preset comes before the single delays, so a test can set it and still slow down one
    // of them.
    if (read_flag("STANDIN_FAST")) {
        s.tile_delay_ms = 0;
        s.step_delay_ms = 0;
        s.probe_delay_ms = 0;
        s.benchmark_iterations = 1;
    }
    read_number("STANDIN_TILE_DELAY_MS", s.tile_delay_ms);
    // The step delay has no variable of its own. STANDIN_TILE_DELAY_MS=5 makes both delays 5;
    // without it the step delay stays at 60, or at 0 under STANDIN_FAST.
    s.step_delay_ms = env("STANDIN_TILE_DELAY_MS") ? s.tile_delay_ms : s.step_delay_ms;
    read_number("STANDIN_PROBE_DELAY_MS", s.probe_delay_ms);
    read_number("STANDIN_CAPABILITIES_DELAY_MS", s.capabilities_delay_ms);
    read_number("STANDIN_PROGRESS_LINES", s.progress_lines);
    read_number("STANDIN_CUDA_GPU_GB", s.cuda_gpu_gb);
    // The step delay needs no check here, since it is either a copy of the tile delay or one of
    // the fixed values.
    if (s.tile_delay_ms < 0 || s.probe_delay_ms < 0 || s.capabilities_delay_ms < 0) {
        throw std::invalid_argument("delays must not be negative");
    }
    return s;
}

}  // namespace

SettingsResult read_settings_from_environment() {
    try {
        return {read(), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

}  // namespace standin
