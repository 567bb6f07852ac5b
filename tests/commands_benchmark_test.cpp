// start_benchmark against a fake engine input: the refusals in their order (each leaving the state
// untouched), the one request and the running status, a request that cannot be sent; and
// export_benchmark: the destination rules, a destination that appears at the last moment, and file
// systems without hard links.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/error.hpp"
#include "commands/benchmark.hpp"
#include "commands/model_selection.hpp"
#include "json/record.hpp"
#include "support/command_state.hpp"
#include "support/file_text.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using test_support::failure_text;
using test_support::invoke;
using test_support::read_file;

// Inherits the engine host as well, so its state, handle and dir are used here as plain members.
class StartBenchmark : public ::testing::Test, public test_support::EngineHostFixture {
protected:
    // Sets up a state in which a start is accepted: engine attached, model installed, two devices
    // known. Each refusal then takes away what it needs.
    void SetUp() override {
        attach_fake_engine();
        set_benchmark_model(true, "/models/span.safetensors");
        types::DeviceInfo cpu, gpu;
        cpu.id = "cpu";
        gpu.id = "cuda:0";
        state::lock(state->capabilities)->devices = {cpu, gpu};
    }

    // Changes the entry with the benchmark id and leaves the others alone. The path is moved into
    // it, which relies on one model carrying that id. Pass no path to imitate a model without a
    // known location.
    void set_benchmark_model(bool installed, std::optional<std::string> path) {
        auto catalog = state::lock(state->catalog);
        for (auto& model : catalog->models) {
            if (model.model_id != commands::kBenchmarkModelId) continue;
            model.installed = installed;
            model.installed_path = std::move(path);
        }
    }

    // The device is pasted into the JSON text as it is, so it must not contain quotes or
    // backslashes.
    commands::Answer start(const std::string& device) {
        return invoke(state, handle, "start_benchmark", fmt::format(R"({{"input":{{"device":"{}"}}}})", device));
    }
    // The copied catalog lives until the end of the statement, so the name is copied out before
    // the catalog goes away.
    std::string model_name() { return commands::find_model(state->catalog.copy(), commands::kBenchmarkModelId)->name; }
};

// Some cases break two conditions at once to pin down which is reported first: a queued job wins
// over an engine that is not ready, that wins over a missing model, and a missing model wins over
// the unknown device "nope".
TEST_F(StartBenchmark, RefusalsInOrderChangeNothing) {
    struct Case {
        std::string name;
        std::function<void(AppState&)> arrange;
        std::string device;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"installing", [](AppState& s) { s.updates.installing.store(true); }, "cpu", "An update is being installed"},
        {"queued job and engine not ready",
         [this](AppState& s) {
             const std::string media = test_support::add_ready_media(s, dir.path() / "a.png");
             // The job refers to a media item, so that row is added first.
             state::lock(s.database)->insert_job("queued", media, "{}");
             state::lock(s.runtime)->worker = "starting";
         },
         "cpu", "the processing queue is already active; cancel it before starting another batch"},
        {"engine not ready and model missing",
         [](AppState& s) {
             state::lock(s.runtime)->worker = "negotiating";
             state::lock(s.catalog)->models.clear();
         },
         "cpu", "wait for the inference worker to become ready"},
        {"model missing", [](AppState& s) { state::lock(s.catalog)->models.clear(); }, "nope",
         "benchmark model is missing from the catalog"},
        {"model not installed",
         [this](AppState&) { set_benchmark_model(false, std::nullopt); }, "nope",
         "download and verify the Quick model before running the benchmark"},
        {"device differs in case only", [](AppState&) {}, "CPU", "the selected benchmark device is unavailable"},
        {"benchmark running", [](AppState& s) { state::lock(s.runtime)->active_job_id = "benchmark-earlier"; }, "cpu",
         "wait for the current work to finish before benchmarking"},
        // Sent beside a file read alone after an engine stop, it would be lost with the engine.
        {"file read alone after an engine stop",
         [](AppState& s) { state::lock(s.worker.trial)->isolated_probe = "/a.png"; }, "cpu",
         "wait for the current work to finish before benchmarking"},
        {"stopped engine's last lines still read",
         [](AppState& s) { s.worker.exited.store(s.worker.generation.load()); }, "cpu",
         "wait for the current work to finish before benchmarking"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before arrange(), because some cases empty the catalog or change the model in it.
        const auto catalog = state->catalog.copy();
        c.arrange(*state);
        // Taken after arrange(), which may itself change the runtime, for instance by setting an
        // active job. The comparison is about what the refused start changed.
        const types::RuntimeStatus before = state->runtime.copy();
        handle->clear();
        EXPECT_EQ(failure_text(start(c.device)), c.answer);
        const types::RuntimeStatus after = state->runtime.copy();
        EXPECT_EQ(after.active_job_id, before.active_job_id);
        EXPECT_EQ(after.status_title, before.status_title);
        // The cancellation record would name the run, so an empty id shows that none was
        // registered.
        EXPECT_TRUE(state->worker.cancellation.copy().job_id.empty());
        EXPECT_TRUE(sent().is_null());
        EXPECT_EQ(handle->count("state-changed"), 0u);
        // Undo the arrangement for the next case.
        state->updates.installing.store(false);
        state::lock(state->worker.trial)->isolated_probe.reset();
        state->worker.exited.store(0);
        // Harmless in cases that queued nothing; after the one that did, the next start would
        // otherwise be refused for the active queue.
        state::lock(state->database)->cancel_queued_jobs();
        *state::lock(state->catalog) = catalog;
        // This guard is held until the end of the loop body and released before the next case
        // copies the runtime.
        auto runtime = state::lock(state->runtime);
        runtime->worker = "ready";
        runtime->active_job_id.clear();
    }
}

