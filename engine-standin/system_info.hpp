// What the stand-in says about itself and the machine.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "settings.hpp"

namespace standin {

struct MemorySample {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_used = 0;
    double pressure_percent = 0.0;
};

// Reads /proc/meminfo; zeros when it cannot be read.
MemorySample sample_memory();

// The data of "engine_info".
nlohmann::json engine_info(const Settings& settings);

// The data of "capabilities_info": the system memory, one cpu device and, when asked for, a
// pretend CUDA device.
nlohmann::json capabilities_info(const Settings& settings);

}  // namespace standin
