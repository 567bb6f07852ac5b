/*
 * Takes a checked and downloaded update to a restarted program, or back to the running version.
 * install_update turns failures into a published status, install_checked admits one installation
 * at a time, and install_locked does the work: refusals and preparation come first, while the old
 * engine and database still run, then hand_over changes the running installation. An AppError from
 * hand_over leads to recover, which puts the previous engine choice, database and engine back.
 * Engine control, package installation and restart go through InstallSeams, which live_seams
 * fills. remove_install_leftovers clears staged copies that a dead run left.
 */
#include "delivery/updates/update_install.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/error.hpp"
#include "app/state.hpp"
#include "delivery/models/downloads.hpp"
#include "delivery/engines/engine_payload.hpp"
#include "delivery/engines/installed_engines.hpp"
#include "delivery/updates/native_package.hpp"
#include "delivery/updates/portable_update.hpp"
#include "delivery/updates/update_check.hpp"
#include "delivery/updates/update_download.hpp"
#include "delivery/updates/update_restart.hpp"
#include "delivery/updates/update_status.hpp"
#include "delivery/updates/update_storage.hpp"
#include "delivery/updates/update_verify.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/uuid.hpp"
#include "worker/headless_smoke.hpp"
#include "worker/supervisor.hpp"

namespace quellora::updates {

namespace fs = std::filesystem;

namespace {

using downloads::saturating_add;

// Refuses while anything runs that the hand-over would cut off.
void refuse_while_working(AppState& state) {
    // Runs before anything is changed. Each lock lasts for its own condition only, so no two are
    // held together.
    const AppError busy = invalid("Finish processing, cancellation and model downloads before installing");
    if (!state::lock(state.runtime)->active_job_id.empty()) throw busy;
    if (state::lock(state.database)->has_inflight_jobs()) throw busy;
    if (!state::lock(state.download_cancel_flags)->empty()) throw busy;
}

// The running engine's folder, which an adoption copies: only a folder of its own, "…/engine" or
// the packaged "…/quellora-worker/quellora-worker", so that nothing beside the engine (a bin
// folder, the program's own folder) is taken along.
fs::path adoptable_engine_dir(const InstallSeams& seams) {
    const fs::path engine = seams.running_engine();
    if (!engine.has_parent_path()) throw invalid("Installed engine path has no parent");
    const fs::path dir = engine.parent_path();
    // An engine at /opt/app/engine/run passes by its folder's name, while /usr/bin/run is refused,
    // because adopting it would copy all of /usr/bin.
    const bool own_folder =
        dir.filename() == "engine" || (dir.filename() == kEngineExecutable && engine.filename() == kEngineExecutable);
    if (!own_folder) {
        throw invalid("The running engine is not in an engine folder of its own, so it cannot be kept for this update");
    }
    return dir;
}

// What the engine step does: nothing (the engine folder exists), adopt the running engine, or
// install the release's payload.
enum class EngineRoad { Keep, Adopt, Install };

// The folder's existence is tested first and decides alone, so a present engine is kept even when
// the release brings a payload. The entry itself is examined, so a dangling link also counts as
// present.
EngineRoad engine_road(const CheckedUpdate& update, const fs::path& target) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) return EngineRoad::Keep;
    const auto& engine = update.contract.engine;
    // A release that brings no engine, or one with the configured engine's id, is served by a copy
    // of the running engine.
    if (!engine || engine->id == update.config.engine_id) return EngineRoad::Adopt;
    return EngineRoad::Install;
}

