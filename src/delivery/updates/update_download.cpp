/*
 * Downloads the release kept by the last check into the updates directory and records that
 * directory once every file is verified. The package comes first, followed by the engine's
 * manifest and parts when the release brings another engine. Each file is written under a partial
 * name, verified there and then renamed, so an interrupted run can be repeated and reuses finished
 * files. Discarding removes the directory and then clears the matching state.
 */
#include "delivery/updates/update_download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "core/error.hpp"
#include "app/state.hpp"
#include "delivery/models/downloads.hpp"
#include "delivery/https_client.hpp"
#include "delivery/updates/native_package.hpp"
#include "delivery/updates/update_check.hpp"
#include "delivery/updates/update_status.hpp"
#include "delivery/updates/update_verify.hpp"
#include "util/files.hpp"

namespace quellora::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kConnectTimeout{15};
// Applies to each file rather than the whole release, since download_file makes a new client every
// time.
constexpr std::chrono::seconds kTotalTimeout{3600};
constexpr std::size_t kMaxRedirects = 10;

AppError cancelled() { return invalid("Update download cancelled"); }

// Validation "Invalid download URL: …" or "Update downloads require HTTPS"; touches nothing.
void check_download_url(const std::string& url) {
    const auto parsed = downloads::parse_url(url);
    if (const auto* fault = std::get_if<std::string>(&parsed)) throw invalid("Invalid download URL: " + *fault);
    if (downloads::url_scheme(url) != "https") throw invalid("Update downloads require HTTPS");
}

// Turns the verifier's exception into a plain answer. False only means that the file has to be
// fetched, so a missing file and a damaged one are treated alike.
bool verifies(const fs::path& path, const DownloadFile& file, std::string_view public_key) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    try {
        verify_file(path, file, public_key);
        return true;
    } catch (const AppError&) {
        return false;
    }
}

// The copied pointer keeps this release alive and unchanged for the caller even if the shared one
// is cleared meanwhile.
std::shared_ptr<const CheckedUpdate> checked_update(AppState& state) {
    std::lock_guard lock(state.updates.checked_mutex);
    return state.updates.checked;
}

UpdateStatus stored_status(AppState& state) {
    std::lock_guard lock(state.updates.status_mutex);
    return state.updates.status;
}

}  // namespace

fs::path updates_dir(const fs::path& raza_dir) { return raza_dir / "updates"; }

DownloadFile application_file(const CheckedUpdate& checked) {
    // The values follow the member order of DownloadFile. The name is fixed by the program;
    // address and signature come from the release record, size and digest from the contract.
    return {std::string(kApplicationFileName), checked.release.download_url, checked.contract.size,
            checked.contract.sha256, checked.release.signature};
}

std::vector<DownloadFile> release_files(const CheckedUpdate& checked) {
    std::vector<DownloadFile> files{application_file(checked)};
    // The contract must hold an engine whenever this is true, because it is dereferenced without a
    // further test.
    if (brings_other_engine(checked.config, checked.contract)) {
        files.push_back(checked.contract.engine->manifest);
        files.insert(files.end(), checked.contract.engine->parts.begin(), checked.contract.engine->parts.end());
    }
    return files;
}

void check_file_name(std::string_view name) {
    // Keeps the file directly inside the updates directory: "../x" fails on its slash and ".." by
    // name, while "a..b" passes.
    const bool plain = !name.empty() && name != "." && name != ".." && name.find_first_of("/:\\") == std::string_view::npos;
    if (!plain) throw invalid("Unsafe update filename");
}

void check_release_names(const std::vector<DownloadFile>& files) {
    std::set<std::string, std::less<>> names;
    for (const auto& file : files) {
        check_file_name(file.name);
        // Two entries with one name would overwrite each other.
        if (!names.insert(file.name).second) throw invalid("Unsafe update filename");
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& name = files[i].name;
        // Only the package itself may carry its name; nothing may take the unpacked folder's.
        if ((i > 0 && name == kApplicationFileName) || name == kUnpackedFolderName) throw invalid("Unsafe update filename");
        // Refuses a name that equals another entry's partial file, such as "x" plus the suffix
        // next to "x", because fetching "x" would overwrite it. The first loop has gathered all
        // names, so their order in the list does not matter.
        if (name.ends_with(kPartialSuffix) && names.contains(name.substr(0, name.size() - kPartialSuffix.size())))
            throw invalid("Unsafe update filename");
    }
}

std::uint64_t required_space(const UpdateConfig& config, const ReleaseContract& contract) {
    // A download of 300 bytes that unpacks to 800 needs 1100 plus the reserve. Files already
    // fetched are not subtracted, and a sum past 64 bits throws.
    return add_size(add_size(download_size(config, contract), contract.unpacked_size), kSpaceReserve);
}

void require_space(std::uint64_t available, std::uint64_t required) {
    if (available < required) throw invalid("Not enough free disk space to download and install this update");
}

