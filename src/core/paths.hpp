#pragma once
// Where the program keeps its data. Computed once at start; immutable afterwards.
#include <filesystem>
#include <optional>
#include <string>

#include "util/process.hpp"

namespace quellora {

// What path discovery reads from the environment; separated so tests can supply their own.
struct UserEnvironment {
    std::optional<std::string> home;             // HOME, else the password database
    std::optional<std::string> xdg_data_home;    // XDG_DATA_HOME
    std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME (where user-dirs.dirs lives)

    static UserEnvironment from_process();
};

struct AppPaths {
    std::filesystem::path raza_dir;
    std::filesystem::path models_dir;
    std::filesystem::path database_path;
    std::filesystem::path settings_path;
    std::filesystem::path benchmark_path;
    std::filesystem::path work_dir;
    std::filesystem::path legacy_settings_path;  // settings of the previous generation, read only
    std::filesystem::path default_output_dir;

    // Computes every path and creates raza_dir, models_dir and work_dir. Throws AppError: Config
    // "home directory unavailable", or Io when a directory cannot be created.
    static AppPaths discover();
    static AppPaths discover(const UserEnvironment& env);

    bool operator==(const AppPaths&) const = default;
};

// One process uses a profile at a time: it holds an flock on "instance.lock" in raza_dir from
// before the database opens until it ends (the kernel lets go when the process dies, also after
// a crash). A second instance that could not hand its request over (another login session, a
// stale session bus) finds the lock held and stops before it touches anything.
class ProfileLock {
public:
    static constexpr const char* kFileName = "instance.lock";

    // Takes the lock of the profile at `paths`; the file is never written through a link. Throws
    // AppError Config (the text says which process holds the profile) when another process holds
    // it, Io (what failed, with the system's reason) when the file cannot be opened or locked.
    static ProfileLock claim(const AppPaths& paths);

private:
    explicit ProfileLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
    util::UniqueFd fd_;
};

namespace xdg {

// The user's data directory: XDG_DATA_HOME when absolute, else home/.local/share.
std::filesystem::path data_home(const UserEnvironment& env, const std::filesystem::path& home);
// The desktop directory named by user-dirs.dirs, or nothing when it is not configured.
std::optional<std::filesystem::path> desktop_dir(const UserEnvironment& env, const std::filesystem::path& home);
// The value of XDG_<name>_DIR in the text of a user-dirs.dirs file (the last assignment counts):
// "$HOME/x" is relative to home, "/x" is absolute, "$HOME/" alone means not configured.
std::optional<std::filesystem::path> parse_user_dir(const std::string& file_text, const std::string& name,
                                                    const std::filesystem::path& home);

}  // namespace xdg

}  // namespace quellora
