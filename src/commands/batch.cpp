/*
 * Turns a batch request into stored jobs and then asks the worker side to dispatch. start_jobs
 * first validates the settings, codec choice, batch size, output folder and models, then reads the
 * media rows, builds each job's request in memory, and only then writes them all in one
 * transaction. The catalog and database locks are each taken in a scope of their own and released
 * before the next stage. A refusal before the transaction is thrown as an error and leaves no job
 * rows behind.
 */
#include "commands/batch.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "commands/guards.hpp"
#include "commands/job_request.hpp"
#include "commands/model_selection.hpp"
#include "commands/settings_validation.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "worker/dispatch.hpp"

namespace quellora::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoCodecs =
    "H.264 and HEVC export use the codecs of this system or an FFmpeg installed on this computer. Install FFmpeg and "
    "select it under Advanced settings \u2192 Video, or choose AV1, VP9 or FFV1.";

// Media whose job has any other status may be queued again.
bool is_inflight(const std::string& status) {
    return status == "queued" || status == "starting" || status == "running" || status == "cancelling";
}

// The engine reported system codecs, or found an FFmpeg installation.
bool codecs_available(AppState& state) {
    // A local copy, so the iterators below stay valid without holding the shared capabilities.
    const json::Value media = state.capabilities.copy().media;
    if (!media.is_object()) return false;
    const auto system = media.find("system_codecs");
    if (system != media.end() && system->is_object()) return true;
    const auto external = media.find("external_ffmpeg");
    if (external == media.end() || !external->is_object()) return false;
    const auto detected = external->find("detected");
    // An external_ffmpeg object alone is not enough: its detected array must have at least one
    // entry.
    return detected != external->end() && detected->is_array() && !detected->empty();
}

// A job row prepared outside the transaction, with its request already serialised, so that the
// transaction has nothing left to do but insert.
struct PendingJob {
    std::string id;
    std::string media_id;
    std::string request_json;
};

// The media rows of the batch, in request order, and the outputs already promised to jobs in
// flight. Everything is read under one hold of the database lock.
struct StoredBatchView {
    std::vector<types::MediaItem> items;
    ReservedOutputs reserved;
};

// Throws at the first media id that is busy or has no row, which drops the partly filled view and
// releases the lock.
StoredBatchView read_batch_media(AppState& state, const types::StartBatchInput& input) {
    StoredBatchView view;
    auto database = state::lock(state.database);
    std::unordered_set<std::string> busy_media;
    for (const auto& job : database->list_jobs()) {
        if (is_inflight(job.status)) busy_media.insert(job.media_id);
    }
    for (const auto& id : input.media_ids) {
        if (busy_media.contains(id)) throw AppError::validation("one or more selected items are already running or queued");
        auto item = database->get_media(id);
        if (!item) throw AppError::validation("a selected media item no longer exists");
        view.items.push_back(std::move(*item));
    }
    for (auto& output : database->inflight_output_paths()) view.reserved.insert(fs::path(std::move(output)));
    return view;
}

void check_item(const types::MediaItem& item, const types::StartBatchInput& input) {
    if (item.probe_status == "failed") {
        throw AppError::validation(fmt::format("{} could not be opened: {}", item.name, item.error));
    }
    if (item.probe_status != "ready") {
        throw AppError::validation(fmt::format("the preview for {} is still being prepared", item.name));
    }
    // With the error_code overload a failed lookup returns false instead of throwing, so an
    // unreachable path gets the same message as a deleted file.
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(item.path), ec)) {
        throw AppError::validation(fmt::format("{} is no longer available", item.name));
    }
    // Compares two yes/no answers: a video task with a non-video item fails, and so does any other
    // task with a video. Differences among non-video tasks and kinds are not told apart here.
    if ((input.task == "video") != (item.kind == "video")) {
        throw AppError::validation("the chosen task does not match one or more media items");
    }
}

}  // namespace

