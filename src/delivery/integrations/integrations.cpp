/*
 * Installs, reports on and removes one user's desktop integrations: a launcher link, icons, a
 * desktop entry, service menus, a Nautilus script and the picker script that two of these call.
 * Paths come from `Places`; the text builders put a quoted executable or picker path into a
 * template, and `write_atomic` puts the result on disk. State between calls lives in the files
 * themselves: `install` collects the folders it had to create and merges them into a record, and
 * `uninstall` reads that record to know which folders it may remove. The overloads without
 * arguments take the environment and executable from the running process and forward to the ones
 * that are given them.
 */
#include "delivery/integrations/integrations.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "util/embedded.hpp"
#include "util/utf8.hpp"

// POSIX leaves this declaration to the program. It is handed to the spawned helper, which so
// inherits our environment and its PATH.
extern char** environ;

namespace quellora::integrations {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstalledSummary =
    "Desktop, Dolphin, Nautilus, and the optional quellora-next command are installed for this account.";
constexpr std::string_view kNotInstalledSummary = "Optional file-manager actions are not installed.";
// The icon's theme name: the file name it is installed under, so the entries find it.
constexpr std::string_view kIconName = "quellora-raza";

// Meant for messages first of all. The quoting functions use it too, where a replaced byte would
// change the path, so `install` runs `ensure_writable_path` before any of them.
std::string lossy(const fs::path& path) { return utf8::decode_lossy(path.native()); }

// A path that cannot be written into a desktop entry or a script as it stands: a line break ends
// the entry's value, and bytes that are not UTF-8 would be replaced and point somewhere else.
void ensure_writable_path(const fs::path& path) {
    const std::string& bytes = path.native();
    if (!utf8::is_valid(bytes) || bytes.find_first_of("\n\r") != std::string::npos) {
        throw AppError::config(fmt::format(
            "cannot install desktop integrations for a path with a line break or invalid UTF-8: {}", lossy(path)));
    }
}

// Replaces each `key` in one pass over `text`. The search resumes after the key in the source, so
// an inserted value is not scanned again; `shell_quote` depends on this, because its replacement
// for a quote contains quotes itself. `key` must not be empty, or the search would stay at the
// same position.
std::string fill(std::string_view text, std::string_view key, std::string_view value) {
    std::string out;
    // Room for about three insertions; more than that merely makes the string grow.
    out.reserve(text.size() + value.size() * 3);
    std::size_t from = 0;
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, from)) {
        out.append(text.substr(from, at - from)).append(value);
        from = at + key.size();
    }
    out.append(text.substr(from));
    return out;
}

// Looks at the name itself, so a dangling symlink counts as existing. A path that cannot be
// examined counts as absent.
bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Sets exactly `mode`, independent of the umask that applied when the file was created.
void set_mode(const fs::path& path, fs::perms mode) {
    std::error_code ec;
    fs::permissions(path, mode, fs::perm_options::replace, ec);
    if (ec) throw AppError::io(ec);
}

// Creates `dir` and its missing ancestors, adding each folder it made to `made`.
void create_folder(const fs::path& dir, std::set<fs::path>& made) {
    std::vector<fs::path> missing;
    // The missing folders have to be listed before `create_directories` runs, since afterwards all
    // of them exist. With only /home/u present, /home/u/.local/bin yields .local/bin and then
    // .local.
    for (fs::path p = dir; !p.empty() && !exists_no_follow(p); p = p.parent_path()) {
        missing.push_back(p);
        // The parent of "/" is "/" again, so without this stop the walk could go on forever.
        if (p == p.parent_path()) break;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw AppError::io(ec);
    made.insert(missing.begin(), missing.end());
}

// The install record: one folder a line, the folders installations created.
std::set<fs::path> read_record(const fs::path& record) {
    std::set<fs::path> folders;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        // A missing record gives an empty set. Lines that are not absolute paths are dropped, so a
        // damaged record cannot lead `uninstall` to a folder relative to the current directory.
        if (!line.empty() && line.front() == '/') folders.insert(line);
    }
    return folders;
}

