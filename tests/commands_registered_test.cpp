// Every registered command invoked through the real dispatcher: its binding texts, the answers of
// the commands that need no argument, and the update-installation refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "support/command_fixtures.hpp"
#include "support/command_state.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quellora {
namespace {

using test_support::EngineHostFixture;
using test_support::failure_text;
using test_support::invoke;

// Builds the text for an absent argument; the numbered placeholders let the command and the key
// each appear twice from a single pair of arguments.
std::string missing(std::string_view command, std::string_view key) {
    return fmt::format("invalid args `{1}` for command `{0}`: command {0} missing required key {1}", command, key);
}

TEST(RegisteredCommands, EmptyArgumentsTable) {
    EngineHostFixture f;
    // The integration commands write into the account's folders: a profile of the test's own.
    test_support::TempDir profile;
    test_support::ScopedEnv env;
    env.home(profile.path());
    struct Case {
        std::string name;
        bool ok;
        std::string answer;  // the failure text, or the start of the successful answer
    };
    // Rows stand in registration order and run one after another on the same state, so earlier
    // rows affect later ones: integration_status reports false, install_integrations then turns it
    // to true, and uninstall_integrations turns it back.
    const std::vector<Case> cases = {
        {"bootstrap", true, R"({"app_version":)"},
        {"get_snapshot", true, R"({"app_version":)"},
        {"add_media", false, missing("add_media", "paths")},
        {"scan_media_folder", false, missing("scan_media_folder", "path")},
        {"probe_path", false, missing("probe_path", "path")},
        {"select_media", false, missing("select_media", "id")},
        {"remove_media", false, missing("remove_media", "id")},
        {"clear_media", true, "null"},
        {"take_launch_intents", true, "[]"},
        {"start_jobs", false, missing("start_jobs", "input")},
        {"start_edit", false, missing("start_edit", "input")},
        {"open_edit_link", false, missing("open_edit_link", "modelId")},
        {"cancel_jobs", true, "null"},
        {"save_recipe", false, missing("save_recipe", "recipe")},
        {"delete_recipe", false, missing("delete_recipe", "id")},
        {"start_benchmark", false, missing("start_benchmark", "input")},
        {"export_benchmark", false, missing("export_benchmark", "destination")},
        {"open_result", false, missing("open_result", "path")},
        {"reveal_result", false, missing("reveal_result", "path")},
        {"open_output_directory", true, "null"},
        {"request_image_comparison", false, missing("request_image_comparison", "mediaId")},
        {"prepare_video_comparison", false, missing("prepare_video_comparison", "mediaId")},
        {"cancel_video_comparison", false, missing("cancel_video_comparison", "requestId")},
        {"save_settings", false, missing("save_settings", "settings")},
        {"diagnostic_summary", true, R"("{\n  \"app_version\": )"},
        {"refresh_capabilities", false, "the inference engine is not ready"},
        {"ffmpeg_install_hint", true, R"({"command":")"},
        {"detect_external_ffmpeg", true, "["},
        {"open_ffmpeg_download_page", true, "null"},
        {"open_terminal_with_install_command", false, missing("open_terminal_with_install_command", "command")},
        {"check_update", false, missing("check_update", "channel")},
        {"update_status", true, R"({"configured":false,)"},
        {"download_update", false, "Check for updates first"},
        {"install_update", false, "Download and verify the update first"},
        {"cancel_update", true, "null"},
        {"discard_update", true, "null"},
        {"recover_update_settings", true, "null"},
        {"open_store_updates", false, "This installation is not managed by Microsoft Store"},
        {"integration_status", true, R"({"platform":"linux","installed":false,)"},
        {"install_integrations", true, R"({"platform":"linux","installed":true,)"},
        {"uninstall_integrations", true, R"({"platform":"linux","installed":false,)"},
        {"download_model", false, missing("download_model", "modelId")},
        {"cancel_download", false, missing("cancel_download", "modelId")},
        {"remove_model", false, missing("remove_model", "modelId")},
        {"import_catalog_model", false, missing("import_catalog_model", "modelId")},
        {"open_model_license", false, missing("open_model_license", "modelId")},
        {"open_user_guide", true, "null"},
    };
    std::vector<std::string_view> registered;
    for (const auto& command : commands::command_table()) registered.push_back(command.name);
    // These views point into the strings held by cases, which therefore has to stay alive and
    // unchanged until the comparison.
    std::vector<std::string_view> expected;
    for (const auto& c : cases) expected.push_back(c.name);
    // Compares names, count and order at once, so a newly registered command fails here until it
    // gets a row of its own.
    EXPECT_EQ(registered, expected);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Tasks answer from their own thread; wait for the one answer either way.
        std::promise<commands::Answer> answered;
        // The callback refers to the local promise, so the answer has to arrive before this
        // iteration ends; the get() below guarantees that. A second answer would make set_value
        // throw, and a missing one would leave get() waiting.
        commands::dispatch_command(f.state, f.handle, c.name, std::string_view("{}"),
                                   [&](commands::Answer a) { answered.set_value(std::move(a)); });
        const commands::Answer answer = answered.get_future().get();
        EXPECT_EQ(answer.ok, c.ok);
        // Successful answers contain values that vary with the machine, so only their start is
        // compared; failure texts have to match in full.
        if (c.ok) {
            EXPECT_TRUE(answer.json.starts_with(c.answer)) << answer.json;
        } else {
            EXPECT_EQ(failure_text(answer), c.answer);
        }
    }
    // Only the argument-free bodies that change state announced it; nothing else ran.
    EXPECT_EQ(f.handle->count("state-changed"), 3u);  // clear_media, cancel_jobs, recover_update_settings
    // The request to cancel is recorded although no download was running, and it is still set
    // after the remaining rows.
    EXPECT_TRUE(f.state->updates.cancel_requested.load());
}

TEST(RegisteredCommands, NamesAndKeysAreExact) {
    EngineHostFixture f;
    // Names are matched byte for byte, with no case folding, trimming or swapping of "-" and "_".
    // The rejected name is echoed as it came, so the empty one leaves two adjacent spaces in the
    // message.
    for (const char* name : {"Bootstrap", "bootstrap ", "", "start-edit", "Download_model"}) {
        EXPECT_EQ(failure_text(invoke(f.state, f.handle, name, "{}")), fmt::format("Command {} not found", name));
    }
    // A key in snake case is not accepted as another spelling; the argument is reported as missing
    // under its camel-case name.
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "cancel_video_comparison", R"({"request_id":"r"})")),
              missing("cancel_video_comparison", "requestId"));
    // With paths present the next missing key is named. The table's empty object lacks both keys
    // and reports paths, so a message names one key at a time, in a fixed order.
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "add_media", R"({"paths":[]})")), missing("add_media", "replace"));
    EXPECT_EQ(failure_text(test_support::invoke_task(f.state, f.handle, "download_model", R"({"model_id":"m","acceptedTerms":true})")),
              missing("download_model", "modelId"));
    // A key that is present with the wrong type gets a different message from a missing one. Only
    // the beginning is compared, which leaves the detail after the colon open.
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "open_model_license", R"({"modelId":"m","source":"yes"})"))
                  .rfind("invalid args `source` for command `open_model_license`: ", 0),
              0u);
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "add_media", R"({"replace":true})")), missing("add_media", "paths"));
    // An explicit null counts as present but of the wrong type, not as missing.
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "select_media", R"({"id":null})")),
              "invalid args `id` for command `select_media`: invalid type: null, expected a string");
    // The faulty field lies inside the record, yet the message names the argument that holds it,
    // settings, and not tile_size.
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "save_settings", R"({"settings":{"tile_size":"big"}})"))
                  .rfind("invalid args `settings` for command `save_settings`: ", 0),
              0u);
}