// Brings the engine to the folder "engine" inside engine_folder, or throws. The adopted path must
// be set when the road is Adopt, and the contract must have an engine when it is Install;
// install_locked and engine_road see to that.
void prepare_engine(EngineRoad road, const CheckedUpdate& update, const fs::path& updates_dir,
                    const fs::path& engine_folder, const std::optional<fs::path>& adopted) {
    const fs::path target = engine_folder / "engine";
    std::error_code ec;
    if (road == EngineRoad::Keep) return;
    if (road == EngineRoad::Adopt) {
        const fs::path staging = engine_folder / kAdoptingFolder;
        // A leftover of a run that died goes; the new copy is held until it is renamed into place,
        // so that a start-up clean-up elsewhere leaves it alone.
        util::UniqueFd held = files::create_held_folder(staging);
        try {
            copy_tree(*adopted, staging);
            // A copy (made when hard links cross file systems) must be whole on disk before it
            // becomes the engine the next start runs.
            files::sync_tree(staging);
        } catch (const AppError&) {
            fs::remove_all(staging, ec);
            throw;
        }
        // Staging and target share a folder, so the rename shows the finished copy in one step.
        // That matters because engine_road takes an existing target for a usable engine and would
        // keep a half-made one.
        fs::rename(staging, target, ec);
        if (ec) throw AppError::io(ec);
        files::sync_parent(target);
        return;
    }
    const EngineUpdate& engine = *update.contract.engine;
    const std::string& key = update.config.public_key;
    // Verified again just before use, since the files have lain on disk since the download. The
    // manifest and the parts must all pass before anything is installed from them.
    verify_file(updates_dir / engine.manifest.name, engine.manifest, key);
    for (const DownloadFile& part : engine.parts) verify_file(updates_dir / part.name, part, key);
    try {
        engine_payload::install(updates_dir / engine.manifest.name, updates_dir, target);
    } catch (const AppError& e) {
        if (e.kind() == AppError::Kind::Io) throw;
        throw AppError::io(e.display());
    }
}

// The running installation changes from here: engine stopped, database closed, active engine
// switched, package installed.
void hand_over(AppState& state, const CheckedUpdate& update, const fs::path& updates_dir, const InstallSeams& seams) {
    // The order matters: the engine must be gone before the database closes, and the active engine
    // file is switched before the package, so that the new program finds its engine named at its
    // first start. An error on the way leaves a partly changed state for recover to undo.
    seams.stop_engine();
    const auto asked = std::chrono::steady_clock::now();
    while (state.worker.pid.load() != 0) {
        // With the default seams the process id is looked at every 100 ms for up to 10 s, about
        // 100 times. On time-out the database has not been closed and the package is untouched.
        if (std::chrono::steady_clock::now() - asked > seams.stop_limit) {
            throw invalid("The inference worker did not stop; update was not installed");
        }
        std::this_thread::sleep_for(seams.stop_poll);
    }
    seams.close_database();
    files::write(state.paths.raza_dir / kActiveEngineFile, update.contract.engine_id);
    if (update.config.kind == "portable") {
        seams.install_portable(updates_dir, update.contract.unpacked_size);
        return;
    }
    try {
        seams.install_native(updates_dir / kApplicationFileName, update);
    } catch (const AppError& e) {
        throw invalid(e.display());
    }
}

// Database open, engine and playback running: how the program must go on whenever it does not
// end after the hand-over. Every step is tried; the first failure is returned.
std::optional<AppError> resume_running(AppState& state, const InstallSeams& seams) {
    // Later steps run although an earlier one failed, so a database that will not open does not
    // also prevent the attempt to start the engine.
    std::optional<AppError> failure;
    auto attempt = [&](const std::function<void()>& step) {
        try {
            step();
        } catch (const AppError& e) {
            if (!failure) failure = e;
        } catch (const std::exception& e) {
            if (!failure) failure = AppError::io(e.what());
        }
    };
    attempt(seams.reopen_database);
    state.video_preview.resume();
    state.worker.shutting_down.store(false);
    attempt(seams.start_engine);
    return failure;
}

