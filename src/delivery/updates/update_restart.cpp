/*
 * Restarts the program by the route it was started through. service_unit searches the cgroup text
 * for the program's own systemd unit; restart_application hands that unit to systemctl, or lets
 * the handle restart the program when there is none. program_to_restart answers separately which
 * file a restart has to start.
 */
#include "delivery/updates/update_restart.hpp"

#include "core/error.hpp"
#include "delivery/updates/native_package.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace quellora::updates {

std::optional<std::string> service_unit(std::string_view cgroup) {
    constexpr std::string_view prefix = "quellora-", suffix = ".service";
    while (!cgroup.empty()) {
        const std::size_t end = cgroup.find('\n');
        std::string_view line = cgroup.substr(0, end);
        // Drops the line just taken; after a last line without a newline the view is empty and the
        // loop ends.
        cgroup = end == std::string_view::npos ? std::string_view() : cgroup.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t slash = line.rfind('/');
        // "0::/user.slice/quellora-app.service" gives "quellora-app.service".
        const std::string_view name = slash == std::string_view::npos ? line : line.substr(slash + 1);
        if (name.starts_with(prefix) && name.ends_with(suffix) && name.find_first_of(" \r\n") == std::string_view::npos) {
            return std::string(name);
        }
    }
    return std::nullopt;
}

std::filesystem::path program_to_restart() {
    if (auto appimage = running_appimage(); !appimage.empty()) return appimage;
    return util::executable_at_start();
}

void restart_application(AppHandle& handle, const std::filesystem::path& cgroup_file) {
    const auto cgroup = files::read(cgroup_file);
    const auto unit = cgroup ? service_unit(*cgroup) : std::nullopt;
    if (!unit) {
        handle.restart();
        return;
    }
    // With --no-block systemctl returns once the job is queued; otherwise it would wait for a
    // restart that stops this very process.
    util::Command command{"systemctl", {"--user", "--no-block", "restart", *unit}, {}, {}, util::Streams::Inherit};
    util::ExitStatus status;
    try {
        status = util::Process::spawn(command).wait();
    } catch (const std::system_error& e) {
        throw AppError::io(e.code());
    }
    if (!status.success()) {
        throw AppError::validation("Update installed. The desktop service could not restart; open Quellora again.");
    }
    // Reached only after systemctl succeeded, so a refused restart leaves the program running.
    handle.exit(0);
}

}  // namespace quellora::updates
