#pragma once
// The usual console table, remembering each run's adjusted real time by name so that a program
// can print its ratios and goals afterwards.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quellora::bench {

class TimingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace quellora::bench