// After a failed hand-over: the previous active engine, database and engine back.
[[noreturn]] void recover(AppState& state, AppHandle& handle, const AppError& cause,
                          const std::optional<std::string>& active_engine, UpdateStatus status,
                          const InstallSeams& seams) {
    std::optional<AppError> failure;
    const fs::path active = state.paths.raza_dir / kActiveEngineFile;
    try {
        // An empty optional means there was no file before the hand-over, so going back means
        // removing the one it wrote.
        if (active_engine) {
            files::write(active, *active_engine);
        } else {
            std::error_code ec;
            fs::remove(active, ec);
        }
    } catch (const AppError& e) {
        failure = e;
    }
    if (auto resumed = resume_running(state, seams); resumed && !failure) failure = resumed;
    // A failed restoration replaces the original cause and skips the message below, which would
    // claim that the previous version is back.
    if (failure) throw *failure;
    status.stage = "downloaded";
    status.message = "Update failed; previous version restored. " + cause.display();
    publish(state, handle, status);
    throw cause;
}

// Errors up to and including the handshake are thrown while the old engine and database still run,
// so they need no recovery. Only hand_over is paired with recover.
void install_locked(AppState& state, AppHandle& handle, const InstallSeams& seams) {
    refuse_while_working(state);
    std::optional<fs::path> updates_dir;
    {
        std::lock_guard lock(state.updates.downloaded_path_mutex);
        updates_dir = state.updates.downloaded_path;
    }
    if (!updates_dir || updates_dir->empty()) throw invalid("Download and verify the update first");
    // Held to the end of the function: update and contract are references into the checked
    // release, and a new check replacing it meanwhile would leave them dangling.
    std::unique_lock checked_lock(state.updates.checked_mutex);
    if (!state.updates.checked) throw invalid("Check for updates first");
    const CheckedUpdate& update = *state.updates.checked;
    const ReleaseContract& contract = update.contract;

    // The channel is read afresh, so the contract is judged against the present choice and not the
    // one at the time of the check.
    validate_contract(update.config, channel(state.paths.raza_dir), update.release.version, contract);
    verify_file(*updates_dir / kApplicationFileName, application_file(update), update.config.public_key);

    if (!safe_id(contract.engine_id)) throw invalid("Invalid engine version");
    const fs::path engine_folder = updates::engine_folder(state.paths.raza_dir, contract.engine_id);
    const EngineRoad road = engine_road(update, engine_folder / "engine");
    std::optional<fs::path> adopted;
    // For an unpacked size of 300,000,000 bytes, the reserve of 268,435,456 gives 568,435,456;
    // adopting an engine of 1,000,000,000 bytes raises that to 1,568,435,456.
    std::uint64_t required = saturating_add(contract.unpacked_size, kSpaceReserve);
    if (road == EngineRoad::Adopt) {
        // The copy may land on another file system than the running engine, so it counts in full.
        adopted = adoptable_engine_dir(seams);
        required = saturating_add(required, tree_size(*adopted));
    }
    require_space(seams.available_space(*updates_dir), required);

    // Saved before the backup is taken, so that the backup does not miss settings that so far
    // exist only in memory.
    state.persist_settings();
    const fs::path backup = update_storage::backup_profile(state.paths, "before-install");
    UpdateStatus status;
    {
        std::lock_guard lock(state.updates.status_mutex);
        status = state.updates.status;
    }
    status.stage = "installing";
    status.message = "Backing up data and preparing the verified update\u2026";
    publish(state, handle, status);

    files::create_directories(engine_folder);
    prepare_engine(road, update, *updates_dir, engine_folder, adopted);
    const fs::path new_engine = engine_folder / "engine" / kEngineExecutable;
    // Covers all three roads, including a kept folder that was not verified in this run. It comes
    // before the hand-over, so an engine that cannot answer leaves the old one running.
    if (std::string failure = seams.handshake(new_engine, seams.handshake_limit); !failure.empty()) {
        throw AppError::worker(failure);
    }

    // Must be read before hand_over overwrites the file; this is what recover writes back.
    const auto active_engine = files::read(state.paths.raza_dir / kActiveEngineFile);
    try {
        hand_over(state, update, *updates_dir, seams);
    } catch (const AppError& e) {
        recover(state, handle, e, active_engine, status, seams);
    }

    std::error_code ec;
    try {
        // The package is installed by now, so a missing note in the backup must not turn the
        // installation into a failure.
        files::write(backup / "installed-version.txt", update.release.version);
    } catch (const AppError&) {
    }
    // Done only after success: until here the downloaded files stay, so a failed attempt can be
    // repeated without another download.
    fs::remove_all(*updates_dir, ec);
    try {
        seams.restart();
    } catch (const AppError&) {
        // The new version is installed but this process goes on: it must not stay without its
        // database and engine.
        resume_running(state, seams);
        // The caller gets the restart's error; a failure that resume_running returns is dropped.
        throw;
    }
}

}  // namespace

