/*
 * Runs a model download on the calling thread, from the lookup of its record to the closing event.
 * download_model copies the record, puts a shared flag into the state's registry and hands the
 * flag to the transfer; cancel_download and stop_downloads, called from other threads meanwhile,
 * reach the transfer only by raising that flag. A cancelled transfer ends by throwing, and its
 * registry entry goes as the scope is left. An empty registry therefore means that no transfer
 * runs, which both the one-at-a-time check and the wait at exit rely on.
 */
#include "delivery/models/model_download.hpp"

#include <thread>

#include "core/error.hpp"
#include "app/state.hpp"
#include "commands/guards.hpp"
#include "delivery/models/download_reports.hpp"
#include "delivery/models/model_files.hpp"
#include "delivery/updates/update_download.hpp"
#include "util/files.hpp"

namespace quellora::downloads {

namespace fs = std::filesystem;

namespace {

// Removes the entries of `dir` (not folders) whose names `leftover` accepts, sparing what a living
// process holds while it writes (another instance's download or import).
void remove_entries(const fs::path& dir, const std::function<bool(std::string_view)>& leftover) noexcept {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        // symlink_status looks at the link itself, so a link to a folder counts as an entry to
        // remove, not as a folder to spare.
        if (leftover(it->path().filename().native()) && it->symlink_status(ignored).type() != fs::file_type::directory)
            files::remove_unheld(it->path());
    }
}

// Joins several lambdas into one visitor. Overload resolution prefers an exact non-template
// parameter, so in DownloadTarget::download the CatalogModel lambda wins over the generic one,
// which takes the other two record types.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A cancellation has no error kind of its own and is known by this exact text. Whatever throws it
// has to use the same words, or the cancel would be reported as a failed download.
bool is_cancel(const AppError& e) { return e.kind() == AppError::Kind::Download && e.text() == "download cancelled"; }

// Searches image, video and edit models in that order and returns the first match as a copy, so
// the catalog lock is needed only here and not during the transfer.
DownloadTarget find_target(AppState& state, const std::string& model_id) {
    auto catalog = state::lock(state.catalog);
    if (const auto* model = catalog->find_model(model_id)) return {*model};
    if (const auto* video = catalog->find_video_model(model_id)) return {*video};
    for (auto& edit : editing::catalog(state.paths)) {
        if (edit.model_id == model_id) return {std::move(edit)};
    }
    throw AppError::validation("unknown model identifier");
}

// Takes the model's entry out of the registry when the download ends, whatever ends it.
struct Registration {
    AppState& state;
    const std::string& model_id;
    ~Registration() {
        try {
            state::lock(state.download_cancel_flags)->erase(model_id);
        } catch (...) {
        }
    }
};

json::Value model_data(const std::string& model_id) {
    json::Value data = json::Value::object();
    data["model_id"] = model_id;
    return data;
}

}  // namespace

void DownloadTarget::validate_policy(bool accepted_terms) const {
    const auto [automated, terms] = std::visit(
        [](const auto& r) { return std::pair{r.automated_download_allowed, r.terms_acceptance_required}; }, record);
    if (!automated) {
        throw AppError::validation("this model requires a manual upstream download because its terms are unclear");
    }
    if (terms && !accepted_terms) {
        throw AppError::validation("review and accept the model-specific license before downloading");
    }
}

void DownloadTarget::download(HttpsClient& client, AppState& state, AppHandle& handle, const std::string& model_id,
                              const std::atomic<bool>& cancel, const TransferTiming& timing) const {
    std::visit(Overloaded{
                   [&](const catalog::CatalogModel& m) {
                       FileTransfer file{m.download_url, state.paths.models_dir / catalog::safe_model_filename(m.filename),
                                         m.sha256, m.size_bytes, 0, m.size_bytes};
                       download_one(
                           client, file, cancel,
                           [&](std::uint64_t done, std::uint64_t total) {
                               publish_progress(state, handle, model_id, done, total);
                           },
                           timing);
                   },
                   [&](const auto& bundle) {
                       download_bundle(client, state, handle, model_id, bundle.family, bundle.files, cancel, timing);
                   },
               },
               record);
}

void download_bundle(HttpsClient& client, AppState& state, AppHandle& handle, const std::string& model_id,
                     const std::string& family, const std::vector<catalog::ModelFile>& files,
                     const std::atomic<bool>& cancel, const TransferTiming& timing) {
    // The family is catalog text used as a folder name, so it passes the same check as a file
    // name.
    const fs::path folder = state.paths.models_dir / catalog::safe_model_filename(family);
    const std::uint64_t total = catalog::total_size(files);
    std::uint64_t completed = 0;
    for (const auto& f : files) {
        // Catches a cancel raised while files already on disk are being hashed, since download_one
        // is not called for those.
        if (cancel.load()) throw AppError::download("download cancelled");
        const fs::path destination = folder / catalog::safe_model_filename(f.filename);
        if (!catalog::verified_file(destination, f.size_bytes, f.sha256)) {
            FileTransfer file{f.download_url, destination, f.sha256, f.size_bytes, completed, total};
            download_one(
                client, file, cancel,
                [&](std::uint64_t done, std::uint64_t all) { publish_progress(state, handle, model_id, done, all); },
                timing);
        }
        // Skipped files count too, so progress runs over the whole bundle. With files of 100, 300
        // and 600 bytes the third starts at 400 of 1000, and 200 bytes into it the position is 600
        // of 1000.
        completed += f.size_bytes;
    }
}

