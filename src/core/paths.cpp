/*
 * Works out where the program's data lives and claims it for one process. Discovery takes the home
 * folder and the XDG variables from a UserEnvironment, derives the data root from them, creates
 * the folders and fills in the file paths. The default output folder comes from the user-dirs.dirs
 * text, with home as the fallback. ProfileLock::claim needs the raza_dir that discovery created,
 * because its lock file is opened inside it.
 */
#include "core/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "util/files.hpp"

namespace quellora {

namespace {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> password_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit, so a fixed size stands in for it.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 also when the user has no entry; a null found is the sign of that, so
    // both are checked.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // pw_dir points into the local buffer, so the text has to be copied out before returning.
    return std::string(found->pw_dir);
}

// An XDG base directory variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> absolute_var(const std::optional<std::string>& value) {
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

// A carriage return is stripped at the end only: getline leaves one there when the file has CRLF
// line ends, and it would hide the closing quote from parse_user_dir.
std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The file is written as shell assignments; a backslash escapes the next character.
std::string shell_unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out += s[i];
    }
    return out;
}

}  // namespace

UserEnvironment UserEnvironment::from_process() {
    UserEnvironment env;
    env.home = env_var("HOME");
    // A HOME that is set but empty counts as missing. If the password database has no answer
    // either, home stays unset and discover throws.
    if (!env.home || env.home->empty()) env.home = password_home();
    env.xdg_data_home = env_var("XDG_DATA_HOME");
    env.xdg_config_home = env_var("XDG_CONFIG_HOME");
    return env;
}

namespace xdg {

std::filesystem::path data_home(const UserEnvironment& env, const std::filesystem::path& home) {
    if (auto dir = absolute_var(env.xdg_data_home)) return *dir;
    return home / ".local" / "share";
}

std::optional<std::filesystem::path> parse_user_dir(const std::string& file_text, const std::string& name,
                                                    const std::filesystem::path& home) {
    const std::string wanted = "XDG_" + name + "_DIR";
    std::optional<std::filesystem::path> result;
    std::istringstream lines(file_text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view text = trim_blank(line);
        if (text.empty() || text.front() == '#') continue;
        auto eq = text.find('=');
        if (eq == std::string_view::npos || trim_blank(text.substr(0, eq)) != wanted) continue;
        std::string_view value = trim_blank(text.substr(eq + 1));
        // The size check comes first because a lone quote is both front and back, and size() - 2
        // would then wrap around.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        if (value == "$HOME/" || value == "$HOME") {
            result.reset();  // pointing a directory at home disables it
        } else if (value.starts_with("$HOME/")) {
            // Six characters cover "$HOME/" with its slash; a slash left in front would make the
            // right side absolute, and the path operator would then discard home.
            result = home / shell_unescape(value.substr(6));
        } else if (value.starts_with("/")) {
            result = std::filesystem::path(shell_unescape(value));
        }
    }
    return result;
}

std::optional<std::filesystem::path> desktop_dir(const UserEnvironment& env, const std::filesystem::path& home) {
    std::filesystem::path config = absolute_var(env.xdg_config_home).value_or(home / ".config");
    auto text = files::read(config / "user-dirs.dirs");
    if (!text) return std::nullopt;
    return parse_user_dir(*text, "DESKTOP", home);
}

}  // namespace xdg

AppPaths AppPaths::discover() { return discover(UserEnvironment::from_process()); }

AppPaths AppPaths::discover(const UserEnvironment& env) {
    // Checked before any folder is created, so a failed start leaves nothing behind.
    if (!env.home || env.home->empty()) throw AppError::config("home directory unavailable");
    const std::filesystem::path home(*env.home);
    const std::filesystem::path data_root = xdg::data_home(env, home) / "Quellora";

    AppPaths paths;
    paths.raza_dir = data_root / "raza";
    paths.models_dir = data_root / "models";
    files::create_directories(paths.raza_dir);
    files::create_directories(paths.models_dir);
    paths.work_dir = paths.raza_dir / "work";
    files::create_directories(paths.work_dir);
    paths.default_output_dir = xdg::desktop_dir(env, home).value_or(home);
    paths.database_path = paths.raza_dir / "queue.sqlite3";
    paths.settings_path = paths.raza_dir / "settings.json";
    paths.benchmark_path = paths.raza_dir / "benchmark-latest.json";
    paths.legacy_settings_path = data_root / "settings.json";
    return paths;
}

}  // namespace quellora

namespace quellora {

ProfileLock ProfileLock::claim(const AppPaths& paths) {
    const std::filesystem::path path = paths.raza_dir / kFileName;
    auto failed = [&path](const char* what, std::error_code code) {
        return AppError::io("could not " + std::string(what) + " " + path.string() + ": " + code.message());
    };
    // Reads errno at once, while it still belongs to the failed call; the message is put together
    // afterwards.
    auto last_error = [] { return std::error_code(errno, std::generic_category()); };
    util::UniqueFd file;
    // O_NOFOLLOW makes open fail with ELOOP on a symbolic link. The first pass then removes the
    // link and the second creates a real file, while other errors simply fail again. O_CLOEXEC
    // keeps the descriptor, and the lock with it, from passing to programs this process executes.
    for (int attempt = 0; attempt < 2 && !file; ++attempt) {
        // O_NONBLOCK: a fifo planted here must not hang the start.
        file = util::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        // A link at the name goes, and the file is made anew.
        if (!file && errno == ELOOP && ::unlink(path.c_str()) != 0) throw failed("replace the link at", last_error());
    }
    if (!file) throw failed("open", last_error());
    struct stat info {};
    // Examines the opened descriptor rather than the name, so the answer holds for the very file
    // that gets locked.
    if (::fstat(file.get(), &info) != 0) throw failed("examine", last_error());
    if (!S_ISREG(info.st_mode)) throw AppError::io(path.string() + " is not a regular file");
    // Only a lock that another process holds means the profile is in use; any other failure (a
    // network mount without a lock service) says so, since the id in the file may be a stale one.
    if (!files::hold_unless_busy(file.get(), path)) {
        char text[32];
        const ssize_t n = ::pread(file.get(), text, sizeof text, 0);
        const std::string holder(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        // The file is empty if the holder has not written its id yet, and a failed read counts as
        // empty too; the message then leaves out the process number. Text that is not all digits
        // is not quoted either.
        const bool known = !holder.empty() && holder.find_first_not_of("0123456789") == std::string::npos;
        throw AppError::config("its data folder " + paths.raza_dir.parent_path().string() +
                               " is in use by Quellora " + (known ? "process " + holder + " " : std::string()) +
                               "running in another session. Close that window first, then start Quellora again.");
    }
    // Who holds it, for the message of a later start; nothing depends on it being written.
    const std::string pid = std::to_string(::getpid());
    // Truncating comes first because ids differ in length: 678 written over 12345 would read back
    // as 67845. A failure here is ignored, as the lock is already held.
    if (::ftruncate(file.get(), 0) == 0 && ::pwrite(file.get(), pid.data(), pid.size(), 0) < 0) {
    }
    // The lock lives as long as the descriptor moved into the result, so the caller must keep the
    // object while it uses the profile.
    return ProfileLock(std::move(file));
}

}  // namespace quellora
