#include "delivery/models/download_reports.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/state.hpp"
#include "worker/envelope.hpp"

namespace quellora::downloads {

void emit_download_event(AppHandle& handle, std::string_view type, json::Value data) noexcept {
    try {
        handle.emit("worker-message", worker::write_envelope({std::string(type), std::move(data)}));
    } catch (...) {
        // A report that cannot be sent is dropped; the download goes on.
    }
}

void publish_progress(AppState& state, AppHandle& handle, const std::string& model_id, std::uint64_t downloaded,
                      std::uint64_t total) noexcept {
    const double progress =
        total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
    try {
        const double shown = std::min(progress, 100.0);
        auto runtime = state::lock(state.runtime);
        runtime->download_progress = shown;
        runtime->status_detail = fmt::format("Verified download · {:.1f}%", shown);
    } catch (...) {
        // The status is only a mirror of the events; the report goes on without it.
    }
    try {
        // json::Value keeps keys in byte order, the order the page expects.
        json::Value data = json::Value::object();
        data["downloaded_bytes"] = downloaded;
        data["model_id"] = model_id;
        data["progress"] = progress;
        data["total_bytes"] = total;
        emit_download_event(handle, "download-progress", std::move(data));
    } catch (...) {
    }
    state::emit_state_changed(handle);
}

}  // namespace quellora::downloads