void install_checked(AppState& state, AppHandle& handle, const InstallSeams& seams) {
    UpdateControl& control = state.updates;
    bool idle = false;
    // One atomic test and set, so of two simultaneous calls only one passes. The refused call
    // leaves the flag alone, because it belongs to the other operation.
    if (!control.busy.compare_exchange_strong(idle, true)) throw invalid("An update operation is already running");
    bool not_installing = false;
    if (!control.installing.compare_exchange_strong(not_installing, true)) {
        control.busy.store(false);
        throw invalid("An update operation is already running");
    }
    auto lower = [&] {
        control.installing.store(false);
        control.busy.store(false);
    };
    // The flags go down before the lock is released, so a command that waits for the lock
    // already sees that the installation is over.
    std::unique_lock operation(state.operation_lock);
    try {
        install_locked(state, handle, seams);
    } catch (...) {
        lower();
        throw;
    }
    lower();
}

void install_update(AppState& state, AppHandle& handle, const InstallSeams& seams) {
    std::optional<AppError> failure;
    try {
        install_checked(state, handle, seams);
        return;
    } catch (const AppError& e) {
        failure = e;
    } catch (const std::exception& e) {
        // A fault inside the installation rather than an error it reports.
        failure = AppError::validation(fmt::format("update installation task failed: {}", e.what()));
    }
    UpdateStatus status;
    {
        std::lock_guard lock(state.updates.status_mutex);
        status = state.updates.status;
    }
    // Refused before anything was published: start from the answered status, so the page keeps
    // its configuration, channel and settings-recovery offer instead of a blank record.
    if (status.channel.empty()) status = update_status(state);
    {
        std::lock_guard lock(state.updates.downloaded_path_mutex);
        status.stage = state.updates.downloaded_path ? "downloaded" : "error";
    }
    status.message = failure->display();
    publish(state, handle, status);
    throw *failure;
}

void install_update(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle) {
    install_update(*state, *handle, live_seams(state, handle));
}

