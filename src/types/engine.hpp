#pragma once
// What the inference engine says about itself ("engine_info") and about the machine
// ("capabilities_info"), and the placeholder shown until it has answered.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace quellora::types {

// The protocol version this application speaks.
inline constexpr std::uint32_t kProtocolVersion = 1;

struct EngineInfo {
    std::uint32_t protocol_version = 0;
    std::uint32_t minimum_protocol_version = 0;
    std::string engine_id;
    std::string engine_version;
    std::vector<std::string> features;
    std::vector<std::string> model_formats;
    std::vector<std::string> video_engines;

    // The record as a free JSON value; its keys then come out in byte order when written.
    json::Value to_value() const;
    bool has_feature(std::string_view word) const;
    // Why this application and the engine share no protocol version; empty when they do.
    std::string protocol_mismatch() const;
};

struct DeviceInfo {
    std::string id;
    std::string type;
    std::string name;
    std::uint64_t total_memory = 0;
    std::uint64_t free_memory = 0;
    bool supports_fp16 = false;
    bool is_integrated = false;
    std::vector<std::uint32_t> recommended_tile_sizes;
    bool neural_engine = false;
};

struct CapabilityInfo {
    std::uint64_t system_ram_total = 0;
    std::uint64_t system_ram_available = 0;
    double system_memory_pressure_percent = 0.0;
    std::string system_memory_pressure_level;
    std::uint64_t system_compressed_memory = 0;
    std::uint64_t system_swap_total = 0;
    std::uint64_t system_swap_used = 0;
    std::vector<DeviceInfo> devices;
    // The engine's media capabilities, passed through untouched.
    json::Value media;

    // Stands in until the engine reports the real hardware.
    static CapabilityInfo detecting();
};

}  // namespace quellora::types

namespace quellora::json {

template <>
struct Schema<types::EngineInfo> {
    using T = types::EngineInfo;
    static constexpr std::string_view name = "EngineInfo";
    static constexpr std::array fields{
        field<&T::protocol_version>("protocol_version", Rule::Required),
        field<&T::minimum_protocol_version>("minimum_protocol_version", Rule::Required),
        field<&T::engine_id>("engine_id", Rule::Required),
        field<&T::engine_version>("engine_version", Rule::Required),
        field<&T::features>("features", Rule::Required),
        field<&T::model_formats>("model_formats", Rule::Required),
        field<&T::video_engines>("video_engines", Rule::Required),
    };
};

template <>
struct Schema<types::DeviceInfo> {
    using T = types::DeviceInfo;
    static constexpr std::string_view name = "DeviceInfo";
    static constexpr std::array fields{
        field<&T::id>("id", Rule::Required),
        field<&T::type>("type", Rule::Required),
        field<&T::name>("name", Rule::Required),
        field<&T::total_memory>("total_memory", Rule::Required),
        field<&T::free_memory>("free_memory", Rule::Required),
        field<&T::supports_fp16>("supports_fp16", Rule::Required),
        field<&T::is_integrated>("is_integrated"),
        field<&T::recommended_tile_sizes>("recommended_tile_sizes", Rule::Required),
        field<&T::neural_engine>("neural_engine"),
    };
};

template <>
struct Schema<types::CapabilityInfo> {
    using T = types::CapabilityInfo;
    static constexpr std::string_view name = "CapabilityInfo";
    static constexpr std::array fields{
        field<&T::system_ram_total>("system_ram_total", Rule::Required),
        field<&T::system_ram_available>("system_ram_available", Rule::Required),
        field<&T::system_memory_pressure_percent>("system_memory_pressure_percent", Rule::Required),
        field<&T::system_memory_pressure_level>("system_memory_pressure_level", Rule::Required),
        field<&T::system_compressed_memory>("system_compressed_memory", Rule::Required),
        field<&T::system_swap_total>("system_swap_total", Rule::Required),
        field<&T::system_swap_used>("system_swap_used", Rule::Required),
        field<&T::devices>("devices", Rule::Required),
        field<&T::media>("media"),
    };
};

}  // namespace quellora::json
