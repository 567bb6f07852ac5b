// The benchmark: a fixed workload of real resampling and encoding, timed on the processor, with
// the stage, tile and preview messages of a run and a complete result record at the end.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "imaging.hpp"
#include "job_output.hpp"
#include "system_info.hpp"

namespace standin {
namespace {

// Runs each scene of a fixed table through the same steps: an untimed warm-up, timed iterations
// with progress messages, a preview and a summary. run_scene does the picture work, summarise
// turns the times into a median and spread, and run_benchmark sends the messages and gathers the
// final record. Times are in milliseconds and rates in output megapixels per second. Progress is
// counted in units of one iteration of one scene across the whole run. A cancelled run returns
// early without a completed message.
constexpr const char* kWorkload = "quellora-benchmark-v2.standin";
constexpr int kScale = 4;
constexpr int kWarmup = 1;

// Sizes are those of the input; the output is kScale times larger on each side.
struct Scene {
    const char* id;
    const char* purpose;
    int width;
    int height;
    int tile;     // 0: one pass over the whole picture
    bool encode;  // the output is also encoded as JPEG
};

// Order matters: the first scene supplies the input size and variation of the final record, and
// each index is passed to test_card. The outputs measure 640x480, 1024x768 and 768x576.
constexpr Scene kScenes[] = {
    {"s1-classroom", "Compute: one 4× resample of a whole picture", 160, 120, 0, false},
    {"s2-gallery", "Tiled processing: 4× resample in 64 px tiles", 256, 192, 64, false},
    {"s3-gallery-encode", "Image export: 4× resample and JPEG encode", 192, 144, 0, true},
};

// All in milliseconds except cv_percent, which stays empty below three samples.
struct Timing {
    double median = 0, p05 = 0, p95 = 0;
    std::optional<double> cv_percent;
};

// Interpolates between the two nearest ranks of a sorted copy. For 10, 20, 40 and p = 0.95 the
// rank is 1.9, giving 20 + 20 * 0.9 = 38. The list must not be empty, because size() - 1 would
// wrap around.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    double rank = p * static_cast<double>(values.size() - 1);
    auto low = static_cast<std::size_t>(std::floor(rank));
    auto high = static_cast<std::size_t>(std::ceil(rank));
    return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

// The variation is the sample standard deviation (divisor n - 1) as a percentage of the mean: 10,
// 20, 30 has mean 20 and deviation 10, so 50 %.
Timing summarise(const std::vector<double>& ms) {
    Timing t{percentile(ms, 0.5), percentile(ms, 0.05), percentile(ms, 0.95), std::nullopt};
    if (ms.size() >= 3) {
        double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
        double sq = 0;
        for (double v : ms) sq += (v - mean) * (v - mean);
        double sd = std::sqrt(sq / static_cast<double>(ms.size() - 1));
        t.cv_percent = mean > 0 ? 100.0 * sd / mean : 0.0;
    }
    return t;
}

// A missing value becomes an explicit JSON null, so the key is still present.
nlohmann::json optional_number(const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// One run of a scene; returns the output picture and the encode time.
imaging::Pixbuf run_scene(const Scene& scene, const GdkPixbuf* input, double& encode_ms) {
    int ow = scene.width * kScale;
    int oh = scene.height * kScale;
    imaging::Pixbuf output = imaging::blank(ow, oh, false);
    // Without tiles the step is the longer side, so both loops run exactly once. The 256x192 scene
    // in 64 px tiles takes 4 x 3 = 12 passes.
    int step = scene.tile > 0 ? scene.tile : std::max(scene.width, scene.height);
    for (int y = 0; y < scene.height; y += step) {
        for (int x = 0; x < scene.width; x += step) {
            // Position and size are given in output pixels, hence the scaling. The min() trims
            // tiles that would reach past the right or bottom edge.
            imaging::resample_region(input, output.get(), x * kScale, y * kScale,
                                     std::min(step, scene.width - x) * kScale,
                                     std::min(step, scene.height - y) * kScale, kScale);
        }
    }
    // Reset on each call, so a scene without encoding never reports an earlier scene's time.
    encode_ms = 0;
    if (scene.encode) {
        Stopwatch encode;
        // The encoded text is discarded; only the time it took is wanted.
        imaging::jpeg_base64(output.get(), 0, 90);
        encode_ms = encode.seconds() * 1000.0;
    }
    return output;
}

}  // namespace

// Sends either benchmark_failed, or benchmark_started followed by the scenes and then
// benchmark_completed, unless the job ends in between.
void run_benchmark(const nlohmann::json& data, WorkEnv& env) {
    Stopwatch clock;
    std::string device = text(data, "device", "cpu");
    if (device != "cpu") {
        env.send(
            "benchmark_failed",
            {{"error_message", "The stand-in engine can only measure the cpu device, not " + device + "."}});
        return;
    }
    // At least one iteration is needed: percentile can't take an empty list and percent() divides
    // by the total.
    const int iterations = std::max(1, env.settings.benchmark_iterations);
    const int scene_count = static_cast<int>(std::size(kScenes));
    env.send("benchmark_started", {{"workload_version", kWorkload},
                                   {"warmup_count", kWarmup},
                                   {"measured_frame_count", scene_count},
                                   {"device", device}});
    auto device_name = capabilities_info(env.settings)["devices"][0]["name"].get<std::string>();
    const int total_units = scene_count * iterations;
    int done_units = 0;
    nlohmann::json scenes = nlohmann::json::array();
    std::vector<double> scene_rates;
    std::vector<double> all_ms;
    double first_scene_cv = 0;
    std::optional<double> overall_cv;

    for (int s = 0; s < scene_count; ++s) {
        const Scene& scene = kScenes[s];
        std::string stage = device + ":" + scene.id;
        // Captures by reference, so each call sees the current done_units: 7 of 15 units gives
        // 46.7.
        auto percent = [&] { return 100.0 * done_units / total_units; };
        // The units here count within this scene, while the percentage covers the whole benchmark.
        env.send("benchmark_stage_started", {{"stage", stage},
                                             {"completed_units", 0},
                                             {"total_units", iterations},
                                             {"percentage", percent()}});
        imaging::Pixbuf input = imaging::test_card(scene.width, scene.height, s);
        double encode_ms = 0;
        // Runs the same work as a measured iteration, but its time is not recorded.
        for (int w = 0; w < kWarmup; ++w) run_scene(scene, input.get(), encode_ms);

        std::vector<double> ms;
        std::vector<double> encodes;
        // Declared outside the loop because the last iteration's picture is needed for the sizes
        // and the preview.
        imaging::Pixbuf output;
        for (int i = 1; i <= iterations; ++i) {
            // Covers allocating the output, resampling and any encoding, so a scene's median
            // includes its encode time.
            Stopwatch once;
            output = run_scene(scene, input.get(), encode_ms);
            ms.push_back(once.seconds() * 1000.0);
            encodes.push_back(encode_ms);
            ++done_units;
            // The pause comes after the time was taken and so stays out of ms, though it does
            // count towards the total elapsed time.
            if (job_ends(env.control.pause(env.settings.tile_delay_ms), env, "benchmark_cancelled")) return;
            int ow = gdk_pixbuf_get_width(output.get());
            int oh = gdk_pixbuf_get_height(output.get());
            env.send("benchmark_stage_progress", {{"stage", stage},
                                                  {"completed_units", i},
                                                  {"total_units", iterations},
                                                  {"percentage", percent()}});
            // One message per iteration describes the whole output as a single tile, so the tile
            // counts are iterations and not the 64 px passes of run_scene.
            env.send("benchmark_tile", {{"device", device},
                                        {"scene_id", scene.id},
                                        {"phase", "completed"},
                                        {"output_x", 0},
                                        {"output_y", 0},
                                        {"output_width", ow},
                                        {"output_height", oh},
                                        {"image_width", ow},
                                        {"image_height", oh},
                                        {"active_tile_size", scene.tile},
                                        {"completed_tiles", i},
                                        {"total_tiles", iterations}});
            env.send("benchmark_progress", {{"percentage", percent()},
                                            {"stage", stage},
                                            {"completed_frames", done_units},
                                            {"total_frames", total_units}});
        }
        int ow = gdk_pixbuf_get_width(output.get());
        int oh = gdk_pixbuf_get_height(output.get());
        // The same object goes out as the preview message and is stored in the scene's result
        // entry.
        nlohmann::json render = {
            {"device", device},
            {"scene_id", scene.id},
            {"input_data_url", "data:image/jpeg;base64," + imaging::jpeg_base64(input.get(), 320)},
            {"output_data_url", "data:image/jpeg;base64," + imaging::jpeg_base64(output.get(), 320)},
            {"output_width", ow},
            {"output_height", oh}};
        env.send("benchmark_preview", {{"render", render}});
        Timing t = summarise(ms);
        // Output megapixels over median seconds: 640x480 is 0.3072 MP, so a 100 ms median gives
        // 3.07. A zero median yields 0 instead of a division by zero.
        double rate = t.median > 0 ? (static_cast<double>(ow) * oh / 1e6) / (t.median / 1000.0) : 0.0;
        scene_rates.push_back(rate);
        all_ms.insert(all_ms.end(), ms.begin(), ms.end());
        if (s == 0 && t.cv_percent) first_scene_cv = *t.cv_percent;
        nlohmann::json entry = {{"scene_id", scene.id},
                                {"purpose", scene.purpose},
                                {"input_width", scene.width},
                                {"input_height", scene.height},
                                {"output_width", ow},
                                {"output_height", oh},
                                {"iterations", iterations},
                                {"median_ms", t.median},
                                {"p05_ms", t.p05},
                                {"p95_ms", t.p95},
                                {"cv_percent", optional_number(t.cv_percent)},
                                {"megapixels_per_second", rate},
                                {"preview", render}};
        // Present only for scenes that encode, so the zeros collected for the others never reach
        // the record.
        if (scene.encode) entry["encode_ms"] = summarise(encodes).median;
        scenes.push_back(entry);
        env.send("benchmark_stage_completed", {{"stage", stage},
                                               {"completed_units", iterations},
                                               {"total_units", iterations},
                                               {"percentage", percent()}});
    }

    Timing overall = summarise(all_ms);
    // The overall variation is the first scene's. The pooled times mix different picture sizes,
    // whose spread would say little about steadiness. Below three iterations it stays empty and
    // not 0.
    if (iterations >= 3) overall_cv = first_scene_cv;
    // Without a variation figure the run is reported as not stable; exactly 10 % doesn't count as
    // stable either.
    bool stable = overall_cv && *overall_cv < 10.0;
    // A plain mean of the scene rates, so each scene weighs the same whatever its picture size.
    double score = std::accumulate(scene_rates.begin(), scene_rates.end(), 0.0) / scene_rates.size();
    double elapsed = clock.seconds();
    const Scene& first = kScenes[0];
    // Uses the median over the iterations of all scenes: 40 ms gives 25 frames per second.
    double fps = overall.median > 0 ? 1000.0 / overall.median : 0.0;
    nlohmann::json device_result = {{"completed_at_unix", 0},
                                    {"device", device},
                                    {"device_type", "cpu"},
                                    {"device_name", device_name},
                                    {"thermal_state", "unknown"},
                                    {"warmup_iterations", kWarmup},
                                    {"peak_memory_bytes", nullptr},
                                    {"peak_device_memory_bytes", nullptr},
                                    {"stable", stable},
                                    {"cv_percent", optional_number(overall_cv)},
                                    {"score", score},
                                    {"scenes", scenes}};
    // The input size is the first scene's, although the median and 95th percentile pool all
    // scenes. One score fills several keys, as cpu is the only device measured.
    nlohmann::json result = {{"workload_version", kWorkload},
                             {"backend", "gdk-pixbuf (stand-in engine)"},
                             {"device", device},
                             {"model_id", text(data, "model_id", "span_photo_x4")},
                             {"model_name", text(data, "model_name", "SPAN Quick")},
                             {"scale", kScale},
                             {"input_width", first.width},
                             {"input_height", first.height},
                             {"warmup_count", kWarmup},
                             {"measured_frame_count", scene_count},
                             {"median_inference_ms", overall.median},
                             {"p95_inference_ms", overall.p95},
                             {"end_to_end_fps", fps},
                             {"processed_megapixels_per_second", score},
                             {"total_elapsed_seconds", elapsed},
                             {"peak_memory_bytes", nullptr},
                             {"score", score},
                             {"device_results", {device_result}},
                             {"device_history", nlohmann::json::array()},
                             {"cpu_score", score},
                             {"stable", stable},
                             {"cv_percent", optional_number(overall_cv)},
                             {"result_elapsed_seconds", elapsed},
                             {"thermal_state", "unknown"}};
    env.send("benchmark_completed", {{"result", result}});
}

}  // namespace standin
