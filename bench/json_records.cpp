// Reading and writing 10,000 recipes through the record framework against a plain nlohmann
// parse and dump of the same text. Goal: the framework at most twice the plain cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "bench_run.hpp"
#include "json/record.hpp"
#include "types/recipe.hpp"
#include "timing_reporter.hpp"

using namespace quellora;

namespace {

// Compares a typed round trip, JSON text to recipe records and back, with the same round trip
// through nlohmann's generic tree. Both benchmarks read one shared text, which main has built
// before timing so that its cost falls in neither. main then prints the ratio of the two times.
std::string recipes_text() {
    std::vector<types::Recipe> recipes;
    for (int i = 0, n = bench::sized(10000, 10); i < n; ++i) {
        types::Recipe r;
        // The literal is too large for a 32-bit int, so the sum is done in a wider type and the
        // suffix keeps twelve digits: i = 42 gives 100000000042.
        r.id = "3f0c6a1e-9b2d-4c4f-8a7e-" + std::to_string(100000000000 + i);
        r.name = "Recipe " + std::to_string(i);
        r.task = i % 2 ? "upscale" : "video";
        r.model_id = "realesrgan_x4plus";
        r.output_scale = 4;
        r.tile_size = 512;
        r.halo = 32;
        r.precision = "fp16";
        r.output_format = "png";
        r.jpeg_quality = 95;
        r.video_container = "mp4";
        r.video_codec = "av1";
        r.video_crf = 18;
        r.face_fidelity = 70;
        // The last stage carries a number where the first two are empty, so the optional field is
        // covered both ways.
        r.stages = {{"restore", "scunet", std::nullopt}, {"upscale", "realesrgan_x4plus", std::nullopt},
                    {"face_restore", "gfpgan", 0.7}};
        r.quality = "best";
        r.content = "photo";
        r.fixes = {"noise", "faces"};
        recipes.push_back(std::move(r));
    }
    return json::compact(recipes);
}

const std::string& text() {
    static const std::string t = recipes_text();
    return t;
}

void framework(benchmark::State& state) {
    for (auto _ : state) {
        // Parsing and writing are timed together, as is freeing the records at the end of each
        // pass.
        auto recipes = json::from_text<std::vector<types::Recipe>>(text());
        std::string out = json::compact(recipes);
        benchmark::DoNotOptimize(out);
    }
}

void plain_nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text());
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(framework)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_nlohmann)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    text();  // built before timing starts
    bench::TimingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (auto ratio = reporter.ratio("framework", "plain_nlohmann")) {
        std::printf("json_records: framework / plain nlohmann = %.2fx (goal <= 2.00x)%s\n", *ratio,
                    *ratio <= 2.0 ? "" : "  ABOVE GOAL");
    }
    benchmark::Shutdown();
    // The status is 0 even when the ratio is above the goal.
    return 0;
}
