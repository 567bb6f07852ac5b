/*
 * Picks an FFmpeg install command for the system, looks for FFmpeg programs on disk and can run
 * the command in a terminal. The os-release text passes through os_release_value into a list of
 * words, which hint_from matches against a fixed table. open_terminal_with_install_command derives
 * the hint again and runs a command only when it equals that hint, so the caller's text never
 * chooses what is executed.
 */
#include "commands/external_ffmpeg.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/error.hpp"
#include "commands/opener.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace quellora::commands {

namespace fs = std::filesystem;

namespace {

// The value of `key` in os-release text: the first line "KEY=…", trimmed, double quotes removed
// from both ends, ASCII lower case. Single quotes stay (the system writes double quotes only).
std::string os_release_value(std::string_view text, std::string_view key) {
    // The key must be followed directly by "=", so "ID" skips a line such as ID_LIKE=debian.
    // ID="Fedora" yields fedora; a missing key and an empty value both yield an empty string.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") continue;
        std::string_view value = utf8::trim(line.substr(key.size() + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        return utf8::ascii_lower(value);
    }
    return {};
}

struct HintRow {
    std::vector<std::string_view> words;
    FfmpegInstallHint hint;
};

const std::vector<HintRow>& hint_rows() {
    static const std::vector<HintRow> rows = {
        {{"fedora"},
         {"sudo dnf install ffmpeg", "Fedora's own ffmpeg-free package has no H.264; enable RPM Fusion first.", "Fedora"}},
        {{"rhel", "centos"}, {"sudo dnf install ffmpeg", "Needs the RPM Fusion or EPEL repository.", "RHEL"}},
        {{"arch"}, {"sudo pacman -S ffmpeg", "", "Arch Linux"}},
        {{"suse", "opensuse"}, {"sudo zypper install ffmpeg", "Needs the Packman repository for H.264.", "openSUSE"}},
        {{"alpine"}, {"sudo apk add ffmpeg", "", "Alpine"}},
        {{"nixos"}, {"nix-env -iA nixpkgs.ffmpeg", "", "NixOS"}},
    };
    return rows;
}

// With the error_code overload a missing file is a plain false, not an exception. The regular-file
// test is needed because directories usually carry the execute bit too.
bool is_executable_file(const fs::path& candidate) {
    std::error_code ec;
    return fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

FfmpegInstallHint hint_from(std::string_view os_release) {
    const std::string id = os_release_value(os_release, "ID");
    const std::string system_text = id + " " + os_release_value(os_release, "ID_LIKE");
    // The words are views into system_text, which must outlive them.
    const std::vector<std::string_view> words = utf8::split_white_space(system_text);
    auto has = [&](std::string_view word) { return std::find(words.begin(), words.end(), word) != words.end(); };

    // The first row sharing a word with the text wins, so table order matters when several systems
    // are named.
    for (const auto& row : hint_rows()) {
        if (std::any_of(row.words.begin(), row.words.end(), has)) return row.hint;
    }
    // ID=linuxmint with ID_LIKE="ubuntu debian" matches no row and gets the plain apt command
    // labelled Ubuntu. Text with neither key also ends here, labelled Debian.
    if (id.empty() || has("debian") || has("ubuntu")) return {"sudo apt install ffmpeg", "", has("ubuntu") ? "Ubuntu" : "Debian"};
    return {"sudo apt install ffmpeg", "Use your distribution's package manager if it is not apt.", "Linux"};
}

FfmpegInstallHint ffmpeg_install_hint(const fs::path& os_release) {
    std::optional<std::string> text = files::read(os_release);
    if (!text || !utf8::is_valid(*text)) return hint_from("");
    return hint_from(*text);
}

std::vector<fs::path> ffmpeg_fixed_places() { return {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/snap/bin"}; }

std::vector<std::string> detect_ffmpeg(const std::optional<std::string>& path_variable, const std::vector<fs::path>& places) {
    std::vector<fs::path> search;
    if (path_variable) {
        std::string_view rest = *path_variable;
        // Empty pieces are kept: "/usr/bin::bin" gives "/usr/bin", "" and "bin", of which only the
        // first passes the absolute-path test below.
        for (;;) {
            const std::size_t colon = rest.find(':');
            search.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    search.insert(search.end(), places.begin(), places.end());

    std::vector<std::string> found;
    for (const auto& place : search) {
        // The engine later runs the chosen program, so only absolute paths of programs qualify:
        // an empty or relative entry would name a file relative to whatever folder it runs in.
        if (!place.is_absolute()) continue;
        const fs::path candidate = place / "ffmpeg";
        if (!is_executable_file(candidate)) continue;
        std::string text = utf8::decode_lossy(candidate.native());
        // Duplicates are found by text, so /usr/bin from both PATH and the fixed places is listed
        // once, while links to one program in different folders stay separate.
        if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(std::move(text));
    }
    return found;
}

std::vector<std::string> detect_external_ffmpeg() {
    const char* path = std::getenv("PATH");
    return detect_ffmpeg(path ? std::optional<std::string>(path) : std::nullopt, ffmpeg_fixed_places());
}

void open_ffmpeg_download_page(AppHandle& handle) {
    open_with_default(handle, std::string(kFfmpegDownloadPage), [](const std::string& reason) {
        return AppError::config("could not open the FFmpeg download page: " + reason);
    });
}

std::string terminal_script(const std::string& command) {
    // The semicolon keeps the wait even when the command fails, so its error can be read. The -p
    // option of read is a bash feature, so the script has to be run by bash.
    return command + "; echo; read -r -p 'Press Enter to close this window'";
}

std::vector<std::vector<std::string>> terminal_candidates(const std::string& script) {
    // xfce4-terminal takes the whole command line as one -e argument, so the script is wrapped in
    // double quotes there and must not contain any itself. The others get it as a separate
    // argument.
    return {
        {"x-terminal-emulator", "-e", "bash", "-c", script},
        {"gnome-terminal", "--", "bash", "-c", script},
        {"konsole", "-e", "bash", "-c", script},
        {"xfce4-terminal", "-e", "bash -c \"" + script + "\""},
        {"xterm", "-e", "bash", "-c", script},
    };
}

void open_terminal_with_install_command(const std::string& command, const fs::path& os_release) {
    if (command != ffmpeg_install_hint(os_release).command) throw AppError::validation("unexpected install command");
    std::error_code last_error;
    for (const auto& candidate : terminal_candidates(terminal_script(command))) {
        // A start without an error ends the search; whether the install succeeds is not known
        // here. If no candidate starts, only the last error is reported.
        last_error = util::spawn_detached(candidate.front(), {candidate.begin() + 1, candidate.end()});
        if (!last_error) return;
    }
    throw AppError::config("could not open a terminal for the install command: " + last_error.message());
}

}  // namespace quellora::commands
