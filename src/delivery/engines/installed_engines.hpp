#pragma once
// Engines installed into the data folder, one folder per engine identity under raza/engines, and
// the one marked active in raza/active-engine.txt.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/paths.hpp"

namespace quellora::updates {

inline constexpr const char* kActiveEngineFile = "active-engine.txt";
inline constexpr const char* kEngineExecutable = "quellora-worker";

// raza/engines: the identity folders.
std::filesystem::path engines_dir(const std::filesystem::path& raza_dir);

// raza/engines/<id>: the folder of one installed engine identity (its engine in "engine" below it).
std::filesystem::path engine_folder(const std::filesystem::path& raza_dir, std::string_view id);

// An engine identity usable as a folder name: 1 to 128 bytes of ASCII letters, digits, "-", "_".
bool safe_id(std::string_view id) noexcept;

// raza/engines/<id>/engine/quellora-worker of the identity named in raza/active-engine.txt
// (read whole, untrimmed), when that identity is safe and the executable is a regular file (links
// followed). Nothing in every other case. Never throws.
std::optional<std::filesystem::path> active_engine(const AppPaths& paths) noexcept;

}  // namespace quellora::updates
