#pragma once
// Finding the image-editing runtime program once at start-up.
#include <filesystem>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/paths.hpp"

namespace quellora::editing {

// Where the runtime may live, in the order they are tried.
struct RuntimeSearch {
    std::optional<std::string> override_path;           // QUELLORA_EDIT_RUNTIME, taken as is
    std::optional<std::filesystem::path> engine_executable;
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> program_path;  // the running executable
};

// The first candidate that is a regular file (links followed), as lossy UTF-8 text, or "".
std::string find_runtime(const RuntimeSearch& search) noexcept;

// The search with this process's environment, active engine, shell resources and executable.
std::string runtime_path(const AppHandle& handle, const AppPaths& paths) noexcept;

}  // namespace quellora::editing
