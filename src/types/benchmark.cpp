#include "types/benchmark.hpp"

#include <algorithm>

namespace quellora::types {

void BenchmarkResult::retain_device_scores(const std::optional<BenchmarkResult>& previous,
                                           std::uint64_t accepted_at_unix) {
    std::vector<BenchmarkDeviceResult> history;
    // Older files carry no history yet; their own device results stand in for it.
    if (previous && previous->workload_version == workload_version) {
        history = previous->device_history.empty() ? previous->device_results : previous->device_history;
    }
    for (BenchmarkDeviceResult& entry : device_results) {
        entry.completed_at_unix = accepted_at_unix;
        std::erase_if(history, [&](const BenchmarkDeviceResult& old) { return old.device == entry.device; });
        history.push_back(entry);
    }
    // std::string compares as unsigned bytes, so this is byte order with prefixes first.
    std::stable_sort(history.begin(), history.end(),
                     [](const BenchmarkDeviceResult& a, const BenchmarkDeviceResult& b) { return a.device < b.device; });
    device_history = std::move(history);
}

}  // namespace quellora::types
