#include "types/engine.hpp"

#include <algorithm>

namespace quellora::types {

json::Value EngineInfo::to_value() const { return json::to_value(*this); }

bool EngineInfo::has_feature(std::string_view word) const {
    return std::find(features.begin(), features.end(), word) != features.end();
}

CapabilityInfo CapabilityInfo::detecting() {
    CapabilityInfo info;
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
