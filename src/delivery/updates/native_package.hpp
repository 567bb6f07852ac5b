#pragma once
// The application package of the native kind: a program running from an AppImage file replaces
// that file; a program that the system's package manager installed is not replaced at all, since
// that would need administrator rights the program does not ask for.
#include <filesystem>
#include <string_view>

#include "delivery/updates/release_contract.hpp"

namespace quellora::updates {

inline constexpr const char* kManagedInstallationMessage =
    "This copy of Quellora was installed by the system's package manager, and replacing it needs administrator "
    "rights that Quellora does not ask for. Update Quellora with your package manager instead.";

// Replaces `appimage` (the running AppImage file; empty when the program does not run from one) by
// the package at `package`. The copy beside the target is verified against `record` and
// `public_key` before the rename, so what is installed is what was verified; the package is
// streamed, never held in memory. Throws AppError (Validation without an AppImage, and for a copy
// that does not verify); the target is unchanged after every failure.
void install_native_package(const std::filesystem::path& package, const DownloadFile& record,
                            std::string_view public_key, const std::filesystem::path& appimage);

// The AppImage file named by the APPIMAGE variable, when it is an absolute path and the running
// executable lies inside the image's mounted folder $APPDIR; empty otherwise.
std::filesystem::path running_appimage();

}  // namespace quellora::updates
