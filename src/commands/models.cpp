/*
 * Imports checkpoints into the model library, removes installed models and opens their links. An
 * import copies what it needs from the catalog under the catalog lock, hashes the source, stages a
 * verified copy with no operation lock held, then takes that lock to link the copy into place and
 * refresh the catalog. Removal holds the operation lock from its first check to the end, so its
 * checks and the deletion form one step. Both announce the change only after the files and catalog
 * are up to date.
 */
#include "commands/models.hpp"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>

#include "core/error.hpp"
#include "app/native_menu.hpp"
#include "app/state.hpp"
#include "commands/guards.hpp"
#include "commands/opener.hpp"
#include "delivery/models/model_files.hpp"
#include "media/edit_requests.hpp"
#include "util/files.hpp"

namespace quellora::commands {

namespace fs = std::filesystem;

namespace {

// Call it straight after the failing system call, before anything else can overwrite errno.
[[noreturn]] void throw_errno() { throw AppError::io(std::error_code(errno, std::generic_category())); }

// What an import finds at an occupied destination: nothing to do, or a conflict.
void accept_existing(const fs::path& source, const fs::path& destination, std::uint64_t size,
                     std::string_view digest) {
    std::error_code ec;
    const fs::path existing = fs::canonical(destination, ec);
    if (ec) throw AppError::io(ec);
    // The user picked the library's own file. The comparison is between path texts, so it relies
    // on the source being canonical already, as import_catalog_model makes it.
    if (existing == source) return;
    if (catalog::verified_file(existing, size, digest)) return;
    throw AppError::validation(
        "a conflicting checkpoint already exists in Quellora's model library; remove it manually before importing");
}

// Does not follow links, so a dangling link counts as occupied. So does a path that cannot be
// examined; accept_existing then reports the error.
bool occupied(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A model download is admitted (registered) under the operation lock before it shows in the
// runtime status, so the registry is what tells whether one runs.
void refuse_while_downloading(AppState& state, const char* message) {
    // The registry's lock is released at the end of this statement, so the answer lasts only while
    // the caller holds the operation lock.
    if (!state::lock(state.download_cancel_flags)->empty()) throw AppError::validation(message);
}

constexpr const char* kImportDuringDownload = "wait for the current download to finish before importing a model";

}  // namespace

// Ends with copy_ empty when the destination was already there and acceptable, or with copy_
// holding a verified file. If a step throws, this object's destructor does not run, but the
// already built copy_ member is destroyed and takes the temporary file with it.
ImportStaging::ImportStaging(const fs::path& source, const fs::path& destination, std::uint64_t size,
                             std::string_view digest)
    : source_(source), destination_(destination), size_(size), digest_(digest) {
    if (occupied(destination)) {
        accept_existing(source, destination, size, digest);
        return;
    }
    const fs::path folder = destination.parent_path();
    if (folder.empty()) throw AppError::validation("model destination is invalid");

    // Set up before the file exists, so that a failure in any later step still removes it. It lies
    // in the destination's own folder because link(2) cannot cross file systems.
    Copy& staged = copy_.emplace(folder / catalog::import_temp_name());
    const fs::path& copy = staged.path;
    staged.held = files::create_held_file(copy, 0644);
    files::copy_content(source, staged.held.get());
    files::sync_file(staged.held.get());
    // Hashes the copy rather than trusting the earlier check of the source, which may have changed
    // or been misread since.
    if (!catalog::verified_file(copy, size, digest)) {
        throw AppError::validation("the imported copy failed its SHA-256 verification");
    }
}

// After a successful install the file has two names, and removing this one leaves the destination
// intact. The members are destroyed after this body, so the descriptor is still held while the
// name goes.
ImportStaging::Copy::~Copy() {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void ImportStaging::install() {
    if (!copy_) return;  // the destination was already judged
    // link(2) fails when the name is taken, so a file that appeared meanwhile is never replaced.
    if (::link(copy_->path.c_str(), destination_.c_str()) != 0) {
        if (errno == EEXIST) return accept_existing(source_, destination_, size_, digest_);
        throw_errno();
    }
    // Reached only when a new link was made; an existing file that was accepted has returned
    // above.
    files::sync_parent(destination_);
}

void import_verified_catalog_file(const fs::path& source, const fs::path& destination, std::uint64_t size,
                                  std::string_view digest) {
    // The temporary object lives until the end of this statement, so the staged name is removed
    // only after install has finished.
    ImportStaging(source, destination, size, digest).install();
}

void import_catalog_model(AppState& state, AppHandle& handle, const std::string& model_id,
                          const std::string& source_path, bool accepted_terms, const std::function<void()>& staged) {
    // Early refusals, so that nobody waits for gigabytes of hashing in vain. They do not replace
    // the check under the operation lock below.
    ensure_not_installing(state);
    refuse_while_downloading(state, kImportDuringDownload);
    std::string filename, sha256;
    std::uint64_t size = 0;
    bool terms = false;
    {
        // The model pointer is good only under this lock, so the fields needed later are copied
        // out before it is released.
        auto catalog = state::lock(state.catalog);
        const auto* model = catalog->find_model(model_id);
        if (model == nullptr) throw AppError::validation("unknown catalog model");
        catalog::ensure_obtainable(*model, catalog::Obtained::Imported);
        filename = catalog::safe_model_filename(model->filename);
        size = model->size_bytes;
        sha256 = model->sha256;
        terms = model->terms_acceptance_required;
    }
    if (terms && !accepted_terms) {
        throw AppError::validation("review and accept this checkpoint's stated terms before importing it");
    }
    std::error_code ec;
    const fs::path source = fs::canonical(fs::path(source_path), ec);
    if (ec || source_path.empty()) throw AppError::validation("the selected checkpoint is unavailable");
    if (!fs::is_regular_file(source, ec) || !catalog::verified_file(source, size, sha256)) {
        throw AppError::validation("the selected file does not match the catalog size and SHA-256 digest");
    }
    files::create_directories(state.paths.models_dir);
    // Hashing and copying a checkpoint of gigabytes takes seconds: done before the operation lock,
    // which the window's thread and the job dispatch also take.
    ImportStaging staging(source, state.paths.models_dir / filename, size, sha256);
    // The callback is empty by default, and calling an empty std::function would throw.
    if (staged) staged();
    {
        auto operation = begin_state_change(state);
        // Checked again because a download may have been admitted while the copy was being made
        // without the lock.
        refuse_while_downloading(state, kImportDuringDownload);
        staging.install();
        state.refresh_catalog();
    }
    // Sent after the block above has released the operation lock.
    state::emit_state_changed(handle);
}

namespace {

// Jobs waiting in the queue may need the model; they would fail once it is gone.
void ensure_no_queued_jobs(AppState& state) {
    if (state::lock(state.database)->has_inflight_jobs()) {
        throw AppError::validation("finish or cancel processing before removing a model");
    }
}

}  // namespace

void remove_model(AppState& state, AppHandle& handle, const std::string& model_id) {
    auto operation = lock_operation(state);
    if (!state::lock(state.runtime)->active_job_id.empty()) {
        throw AppError::validation("finish or cancel processing before removing a model");
    }
    // Checked under the operation lock, which admitting a download also needs, so none can start
    // before the file is deleted.
    refuse_while_downloading(state, "wait for the current download to finish before removing a model");
    // Stays empty when the id is not in the image catalog, which sends the removal to the edit
    // bundles below.
    std::optional<fs::path> file;
    {
        auto catalog = state::lock(state.catalog);
        if (const auto* model = catalog->find_model(model_id)) {
            if (!model->installed) throw AppError::validation("the model is not installed");
            file = state.paths.models_dir / catalog::safe_model_filename(model->filename);
        }
    }
    ensure_no_queued_jobs(state);
    if (!file) {
        // Not an image model: an edit bundle, whose installed state every snapshot reads afresh.
        if (!editing::remove_bundle(state.paths, model_id)) throw AppError::validation("unknown image model");
        state::emit_state_changed(handle);
        return;
    }
    std::error_code ec;
    // A file that has already vanished is no error: the deletion is skipped and the refresh brings
    // the catalog up to date.
    if (fs::is_regular_file(*file, ec)) {
        fs::remove(*file, ec);
        if (ec) throw AppError::io(ec);
    }
    state.refresh_catalog();
    state::emit_state_changed(handle);
}

void open_model_license(AppState& state, AppHandle& handle, const std::string& model_id, bool source) {
    std::string address;
    {
        auto catalog = state::lock(state.catalog);
        const auto* model = catalog->find_model(model_id);
        if (model == nullptr) throw AppError::validation("Unknown model");
        // The condition is "source requested, or no licence address"; a model without a licence
        // address therefore opens its source page.
        address = source || model->license_url.empty() ? model->source_url : model->license_url;
    }
    // A prefix test: rfind limited to position 0 matches only at the start, and only in lower
    // case.
    if (address.rfind("https://", 0) != 0) throw AppError::validation("No HTTPS license link is available");
    // With no lock held; the browser is not waited for, only the start of the handler.
    open_with_default(handle, address, [](const std::string& reason) { return AppError::io(reason); });
}

void open_user_guide(AppHandle& handle) {
    open_with_default(handle, std::string(native_menu::user_guide_address),
                      [](const std::string& reason) { return AppError::config("could not open the user guide: " + reason); });
}

}  // namespace quellora::commands
