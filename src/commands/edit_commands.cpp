/*
 * Starts an image edit as a job for the engine and opens the links of the editing models.
 * start_edit first checks the queue, engine, model, input, device, runtime and image, then
 * prepares the output folder, stores the request as a job and dispatches it. The shared state is
 * locked piece by piece for short reads, while one operation lock spans the whole start. The file
 * chooser feeds into this too: the runtime picked there is remembered and later accepted by the
 * runtime check.
 */
#include "commands/edit_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/error.hpp"
#include "commands/guards.hpp"
#include "commands/opener.hpp"
#include "commands/output_naming.hpp"
#include "commands/path_text.hpp"
#include "media/edit_requests.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "worker/dispatch.hpp"

namespace quellora::commands {

namespace fs = std::filesystem;

namespace {

// Characters of the job id used in the output name: an id starting "1a2b3c4d-" gives the suffix
// "_quellora_edit_1a2b3c4d".
constexpr std::size_t kJobIdPrefix = 8;

std::string path_text(const fs::path& path) { return utf8::decode_lossy(path.native()); }

// Reads the runtime and the engine under separate locks, one after the other, so the two are never
// held together. An engine that has not reported itself yet counts as unable to edit.
void ensure_engine_can_edit(AppState& state) {
    if (state::lock(state.runtime)->worker != "ready") {
        throw AppError::validation("Wait for the editing worker to become ready.");
    }
    bool can_edit = false;
    {
        auto engine = state::lock(state.engine);
        can_edit = engine->has_value() && std::ranges::find((*engine)->features, "image_edit") != (*engine)->features.end();
    }
    if (!can_edit) throw AppError::validation("This worker does not support editing. Update Quellora.");
}

editing::EditModel find_edit_model(const AppPaths& paths, const std::string& model_id) {
    auto models = editing::catalog(paths);
    auto found = std::ranges::find(models, model_id, &editing::EditModel::model_id);
    if (found == models.end()) throw AppError::validation("Unknown editing model.");
    return std::move(*found);
}

void ensure_device_reported(AppState& state, const std::string& device) {
    // Copies the list, so the capabilities lock is already released when the search runs.
    const auto devices = state::lock(state.capabilities)->devices;
    if (std::ranges::find(devices, device, &types::DeviceInfo::id) == devices.end()) {
        throw AppError::validation("The selected editing GPU is unavailable.");
    }
}

// The engine executes this program, so only the runtime found at start-up, the one the
// environment names or the one the user picked in the native chooser is accepted, and only as an
// executable regular file. A path the page makes up is never approved.
fs::path approved_runtime(AppState& state, const std::string& requested) {
    std::error_code ec;
    // Resolves symbolic links, so the checks below and the path finally handed to the engine
    // concern the real file and not a link to it. A path that does not exist fails here.
    const fs::path canonical = fs::canonical(fs::path(requested), ec);
    if (ec) throw AppError::io(ec);
    const auto status = fs::status(canonical, ec);
    if (ec || !fs::is_regular_file(status)) throw AppError::validation("Choose the native editing runtime.");
    const std::string found_at_start = state.edit_runtime_path.copy();
    const std::string picked = state.chosen_edit_runtime.copy();
    // getenv gives null when the variable is not set, hence the test of `named` before it is
    // compared.
    const char* named = std::getenv("QUELLORA_EDIT_RUNTIME");
    if (!same_file_path(canonical, found_at_start) && !same_file_path(canonical, picked) &&
        !(named && same_file_path(canonical, named))) {
        throw AppError::validation(
            "Pick the editing runtime with Choose runtime\u2026, or set QUELLORA_EDIT_RUNTIME to its path and restart "
            "Quellora.");
    }
    // One execute bit of the three is enough: mode 0644 is refused, 0744 passes.
    constexpr auto any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if ((status.permissions() & any_exec) == fs::perms::none) {
        throw AppError::validation("The editing runtime is not executable.");
    }
    return canonical;
}

types::MediaItem editable_image(AppState& state, const std::string& media_id) {
    std::optional<types::MediaItem> item = state::lock(state.database)->get_media(media_id);
    if (!item) throw AppError::validation("Choose an image to edit.");
    std::error_code ec;
    // The file is looked at again because it may have been moved or deleted since it was probed;
    // an error during that look counts as no file.
    if (item->kind != "image" || item->probe_status != "ready" || !fs::is_regular_file(fs::path(item->path), ec)) {
        throw AppError::validation("Wait for a valid image preview before editing.");
    }
    return std::move(*item);
}

}  // namespace

fs::path edit_output_path(const fs::path& folder, const std::string& media_path, const std::string& job_id) {
    const std::string stem = utf8::decode_lossy(fs::path(media_path).stem().native());
    // Starts empty because an edit produces a single file, so no other output of the same run has
    // a name to keep clear of.
    ReservedOutputs reserved;
    return free_output_path(folder, stem, fmt::format("_quellora_edit_{}", job_id.substr(0, kJobIdPrefix)), "png",
                            reserved);
}

// Combines the three sources of a request: paths and id settled by the plan, the image path from
// the stored item rather than from the page, and the settings from the input, which must have been
// validated before.
json::Value build_edit_request(const EditJobPlan& plan, const types::MediaItem& media,
                               const editing::StartEditInput& input) {
    return json::Value{
        {"type", "edit_job_request"},
        {"data",
         {
             {"job_id", plan.job_id},
             {"image_path", media.path},
             {"output_path", path_text(plan.output_path)},
             {"model_id", input.model_id},
             {"bundle_dir", path_text(plan.bundle_dir)},
             {"runtime_path", path_text(plan.runtime)},
             {"prompt", input.prompt},
             {"device", input.device},
             {"max_dimension", input.max_dimension},
             {"steps", input.steps},
             {"seed", input.seed},
             {"accepted_terms", input.accepted_terms},
         }},
    };
}

void start_edit(const std::shared_ptr<AppState>& shared_state, const std::shared_ptr<AppHandle>& shared_handle,
                const editing::StartEditInput& input) {
    AppState& state = *shared_state;
    // Held until the function returns, so the idle check below still holds when the job is
    // inserted and dispatched.
    auto operation = lock_operation(state);
    ensure_not_installing(state);
    ensure_queue_idle(state);
    ensure_engine_can_edit(state);
    const editing::EditModel model = find_edit_model(state.paths, input.model_id);
    // validate returns a message only when it refuses, for which it also gets the model's terms
    // requirement and installed state. This comes before any folder is prepared or job stored.
    if (auto message = editing::validate(input, model.terms_acceptance_required, model.installed)) {
        throw AppError::validation(*message);
    }
    ensure_device_reported(state, input.device);

    EditJobPlan plan;
    plan.runtime = approved_runtime(state, input.runtime_path);
    const types::MediaItem media = editable_image(state, input.media_id);
    const fs::path folder = prepare_output_directory(state.paths, input.output_directory);
    ensure_output_folder_writable(folder);
    // The id has to exist before the output path, which contains its first characters.
    plan.job_id = uuid::v4();
    plan.output_path = edit_output_path(folder, media.path, plan.job_id);
    // The folder is named after the family, so models of one family share it.
    plan.bundle_dir = state.paths.models_dir / model.family;

    const std::string request = json::to_compact(build_edit_request(plan, media, input));
    // The job is stored before dispatching, and the database lock ends with this statement, so it
    // is not held during the dispatch.
    state::lock(state.database)->insert_job(plan.job_id, media.id, request);
    worker::dispatch_raza_locked(shared_state, shared_handle);
    state::emit_state_changed(*shared_handle);
}

void note_chosen_file(AppState& state, std::string_view purpose, const std::string& path) {
    // Choices made for other purposes are ignored. A new pick replaces the previous one, so
    // approved_runtime accepts only the latest.
    if (purpose == kEditRuntimeChooser) *state::lock(state.chosen_edit_runtime) = path;
}

// The page supplies a model id and one of two words; the address itself comes from the catalog, so
// the page cannot have an address of its own opened.
void open_edit_link(AppState& state, AppHandle& handle, const std::string& model_id, const std::string& link) {
    const editing::EditModel model = find_edit_model(state.paths, model_id);
    std::string address;
    if (link == "license") {
        address = model.license_url;
    } else if (link == "source") {
        address = model.source_url;
    } else {
        throw AppError::validation("Unknown link.");
    }
    // The callback decides the error type: a failure to open is reported as a validation error
    // with the opener's reason as its text.
    open_with_default(handle, address, [](const std::string& reason) { return AppError::validation(reason); });
}

}  // namespace quellora::commands
