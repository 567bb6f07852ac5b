/*
 * Replaces a running AppImage file with a downloaded package. The package is copied to a hidden
 * sibling of the target, made executable, synced and verified, and only then renamed over the
 * target. An AppError on the way removes the sibling and is passed on, with the target still as it
 * was.
 */
#include "delivery/native_package.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "app/error.hpp"
#include "delivery/update_verify.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace quellora::updates {

namespace fs = std::filesystem;

fs::path running_appimage() {
    const char* value = std::getenv("APPIMAGE");
    // An unset, empty or relative value gives an empty path, which install_native_package refuses.
    if (value == nullptr || value[0] != '/') return {};
    return value;
}

void install_native_package(const fs::path& package, const DownloadFile& record, std::string_view public_key,
                            const fs::path& appimage) {
    std::error_code ec;
    if (appimage.empty() || !fs::is_regular_file(appimage, ec)) {
        throw AppError::validation(kManagedInstallationMessage);
    }
    const fs::path staged = files::hidden_tmp_sibling(appimage);
    try {
        fs::copy_file(package, staged, fs::copy_options::overwrite_existing, ec);
        if (ec) throw AppError::io(ec);
        fs::permissions(staged, fs::perms(0755), ec);
        if (ec) throw AppError::io(ec);
        {
            util::UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) throw AppError::io(std::error_code(errno, std::generic_category()));
            files::sync_file(fd.get());
        }
        // Checks the staged copy, not the package, so a package altered after the copy cannot
        // change what gets installed.
        verify_file(staged, record, public_key);
        fs::rename(staged, appimage, ec);
        if (ec) throw AppError::io(ec);
    } catch (const AppError&) {
        fs::remove(staged, ec);
        throw;
    }
    files::sync_parent(appimage);
}

}  // namespace quellora::updates
