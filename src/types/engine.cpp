#include "types/engine.hpp"

#include <algorithm>

namespace quellora::types {

json::Value EngineInfo::to_value() const { return json::to_value(*this); }

bool EngineInfo::has_feature(std::string_view word) const {
    return std::find(features.begin(), features.end(), word) != features.end();
}

std::string EngineInfo::protocol_mismatch() const {
    // The engine's range is inclusive at both ends. With the application at 1, a range of 1–3
    // gives an empty string, while 2–3 gives "app 1, engine 2–3".
    if (minimum_protocol_version <= kProtocolVersion && protocol_version >= kProtocolVersion) return {};
    return "inference protocol mismatch: app " + std::to_string(kProtocolVersion) + ", engine " +
           std::to_string(minimum_protocol_version) + "–" + std::to_string(protocol_version);
}

CapabilityInfo CapabilityInfo::detecting() {
    CapabilityInfo info;
    // Memory figures stay 0 here, so the level must not read as a measurement.
    info.system_memory_pressure_level = "unknown";
    DeviceInfo cpu;
    cpu.id = "cpu";
    cpu.type = "cpu";
    cpu.name = "CPU \u00b7 detecting hardware";
    cpu.recommended_tile_sizes = {64, 128, 192, 256};
    info.devices.push_back(std::move(cpu));
    return info;
}

}  // namespace quellora::types
