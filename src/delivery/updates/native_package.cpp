/*
 * Finds the AppImage file the program runs from and replaces it with a downloaded package. The new
 * content is written to a held sibling file, synced, verified under that name and renamed over the
 * target. An AppError before that removes the sibling and goes on to the caller.
 */
#include "delivery/updates/native_package.hpp"

#include <cstdlib>

#include "core/error.hpp"
#include "delivery/integrations/integrations.hpp"
#include "delivery/updates/update_verify.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace quellora::updates {

namespace fs = std::filesystem;

fs::path running_appimage() {
    // An empty or relative value counts as unset, so running_image gets only absolute paths from
    // the environment.
    auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr || value[0] != '/') return std::nullopt;
        return value;
    };
    return integrations::running_image(variable("APPIMAGE"), variable("APPDIR"), util::executable_at_start())
        .value_or(fs::path());
}

void install_native_package(const fs::path& package, const DownloadFile& record, std::string_view public_key,
                            const fs::path& appimage) {
    std::error_code ec;
    if (appimage.empty() || !fs::is_regular_file(appimage, ec)) {
        throw AppError::validation(kManagedInstallationMessage);
    }
    const fs::path staged = files::hidden_tmp_sibling(appimage);
    try {
        // A new file of our own, never one planted at that name: held until it is renamed into
        // place, so that a start-up clean-up elsewhere leaves it alone.
        util::UniqueFd copy = files::create_held_file(staged, 0755);
        // Writes through the descriptor already held, so the name is not opened a second time for
        // writing.
        files::copy_content(package, copy.get());
        files::sync_file(copy.get());
        verify_file(staged, record, public_key);
        fs::rename(staged, appimage, ec);
        if (ec) throw AppError::io(ec);
    } catch (const AppError&) {
        // The descriptor belongs to the try block and is closed by now, so our own hold no longer
        // covers the file.
        files::remove_unheld(staged);
        throw;
    }
    files::sync_parent(appimage);
}

}  // namespace quellora::updates
