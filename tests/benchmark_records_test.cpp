/*
 * Reads benchmark records from JSON, writes them back and merges one run's device scores into the
 * kept history. The reading tests assemble their texts from shared fragments, which each test
 * completes, and compare either the values or the reader's error. The merge tests build records in
 * code instead and reduce the resulting history to pairs of device and time. Since the fragments
 * are shared, moving a key into or out of one changes which texts are valid in several tests.
 */
#include <gtest/gtest.h>

#include "support/read_error.hpp"
#include "types/benchmark.hpp"

using namespace quellora;
using types::BenchmarkDeviceResult;
using types::BenchmarkResult;
using types::BenchmarkSceneResult;
using types::StartBenchmarkInput;
using test_support::read_error;

namespace {

// Has no braces and stops before `peak_memory_bytes` and `score`, so that a test can leave those
// out or set them. Whatever is appended has to start with a comma.
const std::string kRequired =
    R"("workload_version":"quellora-benchmark-v2","backend":"torch","device":"cpu","model_id":"span_photo_x4",)"
    R"("model_name":"SPAN","scale":4,"input_width":64,"input_height":48,"warmup_count":1,"measured_frame_count":3,)"
    R"("median_inference_ms":1.5,"p95_inference_ms":2,"end_to_end_fps":10,"processed_megapixels_per_second":0.25,)"
    R"("total_elapsed_seconds":3)";

// Leaves out `encode_ms` and `preview`, so reading it also exercises their absence.
const std::string kScene =
    R"({"scene_id":"s","purpose":"p","input_width":1,"input_height":2,"output_width":4,"output_height":8,)"
    R"("iterations":3,"median_ms":1,"p05_ms":0.5,"p95_ms":2,"cv_percent":null,"megapixels_per_second":7})";

// `extra` follows the closed scenes array inside the device object, so it must be empty or start
// with a comma.
std::string device_entry(const std::string& device, const std::string& extra = "") {
    return R"({"device":")" + device +
           R"(","device_type":"cpu","device_name":"CPU","thermal_state":"nominal","warmup_iterations":1,)"
           R"("stable":true,"scenes":[)" + kScene + "]" + extra + "}";
}

// A time of 0 stands for a result not yet stamped; `retain_device_scores` puts in the time it is
// given.
BenchmarkDeviceResult device(std::string id, std::uint64_t at = 0, double score = 0.0) {
    BenchmarkDeviceResult d;
    d.device = std::move(id);
    d.completed_at_unix = at;
    d.score = score;
    return d;
}

// Leaves `device_history` empty; cases that need an earlier history fill it in afterwards.
BenchmarkResult run(std::string workload, std::vector<BenchmarkDeviceResult> devices) {
    BenchmarkResult r;
    r.workload_version = std::move(workload);
    r.device_results = std::move(devices);
    return r;
}

// Keeps the stored order, so comparing the pairs checks the sorting as well as the contents.
std::vector<std::pair<std::string, std::uint64_t>> history_of(const BenchmarkResult& r) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& d : r.device_history) out.emplace_back(d.device, d.completed_at_unix);
    return out;
}

}  // namespace

TEST(BenchmarkRecords, RequiredKeysOnlyReadWithDefaultsAndWrite23Keys) {
    auto r = json::from_text<BenchmarkResult>("{" + kRequired + R"(,"peak_memory_bytes":null,"score":4})");
    EXPECT_DOUBLE_EQ(r.score, 4.0);
    EXPECT_TRUE(r.device_results.empty());
    EXPECT_FALSE(r.stable);
    EXPECT_EQ(r.thermal_state, "");
    EXPECT_FALSE(r.peak_memory_bytes);
    auto written = json::parse(json::compact(r));
    // The record has 27 fields. The four below are left out while empty, which leaves 23 keys.
    EXPECT_EQ(written.size(), 23u);
    for (const char* left_out : {"system_score", "cpu_score", "reference_label", "reference_ratio"})
        EXPECT_FALSE(written.contains(left_out)) << left_out;
    // These two are also empty but are written as null, so an absent value has two written forms
    // depending on the field.
    EXPECT_TRUE(written["peak_memory_bytes"].is_null());
    EXPECT_TRUE(written["cv_percent"].is_null());
    EXPECT_EQ(json::from_text<BenchmarkResult>(json::compact(r)), r);
}

