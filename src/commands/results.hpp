#pragma once
// Opening finished outputs: only files the system itself produced are handed to the desktop.
#include <filesystem>
#include <string>

#include "core/app_handle.hpp"
#include "app/state.hpp"

namespace quellora::commands {

// The canonical path of an authorised output (a completed job's output or the newest output).
std::filesystem::path authorized_result(AppState& state, const std::string& path);

void open_result(AppState& state, AppHandle& handle, const std::string& path);
void reveal_result(AppState& state, AppHandle& handle, const std::string& path);
void open_output_directory(AppState& state, AppHandle& handle);

}  // namespace quellora::commands