void download_model(AppHandle& handle, AppState& state, const std::string& model_id, bool accepted_terms,
                    const DownloadSettings& settings) {
    // The lookup and the two checks after it throw before anything is registered, so a refusal
    // leaves no registry entry, status change or event behind.
    const DownloadTarget target = find_target(state, model_id);
    std::visit([](const auto& r) { catalog::ensure_obtainable(r, catalog::Obtained::Fetched); }, target.record);
    target.validate_policy(accepted_terms);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        auto operation = commands::begin_state_change(state);
        auto registry = state::lock(state.download_cancel_flags);
        // Test and insertion happen under one lock, so two calls at once cannot both find the
        // registry empty. An entry for the same model blocks as well.
        if (!registry->empty()) throw AppError::download("another model download is already active");
        registry->emplace(model_id, cancel);
    }
    std::optional<AppError> failure;
    {
        // Its scope closes before the final status and events, so the entry is already gone when a
        // listener hears that the download ended.
        Registration registration{state, model_id};
        {
            auto runtime = state::lock(state.runtime);
            runtime->download_model_id = model_id;
            runtime->download_progress = 0.0;
            runtime->status_title = "Downloading model";
            runtime->status_detail = "Downloads are pinned and verified before installation.";
        }
        emit_download_event(handle, "download-started", model_data(model_id));
        state::emit_state_changed(handle);

        // A failure to set up the client or to transfer is kept in "failure", not passed on at
        // once, because the status bar and the closing event still have to follow; it is thrown at
        // the very end.
        try {
            auto client = secure_client(settings.client);
            target.download(*client, state, handle, model_id, *cancel, settings.timing);
        } catch (const AppError& e) {
            failure = e;
        } catch (...) {
            try {
                rethrow_as_app_error();
            } catch (const AppError& e) {
                failure = e;
            } catch (...) {
                failure = AppError::download("download failed");
            }
        }
    }

    const bool cancelled = failure && is_cancel(*failure);
    {
        auto runtime = state::lock(state.runtime);
        runtime->download_model_id.clear();
        if (!failure) {
            runtime->download_progress = 100.0;
            runtime->status_title = "Model ready";
            runtime->status_detail = "Checksum verification succeeded.";
        } else if (cancelled) {
            runtime->download_progress = 0.0;
            runtime->status_title = "Download paused";
            runtime->status_detail = "The verified download can resume later.";
        } else {
            runtime->download_progress = 0.0;
            runtime->status_title = "Download failed";
            runtime->status_detail = failure->display();
        }
    }

    if (!failure) {
        // Comes before the event, so a listener that rereads the catalog on completion finds the
        // new installed state.
        state.refresh_catalog();
        emit_download_event(handle, "download-completed", model_data(model_id));
    } else if (cancelled) {
        emit_download_event(handle, "download-cancelled", model_data(model_id));
    } else {
        json::Value data = model_data(model_id);
        data["error_message"] = failure->display();
        emit_download_event(handle, "download-failed", std::move(data));
    }
    state::emit_state_changed(handle);
    if (failure) throw *failure;
}

void cancel_download(AppState& state, const std::string& model_id) {
    auto registry = state::lock(state.download_cancel_flags);
    auto found = registry->find(model_id);
    if (found == registry->end()) throw AppError::validation("that model is not being downloaded");
    found->second->store(true);
}

void stop_downloads(AppState& state, std::chrono::milliseconds limit) noexcept {
    try {
        {
            auto registry = state::lock(state.download_cancel_flags);
            if (registry->empty()) return;
            // The lock is released right after this loop. Held during the wait below, it would
            // keep Registration from erasing the entry, and the wait would run to its limit.
            for (auto& [id, flag] : *registry) flag->store(true);
        }
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // This lock is a temporary that ends with the condition, so it is not held while
            // sleeping. A limit of 0 raises the flags and skips the wait.
            if (state::lock(state.download_cancel_flags)->empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } catch (...) {
    }
}

void remove_staging_leftovers(const AppPaths& paths) noexcept {
    remove_entries(paths.models_dir, catalog::is_import_temp_name);
    remove_entries(updates::updates_dir(paths.raza_dir),
                   [](std::string_view name) { return name.ends_with(updates::kPartialSuffix); });
}

}  // namespace quellora::downloads
