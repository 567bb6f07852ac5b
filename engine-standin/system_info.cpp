/*
 * Builds the two JSON descriptions the engine gives: its identity and protocol range, and the
 * devices and memory of the machine. Both are put together anew on each call, from the Settings
 * passed in, a search for ffmpeg and, for the capabilities, a fresh memory sample. No state is
 * kept between calls, so the answers follow changes in free memory or in the environment.
 */
#include "system_info.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "imaging.hpp"
#include "video_tools.hpp"

namespace standin {
namespace {

constexpr const char* kEngineVersion =
    "0.0.0-standin (Quellora stand-in test engine, not a real model runtime)";

std::string pressure_level(double percent) {
    if (percent >= 90.0) return "critical";
    if (percent >= 75.0) return "warning";
    return "normal";
}

}  // namespace

MemorySample sample_memory() {
    MemorySample m;
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    std::uint64_t swap_free = 0;
    // Each pass reads a name and a number, and getline then takes the rest of the line. That drops
    // the "kB" unit and also suits the lines that have none; otherwise the unit would be read as
    // the next name.
    while (in >> key >> value) {
        std::getline(in, unit);
        // The kernel gives these sizes in units of 1024 bytes.
        std::uint64_t bytes = value * 1024;
        if (key == "MemTotal:") m.total = bytes;
        if (key == "MemAvailable:") m.available = bytes;
        if (key == "SwapTotal:") m.swap_total = bytes;
        if (key == "SwapFree:") swap_free = bytes;
    }
    // The comparison keeps the unsigned subtraction from wrapping when the free figure is not
    // below the total.
    m.swap_used = m.swap_total > swap_free ? m.swap_total - swap_free : 0;
    // With 16 GB in total and 4 GB available the pressure is 75 percent, which pressure_level
    // calls "warning". A total of 0 skips the division, and capabilities_info then reports the
    // level as "unknown".
    if (m.total > 0) {
        m.pressure_percent = 100.0 * static_cast<double>(m.total - std::min(m.available, m.total)) /
                             static_cast<double>(m.total);
    }
    return m;
}

nlohmann::json engine_info(const Settings& settings) {
    // Created as an array so that it is sent as [] rather than null when ffmpeg is not found.
    nlohmann::json video_engines = nlohmann::json::array();
    if (video_tools::find_ffmpeg("")) video_engines.push_back("ffmpeg-cli");
    return {
        {"protocol_version", settings.protocol_max},
        {"minimum_protocol_version", settings.protocol_min},
        {"engine_id", settings.engine_id},
        {"engine_version", kEngineVersion},
        {"features",
         {"image_upscale", "image_restore", "video", "benchmark", "image_edit", "live_preview", "standin"}},
        {"model_formats", {"pth", "safetensors"}},
        {"video_engines", video_engines},
    };
}

nlohmann::json capabilities_info(const Settings& settings) {
    MemorySample m = sample_memory();
    // hardware_concurrency() may return 0 when the count is not known.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    nlohmann::json device = {
        {"id", "cpu"},
        {"type", "cpu"},
        {"name", "CPU · " + std::to_string(threads) + " threads (stand-in engine)"},
        {"total_memory", m.total},
        {"free_memory", m.available},
        {"supports_fp16", false},
        {"is_integrated", false},
        {"recommended_tile_sizes", {128, 192, 256, 384}},
        {"neural_engine", false},
    };
    nlohmann::json devices = {device};
    if (settings.cuda_gpu_gb > 0) {
        // Shifting by 30 turns gigabytes into bytes: 8 becomes 8589934592.
        const std::uint64_t total = settings.cuda_gpu_gb << 30;
        devices.push_back({
            {"id", "cuda:0"},
            {"type", "cuda"},
            {"name", "Stand-in GPU (computes on the CPU)"},
            {"total_memory", total},
            {"free_memory", total},
            {"supports_fp16", true},
            {"is_integrated", false},
            {"recommended_tile_sizes", {256, 384, 512}},
            {"neural_engine", false},
        });
    }
    nlohmann::json detected = nlohmann::json::array();
    if (auto ffmpeg = video_tools::find_ffmpeg("")) detected.push_back(*ffmpeg);
    return {
        {"system_ram_total", m.total},
        {"system_ram_available", m.available},
        {"system_memory_pressure_percent", m.pressure_percent},
        {"system_memory_pressure_level", m.total > 0 ? pressure_level(m.pressure_percent) : "unknown"},
        {"system_compressed_memory", 0},
        {"system_swap_total", m.swap_total},
        {"system_swap_used", m.swap_used},
        {"devices", devices},
        {"media",
         {{"system_codecs", nullptr},
          {"external_ffmpeg", {{"detected", detected}}},
          {"image_formats", imaging::readable_formats()}}},
    };
}

}  // namespace standin