void remove_install_leftovers(const fs::path& raza_dir, const fs::path& program, const fs::path& appimage) noexcept {
    std::error_code ec;
    for (fs::directory_iterator it(engines_dir(raza_dir), ec), end; !ec && it != end; it.increment(ec)) {
        files::remove_unheld(it->path() / kAdoptingFolder);
    }
    // Names of this program's staged files in a folder of other people's files: only exact forms.
    auto remove_in = [](const fs::path& dir, const std::function<bool(std::string_view)>& staged) {
        std::error_code list_ec;
        for (fs::directory_iterator it(dir, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
            if (staged(it->path().filename().native())) files::remove_unheld(it->path());
        }
    };
    if (program.has_parent_path()) {
        remove_in(program.parent_path(), [](std::string_view name) {
            // The whole rest of the name must have the form of a version 4 UUID, so another file
            // that merely shares the prefix stays.
            return name.starts_with(kPortableStagingPrefix) && uuid::is_v4_form(name.substr(kPortableStagingPrefix.size()));
        });
    }
    if (appimage.has_parent_path()) {
        const std::string prefix = "." + appimage.filename().native() + ".";
        remove_in(appimage.parent_path(), [&](std::string_view name) {
            if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return false;
            // For Tool.AppImage the prefix has 15 characters, so .Tool.AppImage.4321.tmp with its
            // 23 leaves 23 - 15 - 4 = 4, the digits 4321. In .Tool.AppImage.tmp the prefix and the
            // suffix share a dot: the length wraps round, substr cuts it to the remaining tmp, and
            // the digit test refuses the name.
            const std::string_view pid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
            return !pid.empty() && pid.find_first_not_of("0123456789") == std::string_view::npos;
        });
    }
}

InstallSeams live_seams(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& handle) {
    InstallSeams seams;
    seams.running_engine = [state, handle] { return worker::installed_worker_path(state->paths, *handle); };
    // A comparison open in the page keeps its playback copies when the installation fails.
    seams.stop_engine = [state] { worker::shutdown(*state, true); };
    seams.start_engine = [state, handle] { worker::start_worker(state, handle); };
    seams.handshake = [](const fs::path& engine, std::chrono::nanoseconds limit) -> std::string {
        const auto result = headless_smoke::run_worker_handshake(engine, limit);
        const auto* failure = std::get_if<std::string>(&result);
        return failure ? *failure : std::string();
    };
    seams.close_database = [state] { state::lock(state->database)->close_for_update(); };
    seams.reopen_database = [state] {
        // Opened before the lock is taken and moved in afterwards, so a failed open throws with
        // the held database object left as it was.
        database::Database reopened = database::Database::open(state->paths.database_path);
        *state::lock(state->database) = std::move(reopened);
    };
    seams.install_native = [](const fs::path& package, const CheckedUpdate& update) {
        install_native_package(package, application_file(update), update.config.public_key, running_appimage());
    };
    seams.install_portable = [](const fs::path& updates_dir, std::uint64_t unpacked_size) {
        install_portable(updates_dir, kApplicationFileName, unpacked_size, util::executable_at_start());
    };
    seams.restart = [handle] { restart_application(*handle); };
    seams.available_space = [](const fs::path& dir) { return downloads::available_space(dir); };
    return seams;
}

void copy_tree(const fs::path& source, const fs::path& destination, const LinkFunction& link) {
    files::create_directories(destination);
    std::error_code ec;
    fs::directory_iterator entries(source, ec);
    if (ec) throw AppError::io(ec);
    for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
        if (ec) throw AppError::io(ec);
        const fs::path from = entries->path();
        const fs::path to = destination / from.filename();
        // Looks at the entry itself, so a link to a folder is not descended into, and links that
        // form a circle cannot make the recursion endless.
        const fs::file_status own = fs::symlink_status(from, ec);
        if (ec) throw AppError::io(ec);
        if (fs::is_directory(own)) {
            copy_tree(from, to, link);
            continue;
        }
        std::error_code link_error;
        if (link) {
            link_error = link(from, to);
        } else {
            fs::create_hard_link(from, to, link_error);
        }
        if (!link_error) continue;
        fs::copy_file(from, to, ec);
        if (!ec) fs::permissions(to, fs::status(from, ec).permissions(), ec);
        if (ec) throw AppError::io(ec);
    }
    // A failed increment makes the iterator equal to the end, so the loop stops without reaching
    // its own check; this one catches the cut-short listing.
    if (ec) throw AppError::io(ec);
}

std::uint64_t tree_size(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator entries(dir, ec);
    if (ec) throw AppError::io(ec);
    for (const fs::recursive_directory_iterator end; entries != end; entries.increment(ec)) {
        if (ec) throw AppError::io(ec);
        // is_regular_file follows links, hence the second test: files of 4,096 and 1,000 bytes
        // beside a link to one of them give 5,096.
        if (entries->is_regular_file(ec) && !entries->is_symlink(ec)) {
            total = saturating_add(total, entries->file_size(ec));
        }
    }
    if (ec) throw AppError::io(ec);
    return total;
}

}  // namespace quellora::updates