// Merges with the earlier record instead of replacing it: a second installation finds its folders
// present and creates none, and would otherwise erase the knowledge of what the first one made.
void write_record(const Places& places, const std::set<fs::path>& made) {
    std::set<fs::path> folders = read_record(places.install_record());
    folders.insert(made.begin(), made.end());
    std::string text;
    for (const auto& folder : folders) text += folder.native() + "\n";
    write_atomic(places.install_record(), text);
}

// Removes `dir` when it is an empty folder; anything else is left as it is.
void remove_if_empty(const fs::path& dir) {
    // `rmdir` itself refuses a folder with contents, so no separate emptiness check can go stale.
    // POSIX allows either ENOTEMPTY or EEXIST for that case; ENOTDIR covers a file or symlink in
    // the folder's place. Other failures, such as missing permission, are thrown.
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST &&
        errno != ENOTDIR) {
        throw AppError::io(std::error_code(errno, std::generic_category()));
    }
}

// Runs the desktop database refresh with our own standard streams; whether it exists or how it
// ends does not matter.
void refresh_desktop_database(const fs::path& applications) {
    const std::string program = "update-desktop-database";
    const std::string folder = applications.native();
    // `posix_spawnp` takes non-const argument pointers, hence the casts; both strings must outlive
    // the call.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    int status = 0;
    // Collects the child so it does not remain as a zombie; a signal that interrupts the wait only
    // restarts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The drawing is 1024 pixels square; the build scales it to the other edges.
std::string_view icon_bytes(unsigned edge) {
    // Edge 256 asks for "quellora-raza-256.png", while 1024 asks for the name without a number.
    const std::string name = edge == 1024 ? "quellora-raza.png" : fmt::format("quellora-raza-{}.png", edge);
    auto bytes = embedded::resource(name);
    if (!bytes) throw AppError::config("the application icon is missing from this build");
    return *bytes;
}

// Resolves the kernel's link to this process's executable. `canonical` needs the file to exist, so
// this throws if the executable was deleted while running.
fs::path running_executable() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw AppError::io(ec);
    fs::path canonical = fs::canonical(self, ec);
    if (ec) throw AppError::io(ec);
    return canonical;
}

// Keeps an unset variable (nothing) apart from one set to an empty string, and copies the value
// because a later change of the environment may invalidate the pointer.
std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

// ---- places

fs::path Places::launcher() const { return home / ".local" / "bin" / "quellora-next"; }
fs::path Places::app_folder() const { return data / "quellora-raza"; }
fs::path Places::scripts_folder() const { return app_folder() / "scripts"; }
fs::path Places::picker_script() const { return scripts_folder() / "recipe_picker.sh"; }
fs::path Places::install_record() const { return app_folder() / "created-folders"; }
// The edge is used twice in the folder name: 256 gives
// icons/hicolor/256x256/apps/quellora-raza.png below the data folder.
fs::path Places::icon(unsigned edge) const {
    return data / "icons" / "hicolor" / fmt::format("{0}x{0}", edge) / "apps" / "quellora-raza.png";
}
fs::path Places::desktop_entry() const { return data / "applications" / "quellora-raza.desktop"; }
// KDE has looked for service menus in either folder depending on its version, so the same menu is
// written to both and removed from both.
std::array<fs::path, 2> Places::service_menus() const {
    return {data / "kservices5" / "ServiceMenus" / "quellora-raza.desktop",
            data / "kio" / "servicemenus" / "quellora-raza.desktop"};
}
fs::path Places::nautilus_script() const { return data / "nautilus" / "scripts" / "Enhance with Quellora"; }
fs::path Places::legacy_nautilus_script() const {
    return data / "nautilus" / "scripts" / "Enhance with Quellora Raza Preview";
}

// An empty home is refused like a missing one, because the paths built on it would become relative
// to the current directory.
Places Places::discover(const UserEnvironment& env) {
    if (!env.home || env.home->empty()) throw AppError::config("home directory unavailable");
    Places places;
    places.home = *env.home;
    places.data = xdg::data_home(env, places.home);
    return places;
}

// ---- quoting and templates

