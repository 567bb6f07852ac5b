#pragma once
// Cancelling the whole queue: waiting jobs are cancelled in the store, the active job (or
// benchmark) is asked to stop with a "cancel_request".
#include "core/app_handle.hpp"
#include "app/state.hpp"

namespace quellora::commands {

void cancel_jobs(AppState& state, AppHandle& handle);

json::Value cancel_request(const std::string& job_id);

}  // namespace quellora::commands