TEST(RegisteredCommands, CancelVideoComparisonStopsOnlyTheNamedRequest) {
    EngineHostFixture f;
    // The state and the test share ownership of the flag, so the test can watch it after handing a
    // copy over.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    f.state->video_preview.active_request = media::ActiveConversion{"req-1", flag};
    // "req-1" is a prefix of "req-12", so this fails if ids are compared by prefix. An id that
    // matches nothing still answers with null, not with an error.
    EXPECT_EQ(invoke(f.state, f.handle, "cancel_video_comparison", R"({"requestId":"req-12"})").json, "null");
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(invoke(f.state, f.handle, "cancel_video_comparison", R"({"requestId":"req-1"})").json, "null");
    EXPECT_TRUE(flag->load());
    // Cancelling only raises the flag. The entry stays in place, so it cannot be taken as a sign
    // that the conversion has ended.
    EXPECT_TRUE(f.state->video_preview.active_request.has_value());
}

TEST(RegisteredCommands, UpdateInstallationRefusals) {
    EngineHostFixture f;
    // Only the flag is set; no installation runs and the operation lock stays free, unlike in the
    // next test.
    f.state->updates.installing.store(true);
    const std::string refused = "An update is being installed";
    // Each row passes the arguments its command requires, so the refusal cannot be confused with a
    // binding error. Doubled braces come out of fmt::format as single ones.
    const std::vector<std::pair<std::string, std::string>> refusing = {
        {"add_media", R"({"paths":[],"replace":true})"},
        {"select_media", R"({"id":"x"})"},
        {"remove_media", R"({"id":"x"})"},
        {"clear_media", "{}"},
        {"start_jobs", fmt::format(R"({{"input":{}}})", json::compact(testing::batch("upscale", "up4")))},
        {"save_recipe", fmt::format(R"({{"recipe":{}}})", json::compact(test_support::recipe("r", "n")))},
        {"delete_recipe", R"({"id":"r"})"},
        {"save_settings", R"({"settings":{}})"},
        {"start_benchmark", R"({"input":{"device":"cpu"}})"},
    };
    for (const auto& [name, args] : refusing) {
        EXPECT_EQ(failure_text(invoke(f.state, f.handle, name, args)), refused) << name;
    }
    // Reading and inspecting commands, cancellation and the result commands do not refuse.
    EXPECT_TRUE(invoke(f.state, f.handle, "take_launch_intents", "{}").ok);
    // cancel_jobs succeeds here because the operation lock is free; the next test holds that lock
    // and the same command is refused.
    EXPECT_TRUE(invoke(f.state, f.handle, "cancel_jobs", "{}").ok);
    EXPECT_TRUE(invoke(f.state, f.handle, "scan_media_folder", fmt::format(R"({{"path":"{}"}})", f.dir.path().string())).ok);
    // The failure is the command's own and not the refusal: it got as far as checking the path,
    // which was never added to the media queue.
    EXPECT_EQ(failure_text(invoke(f.state, f.handle, "probe_path", fmt::format(R"({{"path":"{}"}})", f.dir.path().string()))),
              "preview path was not authorized by the media queue");
    // A single event also shows that none of the refused commands announced a change.
    EXPECT_EQ(f.handle->count("state-changed"), 1u);  // cancel_jobs
}