// Copies the batch input field by field into the record that validate_settings checks. An input
// field left out here escapes that validation. The interface scale is not taken from the input, so
// it gets the fixed value 100.
types::UiSettings settings_image(const types::StartBatchInput& input) {
    types::UiSettings s;
    s.interface_scale = 100;
    s.batch_mode = input.batch_mode;
    s.task = input.task;
    s.selected_model_id = input.model_id;
    s.selected_video_model_id = input.video_model_id;
    s.preprocess_model_id = input.preprocess_model_id;
    s.custom_model_path = input.custom_model_path;
    s.output_scale = input.output_scale;
    s.output_directory = input.output_directory;
    s.output_format = input.output_format;
    s.preserve_metadata = input.preserve_metadata;
    s.jpeg_quality = input.jpeg_quality;
    s.device_id = input.device;
    s.tile_size = input.tile_size;
    s.halo = input.halo;
    s.precision = input.precision;
    s.safe_memory = input.safe_memory;
    s.deflicker = input.deflicker;
    s.deflicker_window = input.deflicker_window;
    s.video_container = input.video_container;
    s.video_codec = input.video_codec;
    s.external_ffmpeg_path = input.external_ffmpeg_path;
    s.video_hdr_mode = input.video_hdr_mode;
    s.video_target_resolution = input.video_target_resolution;
    s.video_low_memory = input.video_low_memory;
    s.video_crf = input.video_crf;
    s.neural_engine = input.neural_engine;
    s.enable_face_model = input.enable_face_model;
    s.face_fidelity = input.face_fidelity;
    s.enable_live_preview = input.enable_live_preview;
    s.allow_unsafe_pickle_model = input.allow_unsafe_pickle_model;
    return s;
}

void start_jobs(const std::shared_ptr<AppState>& shared_state, const std::shared_ptr<AppHandle>& shared_handle,
                const types::StartBatchInput& input) {
    AppState& state = *shared_state;
    auto operation = begin_state_change(state);

    const bool codecs = codecs_available(state);
    validate_settings(settings_image(input));
    // A path of nothing but blanks counts as no path. For example, hevc with a blank path and no
    // codecs reported is refused, while av1 passes this test in the same situation.
    if (input.task == "video" && (input.video_codec == "h264" || input.video_codec == "hevc") &&
        utf8::trim(input.external_ffmpeg_path).empty() && !codecs) {
        throw AppError::validation(std::string(kNoCodecs));
    }
    // An empty batch and one of 10001 items are both refused; 10000 is still accepted.
    if (input.media_ids.empty() || input.media_ids.size() > kMaxBatchSize) {
        throw AppError::validation("invalid batch size");
    }
    const fs::path output_folder = prepare_output_directory(state.paths, input.output_directory);
    ensure_output_folder_writable(output_folder);
    ModelSelection selection;
    {
        // The selection is assigned to a variable outside this block, so the catalog lock can end
        // here, before the database is locked.
        auto catalog = state::lock(state.catalog);
        selection = resolve_model_selection(*catalog, input);
    }
    StoredBatchView batch = read_batch_media(state, input);
    // Runs after the media were read, so a busy or missing item is reported ahead of this error.
    if (input.media_ids.size() > 1 && !input.batch_mode) {
        throw AppError::validation("single mode accepts exactly one media item");
    }

    // Every item is checked and its request built before anything is stored.
    std::vector<PendingJob> pending;
    pending.reserve(batch.items.size());
    for (const auto& item : batch.items) {
        check_item(item, input);
        std::string job_id = uuid::v4();
        // The reserved set holds the output paths of jobs already in flight, so naming has to take
        // more into account than the files that exist in the folder.
        const fs::path output = unique_output_path(output_folder, item.path, input, batch.reserved);
        const json::Value request = build_job_message(job_id, output, item, state.paths.work_dir, input, selection);
        // Moves job_id away, so the request, which also needs the id, has to be built before this
        // line.
        pending.push_back({std::move(job_id), item.id, json::to_compact(request)});
    }

    // All jobs of the batch or none.
    {
        // The database lock ends with this block, before the dispatch below starts.
        auto database = state::lock(state.database);
        database->in_transaction([&] {
            for (const auto& job : pending) database->insert_job(job.id, job.media_id, job.request_json);
        });
    }
    try {
        worker::dispatch_raza_locked(shared_state, shared_handle);
    } catch (...) {
        // The jobs are stored: the page must see them before it hears of the failed dispatch.
        state::emit_state_changed(*shared_handle);
        // The rethrow does not take back the insert: the caller gets an error while the jobs stay
        // stored.
        throw;
    }
    state::emit_state_changed(*shared_handle);
}

}  // namespace quellora::commands
