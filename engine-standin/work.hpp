// What every request handler gets: the settings, the output and the control of its work, plus
// lenient readers of request members (a missing or ill-typed member reads as its default).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "faults.hpp"
#include "job_control.hpp"
#include "line_writer.hpp"
#include "settings.hpp"

namespace standin {

struct WorkEnv {
    const Settings& settings;
    LineWriter& out;
    JobControl& control;
    // Jobs and benchmarks always echo their id; probes and previews only when they were given one.
    bool always_echo_job_id = true;

    // Sends a message of this work, echoing its job id.
    void send(std::string_view type, nlohmann::json data = nlohmann::json::object()) {
        if (always_echo_job_id || !control.job_id().empty()) data["job_id"] = control.job_id();
        out.send(type, std::move(data));
    }

    // Announces the start of a job (and writes the invalid lines a test asked for at this point).
    void job_started() {
        send("job_started");
        if (settings.bad_lines_at == BadLinesAt::job) faults::write_bad_lines(out, settings.bad_lines);
    }

    // Called after each progress report: the point where a test may ask the engine to crash.
    void progressed() const {
        if (settings.exit_mid_job) faults::exit_now(*settings.exit_mid_job, "in the middle of a job");
    }
};

inline std::string text(const nlohmann::json& data, const char* key, std::string fallback = {}) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : fallback;
}

inline std::int64_t integer(const nlohmann::json& data, const char* key, std::int64_t fallback) {
    auto it = data.find(key);
    return it != data.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

inline double number(const nlohmann::json& data, const char* key, double fallback) {
    auto it = data.find(key);
    return it != data.end() && it->is_number() ? it->get<double>() : fallback;
}

inline bool boolean(const nlohmann::json& data, const char* key, bool fallback) {
    auto it = data.find(key);
    return it != data.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Seconds since a start point, on the monotonic clock.
class Stopwatch {
public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The request handlers, one per kind of work.
void run_media_probe(const nlohmann::json& data, WorkEnv& env);
void run_preview(const nlohmann::json& data, WorkEnv& env);
void run_image_job(const nlohmann::json& data, WorkEnv& env);
void run_edit_job(const nlohmann::json& data, WorkEnv& env);
void run_video_job(const nlohmann::json& data, WorkEnv& env);
void run_benchmark(const nlohmann::json& data, WorkEnv& env);

}  // namespace standin