TEST_F(StartBenchmark, SendsTheFixedRequestAndMarksTheRun) {
    // The model stays installed but has no path. The start is still accepted, and the request
    // below carries an empty model_path.
    set_benchmark_model(true, std::nullopt);
    ASSERT_TRUE(start("cuda:0").ok);

    const types::RuntimeStatus runtime = state->runtime.copy();
    ASSERT_TRUE(runtime.active_job_id.starts_with("benchmark-"));
    // The prefix has 10 characters and the generated part 36, so the id has 46.
    EXPECT_EQ(runtime.active_job_id.size(), std::string("benchmark-").size() + 36);
    EXPECT_EQ(runtime.status_title, "Benchmark preparing");
    EXPECT_EQ(runtime.status_detail, "Loading the fixed Quellora benchmark workload.");
    EXPECT_EQ(runtime.progress, 0);
    // The cancellation record must hold the same id as the runtime, so that a cancel request
    // refers to this run.
    EXPECT_EQ(state->worker.cancellation.copy().job_id, runtime.active_job_id);
    EXPECT_EQ(handle->count("state-changed"), 1u);
    // A benchmark leaves no row in the job table; it exists in the runtime status and the
    // cancellation record.
    EXPECT_TRUE(state::lock(state->database)->list_jobs().empty());

    // The whole message is compared as text, so an extra, missing or renamed field fails. The keys
    // appear in alphabetical order.
    EXPECT_EQ(json::to_compact(sent()),
              fmt::format(R"({{"data":{{"device":"cuda:0","job_id":"{}","model_id":"span_photo_x4","model_name":"{}",)"
                          R"("model_path":"","workload":"v2"}},"type":"benchmark_request"}})",
                          runtime.active_job_id, model_name()));

    // A second start while the first runs is refused and leaves the first run's record alone.
    EXPECT_EQ(failure_text(start("cpu")), "wait for the current work to finish before benchmarking");
    EXPECT_EQ(state->worker.cancellation.copy().job_id, runtime.active_job_id);
    EXPECT_EQ(state->runtime.copy().active_job_id, runtime.active_job_id);
    // The first request was already taken by the earlier sent(), so null means that no second one
    // followed.
    EXPECT_TRUE(sent().is_null());
}

// Sending can fail in two ways, with a closed connection or with no sender at all. Both must leave
// no active run behind.
TEST_F(StartBenchmark, UnsentRequestLeavesNothingActive) {
    {
        // The inner block releases the runtime guard before start() needs the same lock.
        auto runtime = state::lock(state->runtime);
        runtime->status_title = "Ready";
        runtime->status_detail = "The isolated inference engine is ready.";
    }
    close_fake_engine();
    EXPECT_EQ(failure_text(start("cpu")), "the inference engine connection closed");

    const types::RuntimeStatus runtime = state->runtime.copy();
    EXPECT_EQ(runtime.active_job_id, "");
    // The title and detail set at the top must be back, not the "Benchmark preparing" text of a
    // run that never began.
    EXPECT_EQ(runtime.status_title, "Ready");
    EXPECT_EQ(runtime.status_detail, "The isolated inference engine is ready.");
    EXPECT_TRUE(state->worker.cancellation.copy().job_id.empty());
    EXPECT_EQ(handle->count("state-changed"), 1u);
    // Nothing blocks the settings afterwards.
    EXPECT_TRUE(invoke(state, handle, "save_settings", R"({"settings":{}})").ok);

    // With the sender removed there is no connection to fail, so the message differs from the one
    // above.
    state::lock(state->worker.sender)->reset();
    EXPECT_EQ(failure_text(start("cpu")), "the inference engine is not ready");
    EXPECT_EQ(state->runtime.copy().active_job_id, "");
}

// ---- export ----

types::BenchmarkResult sample_result() {
    // Returns equal values on each call, so the tests can compare the exported file with a fresh
    // result instead of keeping the first one.
    types::BenchmarkResult r;
    r.workload_version = "quellora-benchmark-v2.1";
    r.device = "cpu";
    r.score = 12.5;
    types::BenchmarkDeviceResult d;
    d.device = "cpu";
    d.score = 12.5;
    r.device_results = {d};
    return r;
}

