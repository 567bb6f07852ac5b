#pragma once
// Helping the user to an FFmpeg program of their own: the install command for this Linux system,
// the FFmpeg programs already present, the project's download page and a terminal that runs the
// install command.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "json/record.hpp"

namespace quellora::commands {

struct FfmpegInstallHint {
    std::string command;
    std::string note;    // empty when there is no advice
    std::string system;  // shown to the user

    bool operator==(const FfmpegInstallHint&) const = default;
};

inline constexpr std::string_view kOsReleasePath = "/etc/os-release";
inline constexpr std::string_view kFfmpegDownloadPage = "https://ffmpeg.org/download.html";

// The hint for the os-release text `os_release` (empty when the file could not be read).
FfmpegInstallHint hint_from(std::string_view os_release);
// The hint for this computer; never fails.
FfmpegInstallHint ffmpeg_install_hint(const std::filesystem::path& os_release = kOsReleasePath);

// The places searched after PATH, in order.
std::vector<std::filesystem::path> ffmpeg_fixed_places();
// The executable "ffmpeg" files in the entries of `path_variable` (absent: none) and then in
// `places`, as absolute paths, each once, in the order found. Never fails.
std::vector<std::string> detect_ffmpeg(const std::optional<std::string>& path_variable,
                                       const std::vector<std::filesystem::path>& places);
// The same over this process's PATH and the fixed places.
std::vector<std::string> detect_external_ffmpeg();

// Hands the download page to the desktop's default handler. Throws AppError Config.
void open_ffmpeg_download_page(AppHandle& handle);

// The script a terminal runs: the command, then a wait for Enter so the window stays readable.
std::string terminal_script(const std::string& command);
// Each terminal program with its arguments for `script`, in the order they are tried.
std::vector<std::vector<std::string>> terminal_candidates(const std::string& script);
// Runs `command` in the first terminal that starts. Only the command of the current hint is run:
// anything else is refused with Validation "unexpected install command". Throws AppError.
void open_terminal_with_install_command(const std::string& command,
                                        const std::filesystem::path& os_release = kOsReleasePath);

}  // namespace quellora::commands

namespace quellora::json {
template <>
struct Schema<commands::FfmpegInstallHint> {
    using T = commands::FfmpegInstallHint;
    static constexpr std::string_view name = "FfmpegInstallHint";
    static constexpr std::array fields{
        field<&T::command>("command", Rule::Required),
        field<&T::note>("note", Rule::Required),
        field<&T::system>("system", Rule::Required),
    };
};
}  // namespace quellora::json
