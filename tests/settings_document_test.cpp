/*
 * Exercises how settings are loaded, saved, refused and recovered, using real files in a temporary
 * profile. Loading tries the settings document first; when it is absent or unreadable, the values
 * come from the defaults plus whatever the legacy file supplies. An unreadable document blocks
 * saving until recovery moves it aside, whereas an absent one does not. Later tests run savers in
 * parallel threads and processes while a reader checks that the document still parses, and the
 * last covers the benchmark file, which a save simply replaces when it is unreadable.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/error.hpp"
#include "core/settings.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

using namespace quellora;
using types::Recipe;
using types::UiSettings;

namespace {

// A profile whose desktop folder is not configured, so the default output folder is home.
struct Profile {
    test_support::TempDir dir;
    AppPaths paths;
    Profile() {
        UserEnvironment env;
        env.home = (dir / "home").string();
        env.xdg_data_home = (dir / "data").string();
        paths = AppPaths::discover(env);
    }
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the test goes on to load it. Binary mode keeps them exactly as given.
    void write(const std::filesystem::path& path, std::string_view bytes) const {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::string read(const std::filesystem::path& path) const { return files::read(path).value_or("<missing>"); }
    std::string home() const { return (dir / "home").string(); }
};

// A plain UiSettings has an empty output folder; load fills in the home folder when no document
// supplies the settings. Tests of that path compare against this, not against UiSettings{}.
UiSettings home_defaults(const Profile& p) {
    UiSettings s;
    s.output_directory = p.home();
    return s;
}

Recipe recipe(std::string id) {
    Recipe r;
    r.id = std::move(id);
    r.name = "Sharp";
    r.task = "upscale";
    r.model_id = "m";
    r.output_scale = 4;
    r.precision = "fp16";
    return r;
}

// Both arguments are pasted in as raw JSON without checking, so callers can build broken
// documents. The fixed prefix puts the version digit at offset 18, which the schema version 2 case
// relies on.
std::string document_text(std::string_view ui, std::string_view recipes = "[]") {
    return R"({"schema_version":1,"ui":)" + std::string(ui) + R"(,"recipes":)" + std::string(recipes) + "}";
}

void expect_refused(const Profile& p) {
    try {
        settings::save(p.paths, UiSettings{}, {});
        FAIL() << "save was not refused";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Config);
        EXPECT_EQ(e.display(),
                  "Settings need recovery. The original file has been preserved; open Check for Updates\u2026 and "
                  "press Recover settings before saving changes.");
    }
}

}  // namespace

TEST(SettingsDocument, AbsentFileLoadsDefaultsAndTheFirstSaveWritesIt) {
    Profile p;
    settings::Loaded loaded = settings::load(p.paths);
    EXPECT_EQ(loaded.settings, home_defaults(p));
    EXPECT_TRUE(loaded.recipes.empty());
    // Absent is not the same as unreadable: there is nothing to preserve, so saving stays allowed.
    EXPECT_FALSE(settings::needs_recovery(p.paths));

    std::filesystem::remove_all(p.paths.raza_dir);  // the save creates it again
    settings::save(p.paths, loaded.settings, {recipe("a")});
    settings::Loaded again = settings::load(p.paths);
    EXPECT_EQ(again.settings, loaded.settings);
    EXPECT_EQ(again.recipes, std::vector<Recipe>{recipe("a")});
    EXPECT_FALSE(std::filesystem::exists(p.paths.raza_dir / "settings.json.tmp"));
}

// Compares every byte: two-space indent, key order, empty containers on one line and no newline at
// the end. The output folder is empty here because the settings come from UiSettings{} and not
// from load.
TEST(SettingsDocument, GoldenBytesOfTheDefaultDocument) {
    Profile p;
    settings::save(p.paths, UiSettings{}, {});
    EXPECT_EQ(p.read(p.paths.settings_path), R"({
  "schema_version": 1,
  "ui": {
    "interface_scale": 100,
    "batch_mode": false,
    "task": "",
    "selected_model_id": "",
    "selected_video_model_id": "frame_by_frame",
    "preprocess_model_id": "",
    "custom_model_path": "",
    "output_scale": 4,
    "output_directory": "",
    "output_format": "png",
    "preserve_metadata": true,
    "jpeg_quality": 98,
    "device_id": "cpu",
    "tile_size": 256,
    "halo": 32,
    "precision": "fp32",
    "safe_memory": false,
    "deflicker": false,
    "deflicker_window": 3,
    "video_container": "mp4",
    "video_codec": "auto",
    "automatic_video_format": true,
    "external_ffmpeg_path": "",
    "video_hdr_mode": "tone_map",
    "video_target_resolution": 0,
    "video_low_memory": true,
    "video_crf": 18,
    "neural_engine": true,
    "anonymous_update_count": true,
    "enable_face_model": false,
    "face_fidelity": 70,
    "enable_live_preview": true,
    "allow_unsafe_pickle_model": false,
    "quality": "",
    "content": "photo",
    "fixes": [],
    "preset_pins": {},
    "edit_model_id": "",
    "edit_max_dimension": 512,
    "edit_steps": 40,
    "edit_seed": 42
  },
  "recipes": []
})");
}

// The codec step depends on a stored automatic_video_format of true. Without it, av1 becomes auto
// while h264 and vp9 are kept; with it, av1 stays. The flag reads true after loading in each case,
// even where false was stored. The last two cases show that keys may come in another order with
// unknown ones between, and that an array of version, ui and recipes also loads.
TEST(SettingsDocument, ReadableDocumentsAndTheCodecStep) {
    struct Case {
        std::string text;
        bool flag;
        const char* codec;
    } cases[] = {
        {document_text(R"({"video_codec":"av1"})"), true, "auto"},  // no marker: the codec step runs
        {document_text(R"({"video_codec":"h264"})"), true, "h264"},
        {document_text(R"({"video_codec":"av1","automatic_video_format":false})"), true, "auto"},
        {document_text(R"({"video_codec":"av1","automatic_video_format":true})"), true, "av1"},
        {R"({"ui":{"video_codec":"vp9"},"recipes":[],"extra":{"x":[1]},"schema_version":1})", true, "vp9"},
        {R"([1,{"video_codec":"av1"},[]])", true, "auto"},
    };
    for (const auto& c : cases) {
        Profile p;
        p.write(p.paths.settings_path, c.text);
        settings::Loaded loaded = settings::load(p.paths);
        EXPECT_EQ(loaded.settings.automatic_video_format, c.flag) << c.text;
        EXPECT_EQ(loaded.settings.video_codec, c.codec) << c.text;
        EXPECT_EQ(loaded.settings.output_directory, "") << c.text;  // stored value, not the default folder
        EXPECT_FALSE(settings::needs_recovery(p.paths));
        // Saving writes the flag as true, so the next load keeps the codec as it is. Unknown keys
        // such as extra are not carried into the new document.
        settings::save(p.paths, loaded.settings, loaded.recipes);
        EXPECT_EQ(p.read(p.paths.settings_path).find("extra"), std::string::npos);
        EXPECT_EQ(settings::load(p.paths).settings, loaded.settings);
    }
}

TEST(SettingsDocument, UnreadableDocumentsNeedRecoveryAndAreNeverOverwritten) {
    const std::string good_recipe = json::compact(recipe("a"));
    std::string repeated = good_recipe;
    repeated.insert(1, R"("name":"first",)");
    const std::string cases[] = {
        document_text("{}").replace(18, 1, "2"),  // schema version 2
        document_text("{}") + "\n}",               // trailing text
        document_text("{}") + " x",
        "",                                        // zero bytes
        R"({"schema_version":1,"ui":{}})",          // missing recipes
        document_text("{}", "[" + repeated + "]"),  // a recipe repeating `name`
        document_text(R"({"tile_size":-1})"),
        document_text("{}", R"([{"id":"x"}])"),
        R"({"schema_version":1,"schema_version":1,"ui":{},"recipes":[]})",
        "\xEF\xBB\xBF" + document_text("{}"),
        document_text(R"({"task":"\xFF"})"),  // not UTF-8
    };
    for (const auto& text : cases) {
        Profile p;
        // A legacy value that differs from the default 256 proves that load went on to the legacy
        // file and didn't just return defaults.
        p.write(p.paths.legacy_settings_path, R"({"tile_size":512})");
        p.write(p.paths.settings_path, text);
        settings::Loaded loaded = settings::load(p.paths);
        UiSettings expected = home_defaults(p);
        expected.tile_size = 512;
        EXPECT_EQ(loaded.settings, expected) << text;
        EXPECT_TRUE(loaded.recipes.empty());
        EXPECT_TRUE(settings::needs_recovery(p.paths)) << text;
        expect_refused(p);
        EXPECT_EQ(p.read(p.paths.settings_path), text);
        EXPECT_FALSE(std::filesystem::exists(p.paths.raza_dir / "settings.json.tmp"));

        // Recovery moves the document aside and writes no new one, so the profile is then in the
        // absent state.
        settings::recover_defaults(p.paths);
        EXPECT_FALSE(std::filesystem::exists(p.paths.settings_path));
        std::vector<std::filesystem::path> aside;
        for (const auto& entry : std::filesystem::directory_iterator(p.paths.raza_dir)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("settings.recovery-")) aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].filename().string().size(), std::string("settings.recovery-.json").size() + 36);
        EXPECT_EQ(p.read(aside[0]), text);
        EXPECT_FALSE(settings::needs_recovery(p.paths));
        // With the document gone, load reads the legacy file again, so the tile size is still 512
        // and not 256.
        EXPECT_EQ(settings::load(p.paths).settings, expected);
        settings::save(p.paths, loaded.settings, {});
        EXPECT_TRUE(settings::read_document(p.paths.settings_path).has_value());
    }
}

// Recovery acts on an unreadable document only; a missing one isn't created and a readable one
// isn't moved.
TEST(SettingsDocument, RecoveryWithAReadableOrMissingDocumentDoesNothing) {
    Profile p;
    settings::recover_defaults(p.paths);
    EXPECT_FALSE(std::filesystem::exists(p.paths.settings_path));
    settings::save(p.paths, UiSettings{}, {recipe("r")});
    const std::string before = p.read(p.paths.settings_path);
    settings::recover_defaults(p.paths);
    EXPECT_EQ(p.read(p.paths.settings_path), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.paths.raza_dir), std::filesystem::directory_iterator()),
              2);  // settings.json and work
}

// Legacy keys are taken one at a time, so a bad value costs that field alone. Integers must be
// written as integers: 2.0, 1e2 and "2" are ignored, and the default stays. A repeated key doesn't
// spoil the file; the later value counts, so 3 followed by -1 gives png and not webp. A format
// index of 7 also ends as png.
TEST(SettingsDocument, LegacyValuesCarriedOver) {
    struct Case {
        const char* legacy;
        void (*check)(const UiSettings&);
    } cases[] = {
        {R"({"format_index":3})", [](const UiSettings& s) { EXPECT_EQ(s.output_format, "webp"); }},
        {R"({"format_index":1})", [](const UiSettings& s) { EXPECT_EQ(s.output_format, "jpg"); }},
        {R"({"format_index":7})", [](const UiSettings& s) { EXPECT_EQ(s.output_format, "png"); }},
        {R"({"format_index":3,"format_index":-1})", [](const UiSettings& s) { EXPECT_EQ(s.output_format, "png"); }},
        {R"({"format_index":2.0})", [](const UiSettings& s) { EXPECT_EQ(s.output_format, "png"); }},
        {R"({"format_index":"2"})", [](const UiSettings& s) { EXPECT_EQ(s.output_format, "png"); }},
        {R"({"tile_size":512})", [](const UiSettings& s) { EXPECT_EQ(s.tile_size, 512u); }},
        {R"({"tile_size":"512"})", [](const UiSettings& s) { EXPECT_EQ(s.tile_size, 256u); }},
        // Carried over, but a size the save check refuses falls back to the default.
        {R"({"tile_size":4294967295,"halo":64})", [](const UiSettings& s) {
             EXPECT_EQ(s.tile_size, 256u);
             EXPECT_EQ(s.halo, 64u);
         }},
        // Out of range is ignored, not cut to the low 32 bits (which would be 512).
        {R"({"tile_size":4294967808})", [](const UiSettings& s) { EXPECT_EQ(s.tile_size, 256u); }},
        {R"({"halo":0,"output_scale":2,"jpeg_quality":1e2})",
         [](const UiSettings& s) {
             EXPECT_EQ(s.halo, 0u);
             EXPECT_EQ(s.output_scale, 2u);
             EXPECT_EQ(s.jpeg_quality, 98u);
         }},
        // An empty folder is ignored; the default output folder stays.
        {R"({"output_directory":""})", [](const UiSettings& s) { EXPECT_NE(s.output_directory, ""); }},
        {R"({"output_directory":"/srv/out"})", [](const UiSettings& s) { EXPECT_EQ(s.output_directory, "/srv/out"); }},
        {R"({"selected_model_id":"x","custom_model_path":"/c","device_id":"cuda:1","precision":"fp16",)"
         R"("preserve_metadata":false,"safe_memory":true,"video_crf":3,"task":"video"})",
         [](const UiSettings& s) {
             EXPECT_EQ(s.selected_model_id, "x");
             EXPECT_EQ(s.custom_model_path, "/c");
             EXPECT_EQ(s.device_id, "cuda:1");
             EXPECT_EQ(s.precision, "fp16");
             EXPECT_FALSE(s.preserve_metadata);
             EXPECT_TRUE(s.safe_memory);
             EXPECT_EQ(s.video_crf, 18u);  // not a carried-over key
             EXPECT_EQ(s.task, "");
         }},
        {R"({"safe_memory":1,"device_id":null})",
         [](const UiSettings& s) {
             EXPECT_FALSE(s.safe_memory);
             EXPECT_EQ(s.device_id, "cpu");
         }},
    };
    for (const auto& c : cases) {
        Profile p;
        p.write(p.paths.legacy_settings_path, c.legacy);
        UiSettings s = settings::load(p.paths).settings;
        // Set before the check so that a failure inside the lambda names the legacy text it came
        // from.
        SCOPED_TRACE(c.legacy);
        c.check(s);
        EXPECT_EQ(p.read(p.paths.legacy_settings_path), c.legacy);  // never written
    }
}

// Here the file as a whole is unusable: an array or number at the top, JSON cut short, no bytes,
// or a leading byte order mark. The 512 in three of them must not be picked up.
TEST(SettingsDocument, UnusableLegacyFilesGivePureDefaults) {
    for (const char* legacy : {R"([{"tile_size":512}])", R"({"tile_size":512)", "5", "", "\xEF\xBB\xBF{\"tile_size\":512}"}) {
        Profile p;
        p.write(p.paths.legacy_settings_path, legacy);
        EXPECT_EQ(settings::load(p.paths).settings, home_defaults(p)) << legacy;
    }
}

// Each save gets a function that supplies its values. For the last file to hold 80, taking the
// values and writing them must form one step: if they could interleave, one thread might take 79,
// be overtaken by the write of 80, and then put 79 on disk.
TEST(SettingsDocument, TwoThreadsSavingRepeatedlyEndWithTheLastValue) {
    Profile p;
    std::mutex state_mutex;
    std::uint32_t counter = 0;  // the shared state both savers persist
    std::atomic<bool> done{false};
    std::atomic<int> unreadable{0};

    auto saver = [&] {
        for (int i = 0; i < 40; ++i) {
            settings::save(p.paths, [&] {
                std::lock_guard lock(state_mutex);
                settings::Loaded values;
                values.settings.edit_seed = ++counter;
                values.recipes.push_back(recipe(std::to_string(counter)));
                return values;
            });
        }
    };
    // The reader counts a missing document as unreadable, so one has to exist before it starts.
    settings::save(p.paths, UiSettings{}, {});
    std::thread reader([&] {
        while (!done) {
            if (!settings::read_document(p.paths.settings_path)) ++unreadable;
        }
    });
    std::thread a(saver), b(saver);
    a.join();
    b.join();
    // Set after both savers are joined, so the reader goes on until the last save is done.
    done = true;
    reader.join();
    EXPECT_EQ(unreadable, 0);
    auto document = settings::read_document(p.paths.settings_path);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->ui.edit_seed, 80u);
    EXPECT_EQ(document->recipes.at(0).id, "80");
    EXPECT_FALSE(std::filesystem::exists(p.paths.raza_dir / "settings.json.tmp"));
}

// Two processes on one profile (a second instance that could not hand over) must not write into
// each other's temporary file: a document truncated that way asks for recovery at every save.
TEST(SettingsDocument, TwoProcessesSavingAtOnceLeaveAReadableDocumentAndNoTemporaryFile) {
    Profile p;
    settings::save(p.paths, UiSettings{}, {});
    std::vector<pid_t> savers;
    for (int process = 0; process < 2; ++process) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Test assertions in the child wouldn't reach the parent, so failures are counted and
            // passed on through the exit status. Ending with _exit keeps the child from running
            // the rest of the test or the exit handlers.
            int failures = 0;
            for (int i = 0; i < 300; ++i) {
                std::vector<Recipe> recipes;
                // The count goes through 1, 11, 21 and so on to 61, then back to 1, so documents
                // differ in length and a short one written over a long one would leave text behind
                // it.
                for (int r = 0; r < 1 + (i % 7) * 10; ++r) recipes.push_back(recipe(std::to_string(process)));
                try {
                    settings::save(p.paths, UiSettings{}, recipes);
                } catch (...) {
                    // An exception leaving this block would take the child back into the test
                    // runner as a second copy of it.
                    ++failures;
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        savers.push_back(pid);
    }
    int unreadable = 0;
    for (const pid_t pid : savers) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, so the wait doubles as a reading loop that
        // samples the document during the saves.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (!settings::read_document(p.paths.settings_path)) ++unreadable;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(unreadable, 0);
    EXPECT_FALSE(settings::needs_recovery(p.paths));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(p.paths.raza_dir)) names.push_back(e.path().filename());
    // Directory order is unspecified, hence the sort. Comparing the whole list catches a leftover
    // temporary file under any name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "work"}));
}

// Unlike settings, an unreadable benchmark file gives nothing and doesn't block the next save.
// Valid JSON holding just workload_version gives nothing either.
TEST(SettingsDocument, BenchmarkFileReadsBackAndBadFilesGiveNothing) {
    Profile p;
    EXPECT_EQ(settings::load_benchmark(p.paths), std::nullopt);
    p.write(p.paths.benchmark_path, "{not json");
    EXPECT_EQ(settings::load_benchmark(p.paths), std::nullopt);
    p.write(p.paths.benchmark_path, R"({"workload_version":"v"})");
    EXPECT_EQ(settings::load_benchmark(p.paths), std::nullopt);

    types::BenchmarkResult result;
    result.workload_version = "quellora-benchmark-v2";
    result.device = "cpu";
    result.median_inference_ms = 1.5;
    settings::save_benchmark(p.paths, result);  // replaces the unreadable file without asking
    EXPECT_EQ(settings::load_benchmark(p.paths), result);
    const std::string text = p.read(p.paths.benchmark_path);
    EXPECT_TRUE(text.starts_with("{\n  \"workload_version\": \"quellora-benchmark-v2\",\n"));
    EXPECT_TRUE(text.ends_with("}"));
    EXPECT_FALSE(std::filesystem::exists(p.paths.raza_dir / "benchmark-latest.json.tmp"));
}
