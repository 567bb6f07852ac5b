/*
 * Saves the settings, builds a diagnostic text and asks the worker for its capabilities. A save
 * takes the state-change guard, refuses while a job is active, validates, and only then writes.
 * The summary draws its counts and runtime values from one snapshot, while the refresh just sends
 * a request and returns no result.
 */
#include "commands/settings_commands.hpp"

#include <map>

#include "core/error.hpp"
#include "commands/guards.hpp"
#include "commands/settings_store.hpp"
#include "commands/settings_validation.hpp"
#include "worker/apply.hpp"
#include "worker/headless_smoke.hpp"
#include "worker/supervisor.hpp"

namespace quellora::commands {

void save_settings(AppState& state, types::UiSettings settings) {
    auto operation = begin_state_change(state);
    bool busy = false;
    {
        // The runtime lock ends with this scope, so it is not held during validation or the file
        // write.
        auto runtime = state::lock(state.runtime);
        busy = !runtime->active_job_id.empty();
    }
    if (busy) throw AppError::validation("Finish or cancel the current queue before changing settings.");
    validate_settings(settings);
    // The marker of the codec step: a record without it reads false, and the next load would then
    // take this document for one from before the step and turn a chosen "av1" into "auto".
    settings.automatic_video_format = true;
    save_settings_document(state, std::move(settings));
}

std::string diagnostic_summary(AppState& state) {
    const AppSnapshot snapshot = state.snapshot();
    std::uint64_t image_models = 0;
    for (const auto& model : snapshot.catalog.models) image_models += model.installed ? 1 : 0;
    std::uint64_t video_models = 0;
    for (const auto& model : snapshot.catalog.video_models) video_models += model.installed ? 1 : 0;
    std::map<std::string, std::uint64_t> status_counts;
    // A status not seen before starts at 0, so two jobs of one status and one of another give 2
    // and 1. Statuses that no job has are left out, and the map keeps the keys sorted.
    for (const auto& job : snapshot.jobs) ++status_counts[job.status];

    // Starting from an array gives [] and not null when there are no devices. Fields are picked
    // one by one, so a field added to the device type stays out until it is listed here.
    json::Value devices = json::Value::array();
    for (const auto& device : snapshot.capabilities.devices) {
        devices.push_back({{"id", device.id},
                           {"name", device.name},
                           {"supports_fp16", device.supports_fp16},
                           {"total_memory", device.total_memory},
                           {"type", device.type}});
    }
    // Jobs appear as status totals and media as a count; neither list is written out. An absent
    // engine or video_memory becomes null, so its key stays present.
    json::Value summary = {
        {"app_version", snapshot.app_version},
        {"architecture", std::string(headless_smoke::architecture())},
        {"catalog_revision", snapshot.catalog.catalog_revision},
        {"devices", std::move(devices)},
        {"engine", snapshot.engine ? json::to_value(*snapshot.engine) : json::Value(nullptr)},
        {"installed_image_models", image_models},
        {"installed_video_models", video_models},
        {"job_status_counts", status_counts.empty() ? json::Value::object() : json::Value(status_counts)},
        {"media_count", static_cast<std::uint64_t>(snapshot.media.size())},
        {"memory_pressure", snapshot.capabilities.system_memory_pressure_level},
        {"platform", "linux"},
        {"privacy", "File paths and media names omitted"},
        {"protocol_version", snapshot.protocol_version},
        {"video_memory", snapshot.runtime.video_memory ? *snapshot.runtime.video_memory : json::Value(nullptr)},
        {"worker", snapshot.runtime.worker},
    };
    return json::to_indented(summary);
}

void refresh_capabilities(AppState& state) {
    worker::send(state, worker::capabilities_request());
}

}  // namespace quellora::commands
