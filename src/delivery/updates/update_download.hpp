#pragma once
// The update download: fetches the checked release's files into raza/updates over HTTPS, each
// under a ".partial" name with a size cap and cancellation, verified and only then renamed into
// place; files an earlier attempt completed are reused. Also the discard of a downloaded update
// and the free-space rule shared with the installation.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "delivery/updates/release_contract.hpp"
#include "delivery/updates/update_config.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::updates {

struct CheckedUpdate;

inline constexpr std::string_view kApplicationFileName = "application.update";
// The portable installation unpacks the package into this folder of the updates directory.
inline constexpr std::string_view kUnpackedFolderName = "unpacked";
inline constexpr std::string_view kPartialSuffix = ".partial";
// Room kept beyond the download and the unpacked package.
inline constexpr std::uint64_t kSpaceReserve = 268'435'456;  // 256 MiB

// raza/updates
std::filesystem::path updates_dir(const std::filesystem::path& raza_dir);

// The package's record, built from the checked release and its contract.
DownloadFile application_file(const CheckedUpdate& checked);

// The files a download fetches, in order: the package, then the engine manifest and parts when
// the release brings another engine than the configured one.
std::vector<DownloadFile> release_files(const CheckedUpdate& checked);

// Validation "Unsafe update filename" unless `name` is one plain path component.
void check_file_name(std::string_view name);

// Every name safe, and no two files of the release able to overwrite each other or the
// installation's own entries: no engine file named like the package or the unpacked folder, no
// name given twice, none equal to another file's ".partial" name. Validation "Unsafe update
// filename".
void check_release_names(const std::vector<DownloadFile>& files);

// The download's free-space requirement: the release's download size, its unpacked size and the
// reserve. Validation "Update size overflow".
std::uint64_t required_space(const UpdateConfig& config, const ReleaseContract& contract);

// Validation "Not enough free disk space to download and install this update" when `available`
// is less than `required`.
void require_space(std::uint64_t available, std::uint64_t required);

// What tests point elsewhere.
struct DownloadEnvironment {
    // The certificate authorities trusted for the files (the built-in ones).
    std::filesystem::path ca_bundle = UpdateNetwork::load().ca_bundle;
    // Space granted to unprivileged users on the file system of a directory. Throws Io.
    std::function<std::uint64_t(const std::filesystem::path&)> available_space;
    // The AppImage file a native installation would replace (empty: none, the system's package
    // manager installed this copy). Not asked when unset.
    std::function<std::filesystem::path()> running_appimage;
};

// Called with the bytes of each chunk written, and once with the whole size for a file found
// complete.
using ByteProgress = std::function<void(std::uint64_t)>;

// Transfers and verifies one file into `dir`. Throws AppError; after a failure past the checks of
// the name and the address no ".partial" file is left.
void download_file(const std::filesystem::path& dir, const DownloadFile& file, std::string_view public_key,
                   const std::atomic<bool>& cancel, const ByteProgress& progress,
                   const std::filesystem::path& ca_bundle = DownloadEnvironment{}.ca_bundle);

// The body of "download_update": every file of the checked release downloaded and verified, or
// the error (also published as stage "available" when a transfer failed).
void download_update(AppHandle& handle, AppState& state);
void download_update(AppHandle& handle, AppState& state, const DownloadEnvironment& environment);

// The body of "discard_update": the updates directory removed, the checked release and the
// status forgotten. Publishes nothing.
void discard_update(AppState& state);

}  // namespace quellora::updates