std::string shell_quote(const fs::path& path) {
    // Nothing is special to the shell inside single quotes except the quote itself, which is
    // closed, written escaped and reopened: it's becomes 'it'\''s'.
    return "'" + fill(lossy(path), "'", "'\\''") + "'";
}

// Example: /opt/50% $x becomes "/opt/50%% \\$x" with the outer quotes included. Reading the value
// as a string leaves \$x, reading the quoted argument leaves $x, and %% turns back into one
// percent sign.
std::string desktop_exec_quote(const fs::path& path) {
    // Inside a quoted Exec argument these four take a backslash; the value as a whole is then
    // unescaped once more as a string (so each backslash is written twice), and "%" starts a field
    // code unless doubled.
    std::string out = "\"";
    for (char c : lossy(path)) {
        switch (c) {
            // Four backslashes for one: string unescaping halves them to two, and argument
            // unquoting halves those to the one in the path.
            case '\\': out += "\\\\\\\\"; break;
            case '"':
            case '`':
            case '$': out += "\\\\"; out += c; break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// Each name under `Actions` needs a "Desktop Action" group of the same name, so the two change
// together. %F stands outside the quoted path because the desktop replaces it with the selected
// files as separate arguments.
std::string linux_desktop_entry(const fs::path& exec) {
    constexpr std::string_view kTemplate =
        "[Desktop Entry]\n"
        "Version=1.0\n"
        "Type=Application\n"
        "Name=Quellora\n"
        "GenericName=Local AI Image and Video Restoration\n"
        "Comment=Enhance media locally with external AI models\n"
        "Exec={exec} %F\n"
        "Icon={icon}\n"
        "Terminal=false\n"
        "Categories=Graphics;Photography;AudioVideo;Video;\n"
        "MimeType=image/png;image/jpeg;image/webp;image/tiff;image/x-adobe-dng;video/mp4;video/quicktime;"
        "video/x-matroska;video/webm;video/mpeg;video/mp2t;video/x-ms-wmv;video/x-ms-asf;video/x-flv;video/3gpp;"
        "video/3gpp2;video/ogg;video/x-msvideo;inode/directory;\n"
        "StartupNotify=true\n"
        "StartupWMClass=Quellora\n"
        "Actions=QuickUpscale;BestQuality;\n"
        "\n"
        "[Desktop Action QuickUpscale]\n"
        "Name=Quick Upscale\n"
        "Exec={exec} --preset quick --auto-start %F\n"
        "\n"
        "[Desktop Action BestQuality]\n"
        "Name=Best Quality Upscale\n"
        "Exec={exec} --preset best --auto-start %F\n";
    // The executable goes in last, so a path that happens to contain "{icon}" is left as it is.
    return fill(fill(kTemplate, "{icon}", kIconName), "{exec}", desktop_exec_quote(exec));
}

// Three actions start the program directly, with or without a preset; the fourth runs the picker
// script, which asks first and then starts the program. As in the desktop entry, the names under
// `Actions` must match the group names.
std::string linux_service_menu(const fs::path& exec, const fs::path& picker) {
    constexpr std::string_view kTemplate =
        "[Desktop Entry]\n"
        "Type=Service\n"
        "ServiceTypes=KonqPopupMenu/Plugin\n"
        "MimeType=image/png;image/jpeg;image/webp;image/tiff;image/x-adobe-dng;video/mp4;video/quicktime;"
        "video/x-matroska;video/webm;video/mpeg;video/mp2t;video/x-ms-wmv;video/x-ms-asf;video/x-flv;video/3gpp;"
        "video/3gpp2;video/ogg;inode/directory;\n"
        "Actions=QuelloraRazaActive;QuelloraRazaQuick;QuelloraRazaBest;QuelloraRazaPicker;\n"
        "X-KDE-Submenu=Enhance with Quellora\n"
        "X-KDE-Icon={icon}\n"
        "\n"
        "[Desktop Action QuelloraRazaActive]\n"
        "Name=Active App Settings\n"
        "Exec={exec} --auto-start %F\n"
        "\n"
        "[Desktop Action QuelloraRazaQuick]\n"
        "Name=Quick Preset (Fast)\n"
        "Exec={exec} --preset quick --auto-start %F\n"
        "\n"
        "[Desktop Action QuelloraRazaBest]\n"
        "Name=Best Quality Preset\n"
        "Exec={exec} --preset best --auto-start %F\n"
        "\n"
        "[Desktop Action QuelloraRazaPicker]\n"
        "Name=Choose Recipe…\n"
        "Exec={picker} %F\n";
    return fill(fill(fill(kTemplate, "{icon}", kIconName), "{picker}", desktop_exec_quote(picker)), "{exec}",
                desktop_exec_quote(exec));
}

// Nautilus passes the selection in a variable, one path a line. The script splits it at line
// breaks alone, so paths with spaces stay whole, and `set -f` keeps characters such as * in a name
// from being expanded. When the variable is empty or unset, the script's own arguments are passed
// on. `exec` then replaces the shell with the picker.
std::string linux_nautilus_script(const fs::path& picker) {
    constexpr std::string_view kTemplate =
        "#!/bin/sh\n"
        "set -f\n"
        "if [ -n \"${NAUTILUS_SCRIPT_SELECTED_FILE_PATHS:-}\" ]; then\n"
        "  previous_ifs=$IFS\n"
        "  IFS='\n"
        "'\n"
        "  set -- $NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\n"
        "  IFS=$previous_ifs\n"
        "fi\n"
        "exec {picker} \"$@\"\n";
    return fill(kTemplate, "{picker}", shell_quote(picker));
}

// Asks with zenity, or with kdialog when zenity is not installed. The labels in the `case` must
// equal the offered ones letter for letter. Cancelling, or having neither tool, leaves `choice`
// empty; no branch matches and the script ends without starting the program.
std::string linux_picker_script(const fs::path& exec) {
    constexpr std::string_view kTemplate =
        "#!/bin/sh\n"
        "choice=\"\"\n"
        "if command -v zenity >/dev/null 2>&1; then\n"
        "  choice=$(printf '%s\\n' 'Active App Settings' 'Quick Preset (Fast)' 'Best Quality Preset' | zenity "
        "--list --title='Quellora' --text='Choose settings:' --column='Available settings' --height=280 "
        "--width=380 2>/dev/null)\n"
        "elif command -v kdialog >/dev/null 2>&1; then\n"
        "  choice=$(kdialog --combobox 'Choose settings:' 'Active App Settings' 'Quick Preset (Fast)' 'Best "
        "Quality Preset' --title 'Quellora' 2>/dev/null)\n"
        "fi\n"
        "case \"$choice\" in\n"
        "  'Quick Preset (Fast)') exec {exec} --preset quick --auto-start \"$@\" ;;\n"
        "  'Best Quality Preset') exec {exec} --preset best --auto-start \"$@\" ;;\n"
        "  'Active App Settings') exec {exec} --auto-start \"$@\" ;;\n"
        "esac\n";
    return fill(kTemplate, "{exec}", shell_quote(exec));
}

// ---- files

void write_atomic(const fs::path& path, std::string_view bytes) {
    // The new content goes to a temporary file in the same folder and is renamed over `path`, so a
    // reader sees the old file or the complete new one. The same folder matters because a rename
    // cannot cross file systems. The result is a new file with default permissions, and a symlink
    // at `path` is replaced rather than followed; callers that need an executable file call
    // `set_mode` afterwards, on every write.
    if (!path.has_parent_path()) throw AppError::config("integration path has no parent");
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw AppError::io(ec);
    const std::string name = path.filename().native();
    // A path ending in a slash has an empty file name, and a name that is not UTF-8 does not
    // belong in the formatted text; both use the fixed stem. Otherwise recipe_picker.sh in process
    // 4321 is written as .recipe_picker.sh.4321.tmp.
    const std::string stem = name.empty() || !utf8::is_valid(name) ? "quellora-next" : name;
    const fs::path tmp = path.parent_path() / fmt::format(".{}.{}.tmp", stem, ::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing before the check flushes the buffer, so a full disk shows up here and not after
        // the rename.
        out.close();
        if (!out) throw AppError::io(fmt::format("cannot write {}", lossy(tmp)));
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        // A separate error code, so that the clean-up does not overwrite the rename's failure,
        // which is the one thrown.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw AppError::io(ec);
    }
}

// Removes a regular file, or a symlink itself whatever it points to, dangling ones included. A
// folder or other kind of file stays. A path that is absent or cannot be examined is passed over
// without an error, which lets `uninstall` run again after a partial removal.
void remove_exact_file(const fs::path& path) {
    std::error_code ec;
    const auto link = fs::symlink_status(path, ec);
    if (ec || link.type() == fs::file_type::not_found) return;
    const bool is_link = link.type() == fs::file_type::symlink;
    if (!is_link && !fs::is_regular_file(fs::status(path, ec))) return;
    fs::remove(path, ec);
    if (ec) throw AppError::io(ec);
}

// Depends on the process environment and throws a config error when that has no home directory.
fs::path legacy_platform_marker() {
    return Places::discover(UserEnvironment::from_process()).legacy_nautilus_script();
}

// ---- operations

std::optional<fs::path> running_image(const std::optional<std::string>& appimage,
                                      const std::optional<std::string>& appdir, const fs::path& running) {
    // The AppImage runtime sets both variables, but child processes inherit them, so their
    // presence alone does not show that this program runs from that image. The checks below demand
    // that the executable lies inside the mounted folder; any doubt gives nothing, not an error.
    if (!appimage || !appdir) return std::nullopt;
    std::error_code ec;
    const fs::path self = fs::canonical(running, ec);
    if (ec) return std::nullopt;
    const fs::path image = fs::canonical(*appimage, ec);
    if (ec) return std::nullopt;
    const fs::path dir = fs::canonical(*appdir, ec);
    if (ec || !fs::is_regular_file(image, ec)) return std::nullopt;
    // Compares whole path components: with `dir` /tmp/.mount_q, /tmp/.mount_q/usr/bin/app matches
    // but /tmp/.mount_qz/app does not. `dir` must be used up while `self` still has components
    // left, so a path equal to `dir` is refused too.
    const auto [dir_end, self_at] = std::mismatch(dir.begin(), dir.end(), self.begin(), self.end());
    if (dir_end != dir.end() || self_at == self.end()) return std::nullopt;
    return image;
}

// Prefers the image file, because the path inside an AppImage's mount disappears when the program
// ends and the installed entries would point nowhere. Unlike `running_image`, it throws when the
// executable's own path cannot be resolved.
fs::path target_executable(const std::optional<std::string>& appimage, const std::optional<std::string>& appdir,
                           const fs::path& running) {
    std::error_code ec;
    const fs::path self = fs::canonical(running, ec);
    if (ec) throw AppError::io(ec);
    return running_image(appimage, appdir, self).value_or(self);
}

// Judges by the desktop entry and the legacy script alone; launcher, icons and menus are not
// looked at. A lookup that fails counts as not installed.
IntegrationStatus status(const UserEnvironment& env) {
    const Places places = Places::discover(env);
    std::error_code ec;
    IntegrationStatus result;
    result.installed = fs::exists(places.desktop_entry(), ec) || fs::exists(places.legacy_nautilus_script(), ec);
    result.summary = result.installed ? kInstalledSummary : kNotInstalledSummary;
    return result;
}

IntegrationStatus install(const UserEnvironment& env, const fs::path& target) {
    const Places places = Places::discover(env);
    // The script, menu and record paths are all built from these three, so one check here covers
    // what gets quoted later and keeps each folder in the record on a single line.
    for (const fs::path& path : {target, places.home, places.data}) ensure_writable_path(path);

    const fs::path launcher = places.launcher();
    if (!launcher.has_parent_path()) throw AppError::config("command path has no parent");
    // Something of the user's in the way refuses the installation before anything is written.
    std::error_code ec;
    // Examines the link itself, so an old launcher whose target has gone is still recognised as
    // replaceable. If the lookup fails the type is neither of the two accepted ones, and the
    // installation is refused.
    const auto existing = fs::symlink_status(launcher, ec);
    if (existing.type() != fs::file_type::symlink && existing.type() != fs::file_type::not_found) {
        throw AppError::config(fmt::format("refusing to overwrite the existing file {}", lossy(launcher)));
    }

    // Declared outside the `try` so that the handler can still record the folders made before a
    // failure.
    std::set<fs::path> made;
    try {
        create_folder(launcher.parent_path(), made);
        if (existing.type() == fs::file_type::symlink) {
            // Creating a symlink fails while the name is taken, so an earlier launcher has to go
            // first, whatever it points to.
            fs::remove(launcher, ec);
            if (ec) throw AppError::io(ec);
        }
        fs::create_symlink(target, launcher, ec);
        if (ec) throw AppError::io(ec);

        // Mode 755: everyone may read and run the file, and the owner alone may write it.
        const auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
        create_folder(places.scripts_folder(), made);
        write_atomic(places.picker_script(), linux_picker_script(target));
        set_mode(places.picker_script(), executable);

        for (const unsigned edge : kIconEdges) {
            create_folder(places.icon(edge).parent_path(), made);
            write_atomic(places.icon(edge), icon_bytes(edge));
        }
        create_folder(places.desktop_entry().parent_path(), made);
        write_atomic(places.desktop_entry(), linux_desktop_entry(target));

        // File managers skip user service menus that are not executable.
        for (const fs::path& menu : places.service_menus()) {
            create_folder(menu.parent_path(), made);
            write_atomic(menu, linux_service_menu(target, places.picker_script()));
            set_mode(menu, executable);
        }

        // The script under the earlier name would otherwise stay beside the new one as a second
        // menu item.
        remove_exact_file(places.legacy_nautilus_script());
        create_folder(places.nautilus_script().parent_path(), made);
        write_atomic(places.nautilus_script(), linux_nautilus_script(places.picker_script()));
        set_mode(places.nautilus_script(), executable);
    } catch (...) {
        // What was made so far stays; record its folders so a removal can tidy them.
        try {
            // A failure to write the record is swallowed here, so that the caller gets the
            // exception that stopped the installation.
            write_record(places, made);
        } catch (const AppError&) {
        }
        throw;
    }
    write_record(places, made);
    refresh_desktop_database(places.desktop_entry().parent_path());
    return status(env);
}

IntegrationStatus uninstall(const UserEnvironment& env) {
    const Places places = Places::discover(env);
    std::error_code ec;
    // Removes the launcher only while it is a symlink; a real file under that name is left alone,
    // matching the refusal in `install`.
    if (fs::symlink_status(places.launcher(), ec).type() == fs::file_type::symlink) {
        fs::remove(places.launcher(), ec);
        if (ec) throw AppError::io(ec);
    }
    remove_exact_file(places.desktop_entry());
    for (const fs::path& menu : places.service_menus()) remove_exact_file(menu);
    remove_exact_file(places.nautilus_script());
    remove_exact_file(places.legacy_nautilus_script());
    for (const unsigned edge : kIconEdges) remove_exact_file(places.icon(edge));
    remove_exact_file(places.picker_script());

    // Only the folders an installation made, deepest first, and only while empty.
    const std::set<fs::path> made = read_record(places.install_record());
    // The record lies in the application folder, so it must be read before this line and be gone
    // before that folder can be empty.
    remove_exact_file(places.install_record());
    // The set orders paths by component, which puts a parent before its children; walking it
    // backwards reaches .local/bin before .local, so the parent can be empty by its turn.
    for (auto it = made.rbegin(); it != made.rend(); ++it) remove_if_empty(*it);
    // These two are tried even when the record does not list them, for instance because it was
    // missing. Having been removed in the loop already is no error.
    remove_if_empty(places.scripts_folder());
    remove_if_empty(places.app_folder());
    return status(env);
}

IntegrationStatus status() { return status(UserEnvironment::from_process()); }

IntegrationStatus install() {
    // An AppImage is linked by its image file, another build by its resolved executable path.
    const fs::path target = target_executable(env_var("APPIMAGE"), env_var("APPDIR"), running_executable());
    return install(UserEnvironment::from_process(), target);
}

IntegrationStatus uninstall() { return uninstall(UserEnvironment::from_process()); }

}  // namespace quellora::integrations
