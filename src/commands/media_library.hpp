#pragma once
// The media library commands: add, probe, select, remove, clear and the launch requests.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "app/state.hpp"
#include "core/launch.hpp"

namespace quellora::commands {

void add_media(AppState& state, AppHandle& handle, const std::vector<std::string>& paths, bool replace);
void probe_path(AppState& state, AppHandle& handle, const std::string& path);
void select_media(AppState& state, AppHandle& handle, const std::string& id);
void remove_media(AppState& state, AppHandle& handle, const std::string& id);
void clear_media(AppState& state, AppHandle& handle);
std::vector<LaunchIntent> take_launch_intents(AppState& state);

// Forgets the newest output and resets the progress fields of the runtime status.
void clear_completed_result(AppState& state);

}  // namespace quellora::commands