// Needs no engine: exporting works from the latest result in the state, which SetUp fills in.
class ExportBenchmark : public ::testing::Test, public test_support::EngineHostFixture {
protected:
    fs::path out() const { return dir.path() / "out"; }
    void SetUp() override {
        fs::create_directories(out());
        *state::lock(state->latest_benchmark) = sample_result();
    }
    // The JSON is built from a value rather than pasted together, so special characters in the
    // path are escaped.
    commands::Answer export_to(const fs::path& destination) {
        return invoke(state, handle, "export_benchmark",
                      json::to_compact(json::Value{{"destination", destination.string()}}));
    }
    // Names in the output folder, so that a left-over temporary file shows.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(out())) names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted to allow a comparison with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ExportBenchmark, WritesPrettyJsonAndKeepsWhatExists) {
    test_support::write_file(out() / "taken.json", "mine");
    fs::create_directories(out() / "folder.json");
    // 250 letters and ".json" make 255 characters. A temporary name formed by adding to such a
    // name would not fit, so the export must choose its temporary name another way.
    const std::string longest = std::string(250, 'l') + ".json";  // the file system's longest name
    const struct {
        fs::path destination;
        std::string answer;
    } cases[] = {
        {out() / "taken.json", "the chosen benchmark file already exists; choose a new name"},
        {out() / "folder.json", "the chosen benchmark file already exists; choose a new name"},
        {out() / "missing" / "b.json", "benchmark destination folder does not exist"},
        {out() / "..", "choose a benchmark JSON filename"},
        {fs::path("relative.json"), "benchmark destination folder does not exist"},
        {out() / "result", ""},
        {out() / longest, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination.string());
        EXPECT_EQ(failure_text(export_to(c.destination)), c.answer);
    }
    const std::string text = read_file(out() / "result");
    EXPECT_EQ(text, json::indented(sample_result()));
    // The exported text ends with the closing brace, without a final newline.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(json::from_text<types::BenchmarkResult>(text), sample_result());
    EXPECT_EQ(read_file(out() / "taken.json"), "mine");
    EXPECT_EQ(read_file(out() / longest), text);
    // Covers the whole folder: both accepted files, the two earlier entries, no temporary file,
    // and no "missing" folder created by the refused export.
    EXPECT_EQ(listing(), (std::vector<std::string>{"folder.json", longest, "result", "taken.json"}));

    *state::lock(state->latest_benchmark) = std::nullopt;
    EXPECT_EQ(failure_text(export_to(out() / "new.json")), "run a benchmark before exporting it");
}

// Replaces the two system calls that put the finished file in place, so races and file systems
// without links can be played through on any disk.
TEST_F(ExportBenchmark, PlacingTheFileNeverReplacesAndLeavesNoTemporary) {
    const fs::path destination = out() / "b.json";
    auto fail_with = [](int error) {
        return [error](const char*, const char*) {
            errno = error;
            return -1;
        };
    };
    const auto system = commands::ExportFileOps::system();
    struct Case {
        std::string name;
        commands::ExportFileOps ops;
        std::string answer;
    };
    // EPERM and EOPNOTSUPP from the link lead on to the rename, and EINVAL from the rename leads
    // on to an exclusive create. EIO is different: it is reported at once, although the rename
    // given in that case would work.
    const std::vector<Case> cases = {
        {"someone else creates the destination just before the link",
         {[&](const char* from, const char* to) {
              // Writes the rival file inside the call itself, the latest possible moment, so no
              // earlier existence check can have seen it. The real link then fails because the
              // name is taken.
              test_support::write_file(to, "theirs");
              return ::link(from, to);
          },
          system.rename_noreplace},
         "the chosen benchmark file already exists; choose a new name"},
        {"no hard links: rename that refuses to replace", {fail_with(EPERM), system.rename_noreplace}, ""},
        {"no links, no such rename: exclusive create", {fail_with(EOPNOTSUPP), fail_with(EINVAL)}, ""},
        {"no links, and the destination appears before the rename",
         {fail_with(EPERM),
          [&](const char* from, const char* to) {
              test_support::write_file(to, "theirs");
              return system.rename_noreplace(from, to);
          }},
         "the chosen benchmark file already exists; choose a new name"},
        {"a link failing for another reason", {fail_with(EIO), system.rename_noreplace}, "I/O error: " + std::error_code(EIO, std::generic_category()).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left; fs::remove on a missing file is no error.
        fs::remove(destination);
        std::string answer;
        try {
            commands::export_benchmark_result(sample_result(), destination, c.ops);
        } catch (const AppError& e) {
            answer = e.display();
        }
        EXPECT_EQ(answer, c.answer);
        if (c.answer.empty()) {
            EXPECT_EQ(read_file(destination), json::indented(sample_result()));
            EXPECT_EQ(listing(), std::vector<std::string>{"b.json"});
        } else if (fs::exists(destination)) {
            // After a refusal, a file at the destination can only be the rival's, and its content
            // must be untouched.
            EXPECT_EQ(read_file(destination), "theirs");
        }
        const auto names = listing();
        EXPECT_LE(names.size(), 1u) << "temporary file left: " << (names.empty() ? "" : names.back());
    }
}

}  // namespace
}  // namespace quellora