TEST(BenchmarkRecords, FullResultRoundTripsInBothForms) {
    auto r = json::from_text<BenchmarkResult>(
        "{" + kRequired + R"(,"peak_memory_bytes":12,"score":4.5,"device_results":[)" +
        device_entry("cuda:0", R"(,"score":9,"peak_memory_bytes":null,"cv_percent":1.25)") +
        R"(],"system_score":3,"cpu_score":1,"stable":true,"cv_percent":0.5,"result_elapsed_seconds":2,)"
        R"("thermal_state":"hot","reference_label":"ref","reference_ratio":1.5,"unknown":[{}]})");
    // The preview is free-form JSON and has to come back unchanged, nested array included.
    r.device_results[0].scenes[0].preview = json::parse(R"({"jpeg":"AAAA","w":[1,2]})");
    r.device_results[0].scenes[0].encode_ms = 2.0;
    const std::string indented = json::indented(r);
    // Searching backwards from position 0 can match only there, so this tests how the text starts.
    EXPECT_EQ(indented.rfind("{\n  \"workload_version\": \"quellora-benchmark-v2\",\n", 0), 0u);
    EXPECT_NE(indented.find("\"device_history\": [],"), std::string::npos);
    EXPECT_NE(indented.back(), '\n');
    EXPECT_EQ(json::from_text<BenchmarkResult>(indented), r);
    EXPECT_EQ(json::from_text<BenchmarkResult>(json::compact(r)), r);
    // A whole number in a floating point field keeps its fraction, `2.0` and not `2`; the reader
    // refuses `4.0` for an integer field in turn.
    EXPECT_NE(json::compact(r).find(R"("encode_ms":2.0,"preview":{"jpeg":"AAAA","w":[1,2]}})"), std::string::npos);
}

TEST(BenchmarkRecords, ReaderRefusals) {
    // Left without its closing brace so that each case can add one more key, a repeated `scale`
    // for instance, and close the object itself.
    const std::string base = "{" + kRequired + R"(,"peak_memory_bytes":null,"score":4)";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{}", "missing field `workload_version`"},
        {"[]", "invalid length 0, expected struct BenchmarkResult with 27 elements"},
        {"3", "invalid type: integer `3`, expected struct BenchmarkResult"},
        {"{" + kRequired + "}", "missing field `score`"},
        {"{" + kRequired.substr(0, kRequired.find(R"("scale":4)")) + R"("scale":4.0})", "invalid type: floating point `4.0`, expected u32"},
        {base + R"(,"scale":4})", "duplicate field `scale`"},
        {base + R"(,"device_results":null})", "invalid type: null, expected a sequence"},
        {base + R"(,"device_results":[)" + device_entry("cpu") + R"(]} x)", "trailing characters"},
        {base + R"(,"device_results":[7]})", "invalid type: integer `7`, expected struct BenchmarkDeviceResult"},
        {base + R"(,"device_results":[{"device":"d","device_type":"t","device_name":"n","warmup_iterations":1,"stable":true,"scenes":[]}]})",
         "missing field `thermal_state`"},
        {base + R"(,"device_results":[{"device":"d","device_type":"t","device_name":"n","thermal_state":"","warmup_iterations":1,"scenes":[]}]})",
         "missing field `stable`"},
        {base + R"(,"device_results":[)" + device_entry("cpu").replace(device_entry("cpu").find(kScene), kScene.size(), "\"x\"") + "]}",
         "invalid type: string \"x\", expected struct BenchmarkSceneResult"},
    };
    for (const auto& c : cases) {
        const std::string error = read_error<BenchmarkResult>(c.text);
        EXPECT_NE(error, "") << c.text;
        // Only as many characters as the expected text has are compared, so the message may go on
        // after it.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.text;
    }
}

TEST(BenchmarkRecords, ArrayFormsFollowTheirOwnDefaults) {
    // Fifteen values, matching the keys of `kRequired` in order. `peak_memory_bytes` and `score`
    // come sixteenth and seventeenth and cannot be left out of the array form, although an object
    // may omit the first of them.
    const std::string first16 = R"("w","b","cpu","m","n",4,1,1,0,1,1.0,1.0,1.0,1.0,1.0)";
    EXPECT_EQ(read_error<BenchmarkResult>("[" + first16 + "]"), "invalid length 15, expected struct BenchmarkResult with 27 elements");
    EXPECT_EQ(read_error<BenchmarkResult>("[" + first16 + ",null]"), "invalid length 16, expected struct BenchmarkResult with 27 elements");
    auto r = json::from_text<BenchmarkResult>("[" + first16 + ",7,2]");
    EXPECT_EQ(r.peak_memory_bytes, 7u);
    EXPECT_DOUBLE_EQ(r.score, 2.0);
    // 17 values and 11 more make 28, one past the last field. Surplus elements are an error here,
    // whereas unknown keys in an object are skipped.
    EXPECT_EQ(read_error<BenchmarkResult>("[" + first16 + ",7,2,[],[],1,1,true,null,0,\"\",null,null,1]"),
              "invalid length 28, expected fewer elements in array");

    // Eleven values are one short: the twelfth is required, and the fields after it, such as the
    // preview, take their defaults.
    const std::string scene11 = R"(["s","p",1,1,1,1,1,1.0,1.0,1.0,null])";
    // Hides the helper of the same name within this test. The scenes are the twelfth value, so the
    // shorter arrays below fail for want of them.
    auto device = [&](const std::string& scene) {
        return json::from_text<BenchmarkDeviceResult>(R"([0,"d","t","n","",1,null,null,true,null,0.0,[)" + scene + "]]");
    };
    EXPECT_THROW(device(scene11), json::Error);
    auto d = device(R"(["s","p",1,1,1,1,1,1.0,1.0,1.0,null,3])");
    EXPECT_FALSE(d.scenes[0].preview);
    EXPECT_THROW(json::from_text<BenchmarkDeviceResult>(R"([0,"d","t","n","",1,null,null,true,null,0.0])"), json::Error);
    EXPECT_THROW(json::from_text<BenchmarkDeviceResult>(R"([0,"d","t","n","",1,null,null,true])"), json::Error);
}