TEST(RegisteredCommands, SynchronousCommandsNeverWaitBehindAnInstallation) {
    EngineHostFixture f;
    // An installation holds the operation lock for its whole run, minutes long.
    f.state->updates.installing.store(true);
    std::unique_lock operation(f.state->operation_lock);
    // Each command runs on its own thread, so this one can go on holding the lock and time the
    // wait. The name and arguments are captured by copy because these parameters are gone once the
    // lambda returns.
    auto answer_of = [&](std::string name, std::string args) {
        return std::async(std::launch::async, [&f, name, args] { return invoke(f.state, f.handle, name, args); });
    };
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"cancel_jobs", "{}"}, {"remove_model", R"({"modelId":"x"})"}, {"clear_media", "{}"}}) {
        auto answer = answer_of(name, args);
        if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // FAIL returns from the test, and the destructor of a future from std::async waits for
            // its thread. With the lock still held here, that thread could never finish and the
            // test would hang instead of failing.
            operation.unlock();
            FAIL() << name << " waited for the installation";
        }
        // A held lock together with the installing flag leads to an immediate refusal; the lock
        // without the flag, as below, leads to waiting.
        EXPECT_EQ(failure_text(answer.get()), "An update is being installed") << name;
    }
    // Without an installation the lock's short holders are waited for.
    f.state->updates.installing.store(false);
    auto answer = answer_of("cancel_jobs", "{}");
    // Still unanswered after 50 ms, so the command is blocked on the lock and has neither refused
    // nor gone ahead without it.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The lock has to be released before get(), which would otherwise wait for a thread that is
    // itself waiting for this one.
    operation.unlock();
    EXPECT_TRUE(answer.get().ok);
}

}  // namespace
}  // namespace quellora
