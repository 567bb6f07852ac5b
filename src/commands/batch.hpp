#pragma once
// Batch start: one StartBatchInput becomes one queued job per media item, each carrying the
// complete engine request it will be sent with, stored all or nothing.
#include <memory>
#include <string>

#include "core/app_handle.hpp"
#include "commands/output_naming.hpp"
#include "app/state.hpp"
#include "types/batch_input.hpp"
#include "types/settings.hpp"

namespace quellora::commands {

inline constexpr std::size_t kMaxBatchSize = 10000;

void start_jobs(const std::shared_ptr<AppState>& shared_state, const std::shared_ptr<AppHandle>& shared_handle,
                const types::StartBatchInput& input);

// The settings record a batch is validated as.
types::UiSettings settings_image(const types::StartBatchInput& input);

}  // namespace quellora::commands
