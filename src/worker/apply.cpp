/*
 * Applies messages from the engine to the shared application state. The handshake runs in steps,
 * each reply prompting the next request: worker_ready sends the handshake request, and an accepted
 * engine_info stores the engine and asks for capabilities. Media and preview messages update the
 * database or the pictures held in the runtime state. Each shared part is reached through its own
 * lock. A message type not handled here is passed on to the job handler and then to the benchmark
 * handler.
 */
#include "worker/apply.hpp"

#include <cstdio>
#include <utility>

#include "core/error.hpp"
#include "app/state.hpp"
#include "json/record.hpp"
#include "worker/engine_trial.hpp"
#include "worker/readers.hpp"
#include "worker/supervisor.hpp"

namespace quellora::worker {

namespace {

// Turns a JSON conversion failure into an AppError, so a malformed engine record reaches the
// caller as the application's own error type.
template <class T>
T read_record(const json::Value& data) {
    try {
        return json::from_value<T>(data);
    } catch (const json::Error& e) {
        throw AppError::json(e.what());
    }
}

// The inner block releases the runtime lock before the handshake request is sent.
void worker_ready(AppState& state) {
    {
        auto runtime = state::lock(state.runtime);
        runtime->worker = "negotiating";
        runtime->status_title = "Checking engine";
        runtime->status_detail = "Negotiating a compatible inference protocol.";
    }
    send(state, handshake_request());
}

void engine_info(AppState& state, const json::Value& data) {
    auto info = read_record<types::EngineInfo>(data);
    // Thrown before anything is stored or sent, so an incompatible engine neither replaces the
    // recorded one nor gets a capabilities request.
    if (std::string mismatch = info.protocol_mismatch(); !mismatch.empty()) throw AppError::worker(mismatch);
    *state::lock(state.engine) = std::move(info);
    // The count of exits in a row starts again only once the engine proves itself (EngineTrial).
    state::lock(state.worker.trial)->handshake_at = EngineTrial::Clock::now();
    send(state, capabilities_request());
    // Ready only once the suspects, if any, are read alone: no job is sent beside them meanwhile.
    queue_probes_after_handshake(state);
    // Asked before the runtime lock is taken, so that lock is not held during the call.
    const bool checking_file = isolating(state);
    auto runtime = state::lock(state.runtime);
    runtime->worker = "ready";
    show_ready_texts(*runtime, checking_file);
}

void capabilities_info(AppState& state, const json::Value& data) {
    auto capabilities = read_record<types::CapabilityInfo>(data);
    // The exchange clears the flag as it reads it, so later capability messages, as after an
    // engine restart, do not choose a device again.
    if (state.fresh_install.exchange(false)) {
        if (auto device = first_run_device(capabilities.devices)) {
            bool changed = false;
            {
                auto settings = state::lock(state.settings);
                // Only the "cpu" setting is replaced; any other device already set stays.
                if (settings->device_id == "cpu") {
                    settings->device_id = *device;
                    changed = true;
                }
            }
            // Saving happens after the block above has released the settings lock.
            if (changed) {
                try {
                    state.persist_settings();
                } catch (const AppError& e) {
                    // A failed save is only logged: the new device stays in the settings in
                    // memory, and the capabilities are still stored below.
                    std::fprintf(stderr, "Could not save the first-run device: %s\n", e.display().c_str());
                }
            }
        }
    }
    *state::lock(state.capabilities) = std::move(capabilities);
}

void media_info(AppState& state, const json::Value& data) {
    std::string path = string(data, "media_path");
    std::string b64 = string(data, "jpeg_base64");
    std::string preview = b64.empty() ? std::string() : jpeg_data_url(b64);
    database::MediaProbe probe{string(data, "media_kind"), integer(data, "width"), integer(data, "height"),
                               integer(data, "frame_count"), number(data, "fps"), number(data, "duration_seconds"),
                               preview, string(data, "hdr_format"), string(data, "audio_warning")};
    state::lock(state.database)->update_media_probe(path, probe);
    // A path the database knows as media needs nothing more; for any other, the picture may belong
    // to the latest output.
    if (state::lock(state.database)->get_media_by_path(path)) return;
    if (preview.empty()) return;
    auto runtime = state::lock(state.runtime);
    // The result preview changes only while no job is active and only for the latest output, so a
    // late answer about an older file cannot replace it.
    if (runtime->active_job_id.empty() && path == runtime->last_output_path) runtime->result_preview_data_url = preview;
}

void preview_ready(AppState& state, const json::Value& data) {
    auto it = data.is_object() ? data.find("jpeg_base64") : data.end();
    // Without a text picture the message is dropped and the previews stay as they were.
    if (!data.is_object() || it == data.end() || !it->is_string()) return;
    std::string path = string(data, "image_path");
    std::string url = jpeg_data_url(it->get<std::string>());
    auto runtime = state::lock(state.runtime);
    if (path == runtime->comparison_output_path) {
        // A picture that is not Base64 gives no URL; the pane must then show an error, not nothing.
        runtime->comparison_preview_data_url = url;
        runtime->comparison_error = url.empty() ? "The comparison preview could not be read." : "";
    }
    // Tested apart from the comparison above, since one path can be both the compared picture and
    // the latest output.
    if (runtime->active_job_id.empty() && path == runtime->last_output_path) runtime->result_preview_data_url = url;
}

}  // namespace

std::optional<std::string> first_run_device(const std::vector<types::DeviceInfo>& devices) {
    for (const auto& d : devices) {
        // The first match in the engine's order wins: from "cpu", "cuda:0", "mps" the answer is
        // "cuda:0".
        if (d.id == "mps" || d.id == "cuda" || d.id.starts_with("cuda:")) return d.id;
    }
    return std::nullopt;
}

json::Value media_probe_request(AppState& state, const std::string& media_path) {
    // Copied out in one statement, so the settings lock is released before the request is built.
    std::string ffmpeg = state::lock(state.settings)->external_ffmpeg_path;
    return request("media_probe_request",
                   {{"external_ffmpeg", ffmpeg}, {"max_dimension", 2048}, {"media_path", media_path}});
}

// True means the type belongs here, even if the message changed nothing; false lets
// apply_worker_envelope try the next handler. Errors thrown by a handler pass through to the
// caller.
bool apply_engine_message(AppState& state, const WorkerEnvelope& envelope) {
    const auto& type = envelope.type;
    const auto& data = envelope.data;
    if (type == "worker_ready") {
        worker_ready(state);
    } else if (type == "engine_info") {
        engine_info(state, data);
    } else if (type == "capabilities_info") {
        capabilities_info(state, data);
    } else if (type == "protocol_error") {
        auto runtime = state::lock(state.runtime);
        runtime->worker = "failed";
        runtime->status_title = "Engine incompatible";
        runtime->status_detail = string(data, "message");
    } else if (type == "media_info") {
        media_info(state, data);
    } else if (type == "media_probe_failed") {
        state::lock(state.database)->fail_media_probe(string(data, "media_path"), string(data, "error_message"));
    } else if (type == "preview_ready") {
        preview_ready(state, data);
    } else if (type == "preview_failed") {
        auto runtime = state::lock(state.runtime);
        // A failure for a picture no longer being compared is ignored, so it cannot clear the
        // current one.
        if (string(data, "image_path") == runtime->comparison_output_path) {
            runtime->comparison_preview_data_url.clear();
            runtime->comparison_error = string(data, "error_message");
        }
    } else {
        return false;
    }
    return true;
}

void apply_worker_envelope(AppState& state, const WorkerEnvelope& envelope) {
    // The first handler to return true ends the search, so a type claimed here never reaches the
    // job or benchmark handlers.
    if (apply_engine_message(state, envelope)) return;
    if (apply_job_message(state, envelope)) return;
    apply_benchmark_message(state, envelope);
}

}  // namespace quellora::worker
