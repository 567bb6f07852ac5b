#pragma once
// The usual console table, remembering each run's adjusted real time and counters by name so that
// a program can print its ratios and goals afterwards.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quellora::bench {

class TimingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // A run that ended with an error (a missing reference program) has no time to compare.
            if (run.error_occurred) continue;
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
            counters[run.benchmark_name()] = run.counters;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The time of `name` over the time of `base`; nothing when a filter left either out.
    std::optional<double> ratio(const std::string& name, const std::string& base) const {
        auto top = times.find(name), bottom = times.find(base);
        if (top == times.end() || bottom == times.end()) return std::nullopt;
        return top->second / bottom->second;
    }

    std::map<std::string, double> times;
    std::map<std::string, benchmark::UserCounters> counters;
};

}  // namespace quellora::bench
