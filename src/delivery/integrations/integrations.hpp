#pragma once
// Desktop integrations for the current account: a launcher command, a desktop entry with its
// icon, file-manager actions and the settings picker script they call. Nothing here needs
// elevated rights; every file lives in the user's own folders.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "json/record.hpp"

namespace quellora::integrations {

struct IntegrationStatus {
    std::string platform = "linux";
    bool installed = false;
    std::string summary;
    std::string command_name = "quellora-next";
};

// The edges, in pixels, the icon is installed at: the sizes the desktop's icon theme lists (a theme
// looks only in the size folders it lists) and the drawing's own.
inline constexpr std::array<unsigned, 3> kIconEdges{256, 512, 1024};

// Every place the integrations touch, from the user's base folders.
struct Places {
    std::filesystem::path home;
    std::filesystem::path data;

    std::filesystem::path launcher() const;
    std::filesystem::path app_folder() const;  // holds the picker script and the install record
    std::filesystem::path scripts_folder() const;
    std::filesystem::path picker_script() const;
    std::filesystem::path install_record() const;  // the folders an installation created
    std::filesystem::path icon(unsigned edge) const;
    std::filesystem::path desktop_entry() const;
    std::array<std::filesystem::path, 2> service_menus() const;
    std::filesystem::path nautilus_script() const;
    std::filesystem::path legacy_nautilus_script() const;

    // Throws Config "home directory unavailable".
    static Places discover(const UserEnvironment& env);
};

// The operations behind the command line and the commands, on the process's own environment.
IntegrationStatus status();
IntegrationStatus install();
IntegrationStatus uninstall();

// The same on a given environment and target program (tests).
IntegrationStatus status(const UserEnvironment& env);
IntegrationStatus install(const UserEnvironment& env, const std::filesystem::path& target);
IntegrationStatus uninstall(const UserEnvironment& env);

// The AppImage file the program runs from: `appimage` when it names a regular file and `running`
// lies inside the mounted folder `appdir` (such programs pass both variables on to whatever they
// start, so the variables alone prove nothing); nothing otherwise.
std::optional<std::filesystem::path> running_image(const std::optional<std::string>& appimage,
                                                   const std::optional<std::string>& appdir,
                                                   const std::filesystem::path& running);

// The program the integrations start: the AppImage file when running from a mounted image whose
// folder holds `running`, else `running` itself (canonical). Throws Io.
std::filesystem::path target_executable(const std::optional<std::string>& appimage,
                                        const std::optional<std::string>& appdir,
                                        const std::filesystem::path& running);

std::string shell_quote(const std::filesystem::path& path);
std::string desktop_exec_quote(const std::filesystem::path& path);

std::string linux_desktop_entry(const std::filesystem::path& exec);
std::string linux_service_menu(const std::filesystem::path& exec, const std::filesystem::path& picker);
std::string linux_nautilus_script(const std::filesystem::path& picker);
std::string linux_picker_script(const std::filesystem::path& exec);

void write_atomic(const std::filesystem::path& path, std::string_view bytes);
void remove_exact_file(const std::filesystem::path& path);

// The legacy Nautilus script's path; Config "home directory unavailable".
std::filesystem::path legacy_platform_marker();

}  // namespace quellora::integrations

namespace quellora::json {
template <>
struct Schema<integrations::IntegrationStatus> {
    using T = integrations::IntegrationStatus;
    static constexpr std::string_view name = "IntegrationStatus";
    static constexpr std::array fields{
        field<&T::platform>("platform"),
        field<&T::installed>("installed"),
        field<&T::summary>("summary"),
        field<&T::command_name>("command_name"),
    };
};
}  // namespace quellora::json
