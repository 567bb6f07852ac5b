// The registered commands, in the order of the command reference. Each entry binds its values in
// table order (state, handle, then the named arguments) before its body runs.
#include "app/state.hpp"
#include "delivery/models/model_download.hpp"
#include "commands/batch.hpp"
#include "commands/benchmark.hpp"
#include "commands/cancel.hpp"
#include "commands/comparison.hpp"
#include "commands/dispatcher.hpp"
#include "commands/edit_commands.hpp"
#include "commands/external_ffmpeg.hpp"
#include "commands/media_library.hpp"
#include "commands/media_selection.hpp"
#include "commands/models.hpp"
#include "commands/recipes.hpp"
#include "commands/results.hpp"
#include "commands/settings_commands.hpp"
#include "delivery/integrations/integrations.hpp"
#include "delivery/updates/update_check.hpp"
#include "delivery/updates/update_download.hpp"
#include "delivery/updates/update_install.hpp"
#include "delivery/updates/update_status.hpp"
#include "json/record.hpp"

namespace quellora::commands {

namespace {

// The answer of a command without a result. It is a C string, so the bodies that return it spell
// out `-> std::string`; without that the lambda would return `const char*` and no longer convert
// to the function pointer type of `Command::run`.
constexpr const char* kNull = "null";

// The text goes out exactly as snapshot_text() returns it, so it must already be compact JSON. Two
// entries share this body, one run inline and one on a task thread, so snapshot_text() may be
// running on two threads at once.
std::string snapshot(const Context& c, const Arguments&) { return c.state->snapshot_text(); }

// The lambdas capture nothing, which is what lets them be stored as plain function pointers; what
// a body needs comes in through its Context and Arguments. Lookup stops at the first equal name,
// so a second entry with the same name would never run. A Sync body holds up the thread that
// called dispatch until it returns, so slow work belongs in a Task entry.
const Command kCommands[] = {
    {"bootstrap", Runs::Sync, snapshot},
    {"get_snapshot", Runs::Task, snapshot},
    {"add_media", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         // Each argument is bound in its own statement because C++ leaves the evaluation order of
         // call arguments open. When both `paths` and `replace` are bad, the failure reported is
         // thus the one for `paths` on every compiler. Binding also ends before add_media is
         // called, so a bad argument changes nothing.
         const auto paths = args.text_list("paths");
         const bool replace = args.flag("replace");
         add_media(*c.state, *c.handle, paths, replace);
         return kNull;
     }},
    {"scan_media_folder", Runs::Sync,
     [](const Context&, const Arguments& args) {
         // The path is the scan's only input, without state or handle, so what it finds reaches
         // the page as the answer of this command.
         const std::string path = args.text("path");
         return json::compact(scan_media_folder(path));
     }},
    {"probe_path", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const std::string path = args.text("path");
         // The answer carries no probe data: "null" tells the page only that probe_path returned
         // without throwing.
         probe_path(*c.state, *c.handle, path);
         return kNull;
     }},
    {"select_media", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const std::string id = args.text("id");
         select_media(*c.state, *c.handle, id);
         return kNull;
     }},
    {"remove_media", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const std::string id = args.text("id");
         remove_media(*c.state, *c.handle, id);
         return kNull;
     }},
    {"clear_media", Runs::Sync,
     [](const Context& c, const Arguments&) -> std::string {
         clear_media(*c.state, *c.handle);
         return kNull;
     }},
    {"take_launch_intents", Runs::Sync,
     [](const Context& c, const Arguments&) { return json::compact(take_launch_intents(*c.state)); }},
    {"start_jobs", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         // Binds the whole `input` object to a typed record in one step, so a malformed input
         // fails here, before any job is started.
         const auto input = args.record<types::StartBatchInput>("input");
         // Passes the shared pointers themselves rather than references, which lets the callee
         // keep state and handle alive after this command has been answered.
         start_jobs(c.state, c.handle, input);
         return kNull;
     }},
    {"start_edit", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const auto input = args.record<editing::StartEditInput>("input");
         // Shared pointers again, because start_edit passes both on to the worker dispatch.
         start_edit(c.state, c.handle, input);
         return kNull;
     }},
    {"open_edit_link", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const std::string model_id = args.text("modelId");
         // Only "license" and "source" are accepted; open_edit_link refuses any other word with a
         // validation error, so this is a choice between two addresses and not an address itself.
         const std::string link = args.text("link");
         open_edit_link(*c.state, *c.handle, model_id, link);
         return kNull;
     }},
    {"cancel_jobs", Runs::Sync,
     [](const Context& c, const Arguments&) -> std::string {
         cancel_jobs(*c.state, *c.handle);
         return kNull;
     }},
    {"save_recipe", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         // Not const, unlike the other bound values, because the record is moved into save_recipe.
         // Moving from a const object would compile but quietly copy it.
         auto recipe = args.record<types::Recipe>("recipe");
         save_recipe(*c.state, *c.handle, std::move(recipe));
         return kNull;
     }},
    {"delete_recipe", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const std::string id = args.text("id");
         delete_recipe(*c.state, *c.handle, id);
         return kNull;
     }},
    {"start_benchmark", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const auto input = args.record<types::StartBenchmarkInput>("input");
         // Receives references, so it gets no share in the ownership of state and handle; the
         // Context keeps both alive for the length of the call.
         start_benchmark(*c.state, *c.handle, input);
         return kNull;
     }},
    {"export_benchmark", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const std::string destination = args.text("destination");
         export_benchmark(*c.state, destination);
         return kNull;
     }},
    {"open_result", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const std::string path = args.text("path");
         open_result(*c.state, *c.handle, path);
         return kNull;
     }},
    {"reveal_result", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const std::string path = args.text("path");
         reveal_result(*c.state, *c.handle, path);
         return kNull;
     }},
    {"open_output_directory", Runs::Sync,
     [](const Context& c, const Arguments&) -> std::string {
         open_output_directory(*c.state, *c.handle);
         return kNull;
     }},
    {"request_image_comparison", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const std::string media_id = args.text("mediaId");
         // Returns before any picture exists. The answer "null" means that the engine has been
         // asked for the comparison, or that the picture for this same pair is already held in the
         // runtime state.
         request_image_comparison(*c.state, media_id);
         return kNull;
     }},
    {"prepare_video_comparison", Runs::Task,
     [](const Context& c, const Arguments& args) {
         // A task, since converting a video for playback can take long. `requestId` is chosen by
         // the caller and ties three things together: this run, its progress events, and a later
         // cancel_video_comparison with the same id.
         const std::string media_id = args.text("mediaId");
         const std::string request_id = args.text("requestId");
         const bool force_compatible = args.flag("forceCompatible");
         // The handle goes in as a shared pointer because the progress callback of the conversion
         // keeps its own reference to it.
         return json::compact(prepare_video_comparison(*c.state, c.handle, media_id, request_id, force_compatible));
     }},
    {"cancel_video_comparison", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const std::string request_id = args.text("requestId");
         // Runs inline while the preparation runs on its own thread, so the two meet only in
         // `video_preview`. For example, prepare_video_comparison with "r1" is converting; a
         // cancel with "r1" is answered at once, and the outcome of the stopped preparation
         // arrives separately as the answer of that first command.
         c.state->video_preview.cancel(request_id);
         return kNull;
     }},
    {"save_settings", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         // Left non-const so that the record can be moved into save_settings instead of being
         // copied.
         auto settings = args.record<types::UiSettings>("settings");
         save_settings(*c.state, std::move(settings));
         return kNull;
     }},
    {"diagnostic_summary", Runs::Sync,
     [](const Context& c, const Arguments&) { return json::to_compact(json::Value(diagnostic_summary(*c.state))); }},
    {"refresh_capabilities", Runs::Sync,
     [](const Context& c, const Arguments&) -> std::string {
         refresh_capabilities(*c.state);
         return kNull;
     }},
    {"ffmpeg_install_hint", Runs::Sync,
     [](const Context&, const Arguments&) { return json::compact(ffmpeg_install_hint()); }},
    {"detect_external_ffmpeg", Runs::Sync,
     [](const Context&, const Arguments&) { return json::compact(detect_external_ffmpeg()); }},
    {"open_ffmpeg_download_page", Runs::Sync,
     [](const Context& c, const Arguments&) -> std::string {
         open_ffmpeg_download_page(*c.handle);
         return kNull;
     }},
    {"open_terminal_with_install_command", Runs::Sync,
     [](const Context&, const Arguments& args) -> std::string {
         const std::string command = args.text("command");
         open_terminal_with_install_command(command);
         return kNull;
     }},
    {"check_update", Runs::Task,
     [](const Context& c, const Arguments& args) {
         const std::string channel = args.text("channel");
         // The result of the check is the answer itself, so the page hears nothing from this
         // command until the check is over; running as a task keeps the calling thread free
         // meanwhile.
         return json::compact(updates::check_update(*c.state, *c.handle, channel));
     }},
    {"update_status", Runs::Sync,
     [](const Context& c, const Arguments&) { return json::compact(updates::update_status(*c.state)); }},
    {"download_update", Runs::Task,
     [](const Context& c, const Arguments&) -> std::string {
         // The handle comes before the state here, the reverse of check_update. The two have
         // different types, so swapping them by mistake does not compile.
         updates::download_update(*c.handle, *c.state);
         return kNull;
     }},
    // Answered after a failure, or once the restart has been asked for.
    {"install_update", Runs::Task,
     [](const Context& c, const Arguments&) -> std::string {
         // Takes both shared pointers, unlike the neighbouring update commands, which work on
         // references for the length of the call.
         updates::install_update(c.state, c.handle);
         return kNull;
     }},
    {"cancel_update", Runs::Sync,
     [](const Context& c, const Arguments&) -> std::string {
         // Only raises a flag and returns. "null" therefore means that the request to cancel is
         // recorded, not that the running update work has already stopped; download_update and
         // install_update answer for themselves from their own threads.
         c.state->updates.cancel_requested.store(true);
         return kNull;
     }},
    {"discard_update", Runs::Sync,
     [](const Context& c, const Arguments&) -> std::string {
         updates::discard_update(*c.state);
         return kNull;
     }},
    {"recover_update_settings", Runs::Sync,
     [](const Context& c, const Arguments&) -> std::string {
         updates::recover_update_settings(*c.state, *c.handle);
         return kNull;
     }},
    {"open_store_updates", Runs::Sync,
     [](const Context&, const Arguments&) -> std::string { updates::open_store_updates(); }},
    {"integration_status", Runs::Sync,
     [](const Context&, const Arguments&) { return json::compact(integrations::status()); }},
    {"install_integrations", Runs::Sync,
     [](const Context&, const Arguments&) { return json::compact(integrations::install()); }},
    {"uninstall_integrations", Runs::Sync,
     [](const Context&, const Arguments&) { return json::compact(integrations::uninstall()); }},
    // Answered when the download has completed, failed or been cancelled.
    {"download_model", Runs::Task,
     [](const Context& c, const Arguments& args) -> std::string {
         // The model id is also the key for cancelling: cancel_download names the download by the
         // same `modelId`, not by a separate request id.
         const std::string model_id = args.text("modelId");
         const bool accepted = args.flag("acceptedTerms");
         downloads::download_model(*c.handle, *c.state, model_id, accepted);
         return kNull;
     }},
    {"cancel_download", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const std::string model_id = args.text("modelId");
         // Inline, so it can be answered while download_model is still busy on its task thread.
         // The download then gives its own answer, which leaves the page with two answers for one
         // cancelled download.
         downloads::cancel_download(*c.state, model_id);
         return kNull;
     }},
    {"remove_model", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const std::string model_id = args.text("modelId");
         remove_model(*c.state, *c.handle, model_id);
         return kNull;
     }},
    // A task: hashing a checkpoint of several gigabytes must not hold up the window.
    {"import_catalog_model", Runs::Task,
     [](const Context& c, const Arguments& args) -> std::string {
         // Bound in the order id, source path, terms, so with several bad values the first of
         // these is the one reported, and no file has been read by then.
         const std::string model_id = args.text("modelId");
         const std::string source = args.text("sourcePath");
         const bool accepted = args.flag("acceptedTerms");
         import_catalog_model(*c.state, *c.handle, model_id, source, accepted);
         return kNull;
     }},
    {"open_model_license", Runs::Sync,
     [](const Context& c, const Arguments& args) -> std::string {
         const std::string model_id = args.text("modelId");
         // The one flag in this table that may be left out: a missing `source` counts as false.
         // With only `modelId` given, open_model_license receives false; with `source` set to true
         // it receives true.
         const bool source = args.optional_flag("source").value_or(false);
         open_model_license(*c.state, *c.handle, model_id, source);
         return kNull;
     }},
    {"open_user_guide", Runs::Sync,
     [](const Context& c, const Arguments&) -> std::string {
         open_user_guide(*c.handle);
         return kNull;
     }},
};

}  // namespace

// The span points into a constant array with static storage, so it and the entries it shows stay
// valid for the whole run, also for task threads.
std::span<const Command> command_table() { return kCommands; }

}  // namespace quellora::commands
