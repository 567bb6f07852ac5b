#include "app/state.hpp"

#include <sys/stat.h>

#include "core/error.hpp"
#include "core/settings.hpp"
#include "delivery/models/model_files.hpp"
#include "delivery/updates/update_storage.hpp"
#include "json/record.hpp"
#include "worker/engine_trial.hpp"
#include "worker/envelope.hpp"
#include "worker/run_outcome.hpp"

namespace quellora {

namespace state {
void emit_state_changed(AppHandle& handle) noexcept {
    try {
        handle.emit("state-changed", "null");
    } catch (...) {
    }
}
}  // namespace state

namespace {
// Any error of the file-status query counts as absent.
bool status_queryable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

AppState::AppState(Parts parts)
    : paths(std::move(parts.paths)),
      database(std::move(parts.database)),
      catalog(std::move(parts.catalog)),
      settings(std::move(parts.settings)),
      recipes(std::move(parts.recipes)),
      capabilities(types::CapabilityInfo::detecting()),
      latest_benchmark(std::move(parts.latest_benchmark)),
      fresh_install(parts.fresh_install) {}

std::shared_ptr<AppState> AppState::create() { return open(AppPaths::discover()); }

std::shared_ptr<AppState> AppState::open(AppPaths paths) {
    update_storage::before_version(paths, QUELLORA_VERSION);
    database::Database database = database::Database::open(paths.database_path);
    ::quellora::catalog::CatalogManifest manifest = ::quellora::catalog::built_in();
    ::quellora::catalog::refresh_install_state(manifest, paths);
    const bool fresh = !status_queryable(paths.settings_path) && !status_queryable(paths.legacy_settings_path);
    auto loaded = settings::load(paths);
    auto benchmark = settings::load_benchmark(paths);
    auto state = std::make_shared<AppState>(Parts{std::move(paths), std::move(database), std::move(manifest),
                                                  std::move(loaded.settings), std::move(loaded.recipes),
                                                  std::move(benchmark), fresh});
    try {
        worker::resume_run(*state);
    } catch (const AppError&) {
        // The jobs' rows still tell of them; only the resumed run's line leaves them out.
    }
    try {
        // Files being read alone when the program last ended: the first engine reads them alone
        // again before the resumed queue.
        worker::load_probe_suspects(*state);
    } catch (const AppError&) {
        // Unread, they are probed with the others, as before they were kept.
    }
    return state;
}

AppSnapshot AppState::snapshot() {
    AppSnapshot s;
    snapshot_into(s);
    return s;
}

std::string AppState::snapshot_text() {
    auto rows = state::lock(snapshot_rows_);
    snapshot_into(*rows);
    return json::compact(*rows);
}

std::optional<types::StoredPreview> AppState::stored_preview(std::string_view media_id, types::PreviewRead read) {
    return state::lock(database)->stored_preview(media_id, read);
}

void AppState::snapshot_into(AppSnapshot& s) {
    s.catalog = catalog.copy();
    {
        auto db = state::lock(database);
        db->list_media(s.media);
        db->list_jobs(s.jobs);
    }
    s.settings = settings.copy();
    s.recipes = recipes.copy();
    s.capabilities = capabilities.copy();
    s.engine = engine.copy();
    s.runtime = runtime.copy();
    s.latest_benchmark = latest_benchmark.copy();
    s.edit.models = editing::catalog(paths);
    s.edit.runtime_path = edit_runtime_path.copy();
    s.app_version = QUELLORA_VERSION;
    s.protocol_version = types::kProtocolVersion;
}

void AppState::persist_settings() {
    // Copied under the settings-file lock: two savers write in the order they copied, so the file
    // never ends with the older values.
    settings::save(paths, [this] { return settings::Loaded{settings.copy(), recipes.copy()}; });
}

void AppState::refresh_catalog() {
    auto manifest = state::lock(catalog);
    ::quellora::catalog::refresh_install_state(*manifest, paths);
}

}  // namespace quellora
