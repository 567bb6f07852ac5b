#pragma once
// How a model download tells the page what it does: the status bar fields of the runtime status
// and "worker-message" envelopes of its own types beside the engine's.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "json/json.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::downloads {

// Emits {"type": type, "data": data} as "worker-message"; never fails.
void emit_download_event(AppHandle& handle, std::string_view type, json::Value data) noexcept;

// Writes the percentage (capped at 100) and "Verified download · {:.1}%" into the runtime status,
// then emits "download-progress" (uncapped percentage) and "state-changed". Never fails.
void publish_progress(AppState& state, AppHandle& handle, const std::string& model_id, std::uint64_t downloaded,
                      std::uint64_t total) noexcept;

}  // namespace quellora::downloads