TEST(BenchmarkRecords, DeviceAndSceneDefaults) {
    auto d = json::from_text<BenchmarkDeviceResult>(device_entry("cpu"));
    EXPECT_DOUBLE_EQ(d.score, 0.0);
    EXPECT_EQ(d.completed_at_unix, 0u);
    EXPECT_FALSE(d.scenes[0].preview);
    // An empty preview is left out of the written scene, not written as null.
    EXPECT_EQ(json::compact(d.scenes[0]).find("preview"), std::string::npos);
    auto with_null_preview = kScene;
    // Position 1 is just behind the opening brace. A null preview reads the same as a missing one.
    with_null_preview.insert(1, R"("preview":null,)");
    EXPECT_FALSE(json::from_text<BenchmarkSceneResult>(with_null_preview).preview);
}

TEST(BenchmarkRecords, StartBenchmarkInput) {
    EXPECT_EQ(json::from_text<StartBenchmarkInput>(R"({"device":"cuda:1","x":2})").device, "cuda:1");
    EXPECT_EQ(json::from_text<StartBenchmarkInput>(R"(["mps"])").device, "mps");
    EXPECT_THROW(json::from_text<StartBenchmarkInput>("{}"), json::Error);
    try {
        json::from_text<StartBenchmarkInput>("[]");
        // Without this the test would pass if the empty array were accepted.
        FAIL();
    } catch (const json::Error& e) {
        // The whole message is compared, which also fixes the singular "element".
        EXPECT_STREQ(e.what(), "invalid length 0, expected struct StartBenchmarkInput with 1 element");
    }
}

TEST(BenchmarkRetainDeviceScores, HistoryMergeTable) {
    using History = std::vector<std::pair<std::string, std::uint64_t>>;
    // `previous` is the stored result, or nothing before the first run; `next` is the new run,
    // merged at time 50. With cpu at 10 and mps at 11 stored, a new cpu run gives cpu 50 and mps
    // 11. Stored entries count only under the same workload version, and a stored result without
    // history contributes its device results instead. Devices are ordered by bytes, so "CPU"
    // precedes "cpu" and "cuda:10" precedes "cuda:2".
    struct Case {
        const char* name;
        std::optional<BenchmarkResult> previous;
        BenchmarkResult next;
        History expected;
    } cases[] = {
        {"first run sorts its devices", std::nullopt, run("v2", {device("mps"), device("cpu")}), {{"cpu", 50}, {"mps", 50}}},
        {"second device keeps the first",
         [] { auto p = run("v2", {device("cpu", 10)}); p.device_history = {device("cpu", 10)}; return p; }(),
         run("v2", {device("cuda:0")}), {{"cpu", 10}, {"cuda:0", 50}}},
        {"same device replaced",
         [] { auto p = run("v2", {}); p.device_history = {device("cpu", 10), device("mps", 11)}; return p; }(),
         run("v2", {device("cpu")}), {{"cpu", 50}, {"mps", 11}}},
        {"other workload starts anew",
         [] { auto p = run("v1", {}); p.device_history = {device("mps", 11)}; return p; }(),
         run("v2", {device("cpu")}), {{"cpu", 50}}},
        {"older file without history", run("v2", {device("mps", 9)}), run("v2", {device("cpu")}), {{"cpu", 50}, {"mps", 9}}},
        {"arrived history is discarded", std::nullopt,
         [] { auto r = run("v2", {device("cpu")}); r.device_history = {device("zzz", 1)}; return r; }(), {{"cpu", 50}}},
        {"byte order", std::nullopt,
         run("v2", {device("cuda:2"), device("cuda:10"), device("cpu"), device("CPU"), device("cpux")}),
         {{"CPU", 50}, {"cpu", 50}, {"cpux", 50}, {"cuda:10", 50}, {"cuda:2", 50}}},
    };
    for (auto& c : cases) {
        // Changes `next` in place, which is why the loop takes its cases by non-const reference.
        c.next.retain_device_scores(c.previous, 50);
        EXPECT_EQ(history_of(c.next), c.expected) << c.name;
        // The run's own results get the time too, not just their copies in the history.
        for (const auto& d : c.next.device_results) EXPECT_EQ(d.completed_at_unix, 50u) << c.name;
    }
}

TEST(BenchmarkRetainDeviceScores, DuplicateDeviceKeepsLaterEntryInHistoryOnly) {
    auto r = run("v2", {device("cpu", 0, 1.0), device("cpu", 0, 2.0)});
    r.retain_device_scores(std::nullopt, 0);
    // The run's results keep both entries, while the history holds one per device and the later
    // entry, with score 2.0, wins.
    ASSERT_EQ(r.device_results.size(), 2u);
    ASSERT_EQ(r.device_history.size(), 1u);
    EXPECT_DOUBLE_EQ(r.device_history[0].score, 2.0);
    EXPECT_EQ(r.device_history[0].completed_at_unix, 0u);
}
