#pragma once
// The restart after a successful installation: through the user's service manager when the
// program runs as one of its own service units, otherwise by the shell.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"

namespace quellora::updates {

// The unit named by the last path component of the first line of `cgroup` (the text of
// /proc/self/cgroup) that is "quellora-*.service" without blanks; nothing when no line is.
std::optional<std::string> service_unit(std::string_view cgroup);

// The program the shell's restart starts: the AppImage file when the program runs from one (the
// copy mounted from it is the old version even after the file was replaced), else the program
// file captured at start-up (where a portable update puts the new one).
std::filesystem::path program_to_restart();

// With a unit: "systemctl --user --no-block restart UNIT", then the shell exits with 0. Without one
// (or without a readable `cgroup_file`): the shell restarts the program. Throws AppError Io when
// systemctl cannot start, Validation when it fails.
void restart_application(AppHandle& handle, const std::filesystem::path& cgroup_file = "/proc/self/cgroup");

}  // namespace quellora::updates