void download_file(const fs::path& dir, const DownloadFile& file, std::string_view public_key,
                   const std::atomic<bool>& cancel, const ByteProgress& progress, const fs::path& ca_bundle) {
    check_file_name(file.name);
    check_download_url(file.url);
    const fs::path target = dir / file.name;
    // A file left by an earlier run is used again if it still verifies. Its full size is reported
    // at once, so the byte count matches that of a real download.
    if (verifies(target, file, public_key)) {
        if (progress) progress(file.size);
        return;
    }
    const fs::path partial = downloads::appended_path(target, kPartialSuffix);

    try {
        downloads::ClientOptions options;
        options.user_agent.clear();
        options.connect_timeout = kConnectTimeout;
        options.total_timeout = kTotalTimeout;
        options.low_speed_time = std::chrono::seconds{0};
        options.max_redirects = kMaxRedirects;
        options.ca_bundle = ca_bundle;
        auto client = downloads::secure_client(options);

        // Created only once an acceptable response head arrives, so an error reply writes no file.
        std::optional<downloads::BodyFile> out;
        const auto check_cancel = [&] {
            if (cancel.load()) throw cancelled();
        };
        const auto on_head = [&](const downloads::ResponseHead& head) {
            // A redirect handed back unfollowed left HTTPS or went past the limit.
            if (head.status >= 300 && head.status <= 399)
                throw AppError::network(fmt::format("redirect not followed: {}", downloads::status_text(head.status)));
            if (head.status >= 400 && head.status <= 599) throw AppError::network(downloads::status_text(head.status));
            out.emplace(partial, file.size);
        };
        const auto on_chunk = [&](std::string_view chunk) {
            check_cancel();
            // Stops as soon as the body passes the declared size instead of waiting for the digest
            // to fail at the end.
            if (!out->write(chunk)) throw invalid("Update exceeded its declared download size");
            if (progress) progress(chunk.size());
        };
        client->get({file.url, {}, check_cancel}, on_head, on_chunk);
        if (!out) throw AppError::network("no response");
        out->finish();
        // Catches a cancellation that came after the last chunk.
        check_cancel();
        // Verification runs on the partial file, so the final name is given only to content that
        // passed.
        verify_file(partial, file, public_key);
        downloads::rename_partial(partial, target);
    } catch (...) {
        // The body file object is already destroyed here, as it lives inside the try block. A
        // removal error is dropped so that the original one reaches the caller; the next attempt
        // starts this file from zero.
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
}

void download_update(AppHandle& handle, AppState& state) {
    DownloadEnvironment environment;
    environment.available_space = downloads::available_space;
    environment.running_appimage = running_appimage;
    download_update(handle, state, environment);
}

void download_update(AppHandle& handle, AppState& state, const DownloadEnvironment& environment) {
    const BusyHold busy(state.updates);
    // Clears a cancellation left over from an earlier run, which would otherwise stop this one at
    // its first check.
    state.updates.cancel_requested.store(false);
    const auto checked = checked_update(state);
    if (!checked) throw invalid("Check for updates first");
    // Decided before anything is fetched: the installation would refuse this copy at its end.
    if (checked->config.kind != "portable" && environment.running_appimage && environment.running_appimage().empty()) {
        throw invalid(kManagedInstallationMessage);
    }
    const std::vector<DownloadFile> files = release_files(*checked);
    const std::string public_key = checked->config.public_key;

    const fs::path dir = updates_dir(state.paths.raza_dir);
    files::create_directories(dir);
    // Starts from the stored status so that the version and notes of the check stay on the page.
    UpdateStatus working = stored_status(state);
    // From the release itself: the last published status may belong to another state.
    const std::uint64_t required = required_space(checked->config, checked->contract);
    const std::uint64_t available =
        environment.available_space ? environment.available_space(dir) : downloads::available_space(dir);
    // Throws before "downloading" is published, so the page keeps its previous status.
    require_space(available, required);

    working.stage = "downloading";
    working.downloaded = 0;
    publish(state, handle, working);
    try {
        // Checks all names before the first request; a refusal here still puts the status back to
        // "available".
        check_release_names(files);
        const ByteProgress progress = [&](std::uint64_t bytes) {
            // Adds up over all files: a reused package of 300 bytes and a fetched part of 50 end
            // at 350.
            working.downloaded += bytes;
            publish(state, handle, working);
        };
        for (const auto& file : files) {
            download_file(dir, file, public_key, state.updates.cancel_requested, progress, environment.ca_bundle);
        }
    } catch (const AppError& e) {
        // The checked release stays in place, so the download can be started again, and files
        // already finished are then skipped.
        working.stage = "available";
        working.message = e.display();
        publish(state, handle, working);
        throw;
    }
    working.stage = "downloaded";
    working.message = "Signature verified. Install when your queue has finished.";
    {
        std::lock_guard lock(state.updates.downloaded_path_mutex);
        // Set only after the last file is verified. From now on check_update refuses to run until
        // discard_update resets it.
        state.updates.downloaded_path = dir;
    }
    publish(state, handle, working);
}

void discard_update(AppState& state) {
    const BusyHold busy(state.updates);
    const fs::path dir = updates_dir(state.paths.raza_dir);
    std::error_code ec;
    fs::remove_all(dir, ec);  // a missing directory is no error
    // Leaves the path and the checked release as they were when removal fails, so the state still
    // points to the remaining files and the discard can be repeated.
    if (ec) throw AppError::io(ec);
    {
        std::lock_guard lock(state.updates.downloaded_path_mutex);
        state.updates.downloaded_path.reset();
    }
    {
        std::lock_guard lock(state.updates.checked_mutex);
        state.updates.checked.reset();
    }
    // The mutexes are taken one after another, never two at once, so no locking order has to be
    // kept.
    std::lock_guard lock(state.updates.status_mutex);
    state.updates.status = UpdateStatus{};
}

}  // namespace quellora::updates
