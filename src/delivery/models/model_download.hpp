#pragma once
// One model download at a time: find the model, apply its download policy, register a cancel flag,
// keep the status bar informed, fetch its file or files and re-mark the catalog's installed state.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/app_handle.hpp"
#include "core/paths.hpp"
#include "delivery/models/catalog.hpp"
#include "delivery/models/downloads.hpp"
#include "delivery/https_client.hpp"
#include "media/edit_models.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::downloads {

// What one model download fetches: a copy of the catalog record taken when it starts.
struct DownloadTarget {
    std::variant<catalog::CatalogModel, catalog::CatalogVideoModel, editing::EditModel> record;

    // Validation when the model may not be fetched automatically, or its terms need an acceptance
    // that was not given.
    void validate_policy(bool accepted_terms) const;
    // The image model's one file, or every file of a bundle in list order.
    void download(HttpsClient& client, AppState& state, AppHandle& handle, const std::string& model_id,
                  const std::atomic<bool>& cancel, const TransferTiming& timing) const;
};

// How a model download reaches its server; tests trust their own authority and shorten pauses.
struct DownloadSettings {
    ClientOptions client;
    TransferTiming timing;
};

// The whole model download. Throws AppError: refusals before the download starts emit nothing;
// once started, the outcome is always closed by "download-completed", "download-cancelled" or
// "download-failed" and "state-changed", and the registry entry is always removed.
void download_model(AppHandle& handle, AppState& state, const std::string& model_id, bool accepted_terms,
                    const DownloadSettings& settings = {});

// The files of a video or edit model, kept together in models/{family}; files already present
// and verified are not fetched again.
void download_bundle(HttpsClient& client, AppState& state, AppHandle& handle, const std::string& model_id,
                     const std::string& family, const std::vector<catalog::ModelFile>& files,
                     const std::atomic<bool>& cancel, const TransferTiming& timing);

// Raises the cancel flag of the running download of `model_id`; Validation
// "that model is not being downloaded" otherwise.
void cancel_download(AppState& state, const std::string& model_id);

// At exit: cancels a running download and waits up to `limit` for it to end (its partial file
// stays for the next start). Never fails.
void stop_downloads(AppState& state, std::chrono::milliseconds limit) noexcept;

// At start-up, before anything can be staging: removes the temporary copies that interrupted
// imports left in the models folder and the ".partial" files of update transfers that never
// ended. Model ".part" files stay: the next download resumes them. Never fails.
void remove_staging_leftovers(const AppPaths& paths) noexcept;

}  // namespace quellora::downloads
