#pragma once
// Installing the checked and downloaded update: the refusals, a fresh verification, the space
// check, the profile backup, the engine the release needs (kept, adopted from the running one or
// installed from its payload) proven by a handshake, then the hand-over (engine stopped, database
// closed, active engine switched, application package installed) and the restart; a failed
// hand-over puts the previous state back.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "delivery/updates/release_contract.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::updates {

struct CheckedUpdate;

// What an installation reaches outside the delivery module; `live_seams` gives the real ones and
// tests replace single parts.
struct InstallSeams {
    // The engine host: the executable it would start now, stopping it, starting it again.
    std::function<std::filesystem::path()> running_engine;
    std::function<void()> stop_engine;
    std::function<void()> start_engine;
    // The new engine's protocol handshake within the limit: empty on success, else why it failed.
    std::function<std::string(const std::filesystem::path& engine, std::chrono::nanoseconds limit)> handshake;
    std::function<void()> close_database;
    std::function<void()> reopen_database;
    // The application package, by the checked update's package kind.
    std::function<void(const std::filesystem::path& package, const CheckedUpdate& update)> install_native;
    std::function<void(const std::filesystem::path& updates_dir, std::uint64_t unpacked_size)> install_portable;
    std::function<void()> restart;
    // Bytes that unprivileged users may still write on the file system of a directory.
    std::function<std::uint64_t(const std::filesystem::path& dir)> available_space;
    std::chrono::milliseconds stop_poll{100};
    std::chrono::milliseconds stop_limit{10'000};
    std::chrono::nanoseconds handshake_limit = std::chrono::seconds(60);
};

// The folder beside an engine's "engine" in which the running engine is copied before it is
// adopted.
inline constexpr std::string_view kAdoptingFolder = "engine.adopting";

// Removes what installations that a crash ended left behind, each as large as the program or the
// engine: adopted engine copies under raza_dir's engines, the portable kind's staged program
// beside `program`, and the native kind's staged package beside `appimage` (empty when the program
// does not run from one). What a living process holds stays; links go themselves. Never fails.
void remove_install_leftovers(const std::filesystem::path& raza_dir, const std::filesystem::path& program,
                              const std::filesystem::path& appimage) noexcept;

InstallSeams live_seams(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle);

// The command body: installs, and after a failure publishes the status with the error's text
// ("downloaded" while a download is on record, else "error"). Throws AppError.
void install_update(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle);
void install_update(AppState& state, AppHandle& handle, const InstallSeams& seams);

// The installation proper. Throws AppError.
void install_checked(AppState& state, AppHandle& handle, const InstallSeams& seams);

// Copies the tree at `source` into `destination` (created with its parents): directories are
// recreated, everything else is hard-linked, or copied (contents and permission bits, links
// followed) where `link` fails, as across file systems. Throws AppError Io.
using LinkFunction = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
               const LinkFunction& link = {});

// Bytes of the regular files below `dir`, links not followed. Throws AppError Io.
std::uint64_t tree_size(const std::filesystem::path& dir);

}  // namespace quellora::updates
