// Job messages: start, stages, tile and frame progress, previews, memory readings, final messages.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "app/state.hpp"
#include "worker/apply.hpp"
#include "worker/readers.hpp"
#include "worker/run_outcome.hpp"

namespace quellora::worker {

namespace {

// The store is updated first, so an exception there leaves the status as it was. Its lock is a
// temporary that ends with the statement, before the status is locked.
void job_started(AppState& state, const json::Value& data) {
    std::string id = string(data, "job_id");
    state::lock(state.database)->set_job_status(id, "running");
    auto r = state::lock(state.runtime);
    // From here on the handlers that compare job ids (stage progress, memory readings, live
    // previews) accept this job's messages and drop those of others.
    r->active_job_id = id;
    // Memory readings, timings, tile size and preview belong to the previous job and must not show
    // up under the new one.
    r->video_memory.reset();
    r->status_title = "Processing";
    r->status_detail = "Preparing the selected model.";
    r->elapsed_seconds = 0;
    r->estimated_remaining_seconds = 0;
    r->throughput = 0;
    r->throughput_unit = "tiles/s";
    r->active_tile_size = 0;
    r->result_preview_data_url.clear();
}

// Serves tiled enhancement and step-based editing alike: the "unit" field picks the wording, while
// the counts come from the same tile fields. The store receives the percentage as reported, the
// status a clamped one.
void progress(AppState& state, const json::Value& data) {
    double percentage = number(data, "percentage");
    state::lock(state.database)->update_job_progress(string(data, "job_id"), percentage);
    const bool steps = string(data, "unit") == "steps";
    const std::uint64_t completed = integer(data, "completed_tiles");
    const double elapsed = number(data, "elapsed_seconds");
    const double remaining = number(data, "estimated_remaining_seconds");
    auto r = state::lock(state.runtime);
    r->progress = clamp_percent(percentage);
    r->status_title = steps ? "Editing" : "Enhancing";
    std::string detail = string(data, "detail");
    // A detail text from the engine wins over the composed one. Without it, 3 completed of 12
    // gives "3 of 12 tiles" followed by the remaining time.
    r->status_detail = !detail.empty() ? detail
                                       : fmt::format("{} of {} {}{}", completed, integer(data, "total_tiles"),
                                                     steps ? "steps" : "tiles", eta_suffix(remaining));
    r->elapsed_seconds = elapsed;
    r->estimated_remaining_seconds = remaining;
    // This is the average since the start, not the current speed: 30 tiles in 12 seconds give 2.5
    // tiles/s. The test on elapsed avoids a division by zero in the first report.
    r->throughput = elapsed > 0 ? static_cast<double>(completed) / elapsed : 0;
    r->throughput_unit = steps ? "steps/s" : "tiles/s";
    r->active_tile_size = static_cast<std::uint32_t>(integer(data, "active_tile_size"));
    r->device_free_memory = integer(data, "device_free_memory");
    r->device_allocated_memory = integer(data, "device_allocated_memory");
    r->live_system_ram_available = integer(data, "system_ram_available");
    r->live_memory_pressure_percent = number(data, "system_memory_pressure_percent");
}

// Moves the bar within a frame. It updates only the status; the stored progress of a video
// advances in video_frame_completed, once per finished frame.
void video_tile_progress(AppState& state, const json::Value& data) {
    const std::uint64_t fi = integer(data, "frame_index"), ct = integer(data, "completed_tiles"),
                        tt = integer(data, "total_tiles"), tf = integer(data, "total_frames");
    // The zero-based frame index equals the number of frames before this one, and the tiles add a
    // fraction. Frame index 4 with 3 of 12 tiles is position 4.25, which is 42.5% of 10 frames.
    // Without a tile total the fraction is 0.
    const double position =
        static_cast<double>(fi) + (tt != 0 ? static_cast<double>(ct) / static_cast<double>(tt) : 0.0);
    auto r = state::lock(state.runtime);
    r->progress = tf != 0 ? clamp_percent(position / static_cast<double>(tf) * 100) : 0;
    r->status_title = "Enhancing video";
    r->elapsed_seconds = number(data, "elapsed_seconds");
    r->estimated_remaining_seconds = number(data, "estimated_remaining_seconds");
    r->active_tile_size = static_cast<std::uint32_t>(integer(data, "active_tile_size"));
    // Without an estimate the text depends on the position: 0 means that nothing is done yet, so
    // the first tile is still being measured; anything above it reads as finishing the frame.
    std::string suffix = r->estimated_remaining_seconds > 0 ? eta_suffix(r->estimated_remaining_seconds)
                         : position != 0                     ? " · Finishing frame"
                                                             : " · ETA: measuring first tile…";
    r->status_detail = fmt::format("Frame {} of {} · Tile {} / {}{}", fi + 1, tf, ct, tt, suffix);
}

// Maps a stage key to its title by a linear search; an unknown key gets the general title, so a
// new engine stage still shows something sensible. The views refer to string literals and stay
// valid after the call.
std::string_view video_stage_title(std::string_view stage) {
    static constexpr std::pair<std::string_view, std::string_view> titles[] = {
        {"saving", "Saving video"},
        {"encoding", "Encoding clip"},
        {"decoding", "Decoding enhanced clip"},
        {"enhancing", "Enhancing clip"},
        {"finishing", "Finishing clip"},
        {"loading_model", "Loading video model"},
        {"reading_frames", "Reading video frames"},
        {"preparing_clip", "Preparing clip"},
        {"verifying_model", "Checking model files"},
        {"external_decode", "Converting the source with your FFmpeg"},
        {"external_encode", "Encoding with your FFmpeg"},
    };
    for (const auto& [key, title] : titles)
        if (key == stage) return title;
    return "Processing video";
}

void video_stage_progress(AppState& state, const json::Value& data) {
    auto r = state::lock(state.runtime);
    // A late message of another job must not overwrite the status. The comparison happens under
    // the status lock, so the active id cannot change between this check and the writes below.
    if (string(data, "job_id") != r->active_job_id) return;
    const std::string stage = string(data, "stage");
    r->status_title = std::string(video_stage_title(stage));
    const double total_frames = number(data, "total_frames");
    // Without a frame total the bar keeps its last value instead of falling back to 0.
    if (total_frames > 0) r->progress = clamp_percent(number(data, "frames_processed") / total_frames * 100);
    r->estimated_remaining_seconds = number(data, "estimated_remaining_seconds");
    if (stage == "saving") {
        r->status_detail = "Finalizing video timing and audio…";
    } else {
        // Each part ends with its own separator and is left out when its total is 0. With 2 of 8
        // units, frame_index 16 and 120 frames the text starts "2 / 8 · From frame 17 of 120 · ".
        std::string counts = integer(data, "total") != 0
                                 ? fmt::format("{} / {} · ", integer(data, "completed"), integer(data, "total"))
                                 : std::string();
        std::string frames = integer(data, "total_frames") != 0
                                 ? fmt::format("From frame {} of {} · ", integer(data, "frame_index") + 1,
                                               integer(data, "total_frames"))
                                 : std::string();
        // The suffix starts with the separator that the parts before it already end with, so it is
        // cut off here. The length is taken from the literal because the middle dot is more than
        // one byte in UTF-8.
        std::string eta = r->estimated_remaining_seconds > 0
                              ? eta_suffix(r->estimated_remaining_seconds).substr(std::string_view(" · ").size())
                              : "ETA: measuring first clip…";
        r->status_detail = counts + frames + eta;
    }
    r->elapsed_seconds = number(data, "elapsed_seconds");
    r->throughput_unit = "frames/s";
}

// Writes the video's progress to the store as well as to the status: 30 of 120 frames are 25%, and
// an unknown total counts as 0%.
void video_frame_completed(AppState& state, const json::Value& data) {
    const std::uint64_t fp = integer(data, "frames_processed"), tf = integer(data, "total_frames");
    const double percent = tf != 0 ? static_cast<double>(fp) / static_cast<double>(tf) * 100 : 0;
    state::lock(state.database)->update_job_progress(string(data, "job_id"), percent);
    const double elapsed = number(data, "elapsed_seconds");
    const double remaining = number(data, "estimated_remaining_seconds");
    auto r = state::lock(state.runtime);
    r->progress = clamp_percent(percent);
    r->status_title = "Enhancing video · Labs";
    r->status_detail = fmt::format("Frame {} of {}{}", fp, tf, eta_suffix(remaining));
    // Without a finished frame or a measured time there is no speed to compute, so the earlier
    // timings and throughput stay.
    if (fp != 0 && elapsed > 0) {
        r->elapsed_seconds = elapsed;
        r->estimated_remaining_seconds = remaining;
        r->throughput = static_cast<double>(fp) / elapsed;
        r->throughput_unit = "frames/s";
    }
    std::string b64 = string(data, "jpeg_base64");
    // A message without a picture leaves the previous preview in place.
    if (!b64.empty()) r->result_preview_data_url = jpeg_data_url(b64);
}

void video_memory(AppState& state, const json::Value& data) {
    auto r = state::lock(state.runtime);
    if (string(data, "job_id") != r->active_job_id) return;
    // The whole payload is kept as received, next to the single figures copied below.
    r->video_memory = data;
    // For a payload that is not an object the iterator is only a placeholder, and the object test
    // in the condition keeps it from being used. The GPU figures are taken only when the flag is a
    // boolean true; otherwise the last ones stay. System memory is updated either way.
    auto gpu = data.is_object() ? data.find("gpu_sample_available") : data.end();
    if (data.is_object() && gpu != data.end() && gpu->is_boolean() && gpu->get<bool>()) {
        r->device_free_memory = integer(data, "device_free_memory");
        r->device_allocated_memory = integer(data, "device_allocated_memory");
    }
    r->live_system_ram_available = integer(data, "system_ram_available");
}

// The store is settled before the status: the job is marked as finished, its duration is recorded,
// and only then is its end read back for settle_job. An exception on the way leaves the status
// untouched, still naming the job as active.
void job_completed(AppState& state, const json::Value& data) {
    const std::string id = string(data, "job_id");
    const std::string output = string(data, "output_path");
    const double elapsed = number(data, "elapsed_seconds");
    state::lock(state.database)->finish_job(id, "completed", output, "");
    state::lock(state.database)->record_job_duration(id, elapsed);
    const JobEnd end = read_job_end(state, id);
    auto r = state::lock(state.runtime);
    r->active_job_id.clear();
    r->result_preview_data_url.clear();
    r->progress = 100;
    r->last_output_path = output;
    r->status_title = "Complete";
    r->status_detail = "The output was written successfully.";
    // Takes the longer of the two times: 41 seconds of inference and 44 elapsed give 44. If one of
    // them is NaN, fmax returns the other.
    r->elapsed_seconds = std::fmax(number(data, "inference_seconds"), elapsed);
    r->estimated_remaining_seconds = 0;
    // Runs last and with the status still locked, so nothing it writes there is overwritten by the
    // lines above.
    settle_job(state, *r, id, end);
}

// The common end of failed and cancelled jobs. The error goes to the store and the detail to the
// status, since the two may differ. No output path is stored, and the bar is left where the job
// stopped rather than set to 100.
void job_ended(AppState& state, const json::Value& data, std::string_view status, const std::string& error,
               std::string_view title, const std::string& detail) {
    const std::string id = string(data, "job_id");
    state::lock(state.database)->finish_job(id, status, "", error);
    const JobEnd end = read_job_end(state, id);
    auto r = state::lock(state.runtime);
    r->active_job_id.clear();
    r->status_title = std::string(title);
    r->status_detail = detail;
    r->estimated_remaining_seconds = 0;
    settle_job(state, *r, id, end);
}

}  // namespace

// Returns false, with nothing changed, for a type that is not a job message. A true result means
// only that the type is known: a handler may still have dropped the message because it names
// another job.
bool apply_job_message(AppState& state, const WorkerEnvelope& envelope) {
    const auto& type = envelope.type;
    const auto& data = envelope.data;
    if (type == "job_started") {
        job_started(state, data);
    } else if (type == "progress") {
        progress(state, data);
    } else if (type == "stage_started") {
        auto r = state::lock(state.runtime);
        // The index counts from 0 and is shown from 1, so index 0 of 2 reads "stage 1/2".
        r->status_title = fmt::format("{} · stage {}/{}", stage_label(string(data, "stage_kind")),
                                      integer(data, "stage_index") + 1, integer(data, "stage_count"));
        r->status_detail = fmt::format("Preparing {}.", string(data, "model_id"));
    } else if (type == "stage_completed") {
        // The right side of an assignment is evaluated first, so the text is built before the
        // status is locked.
        state::lock(state.runtime)->status_detail =
            fmt::format("{} stage complete.", stage_label(string(data, "stage_kind")));
    } else if (type == "video_frame_started") {
        auto r = state::lock(state.runtime);
        r->status_title = "Enhancing video · Labs";
        // No estimate is read from this message; the one left in the status by an earlier message
        // is shown again.
        std::string suffix = r->estimated_remaining_seconds > 0 ? eta_suffix(r->estimated_remaining_seconds)
                                                                : " · ETA: measuring first tile…";
        r->status_detail = fmt::format("Frame {} of {}{}", integer(data, "frame_index") + 1,
                                       integer(data, "total_frames"), suffix);
    } else if (type == "video_tile_progress") {
        video_tile_progress(state, data);
    } else if (type == "video_stage_progress") {
        video_stage_progress(state, data);
    } else if (type == "video_frame_completed") {
        video_frame_completed(state, data);
    } else if (type == "video_memory") {
        video_memory(state, data);
    } else if (type == "live_preview_frame") {
        auto r = state::lock(state.runtime);
        std::string b64 = string(data, "jpeg_base64");
        // A preview is shown only if it belongs to the active job, is of the video kind and holds
        // a picture; otherwise the current one stays.
        if (string(data, "job_id") == r->active_job_id && string(data, "preview_kind") == "video" && !b64.empty())
            r->result_preview_data_url = jpeg_data_url(b64);
    } else if (type == "job_completed" || type == "video_job_completed") {
        job_completed(state, data);
    } else if (type == "job_failed") {
        std::string message = string(data, "error_message");
        // The engine's message is both stored as the job's error and shown to the user.
        job_ended(state, data, "failed", message, "Could not finish", message);
    } else if (type == "job_cancelled") {
        job_ended(state, data, "cancelled", "Cancelled by the user.", "Cancelled", "Temporary output was cleaned up.");
    } else {
        return false;
    }
    return true;
}

}  // namespace quellora::worker
