/*
 * Keeps the stored media list and the engine's view of it in step. Commands that change the list
 * or its selection hold the operation lock throughout, write to the database, bring the engine
 * side up to date where needed and then announce the new state. Database and runtime locks are
 * taken in short blocks, so they are free again before a request goes to the engine. probe_path
 * works without the operation lock.
 */
#include "commands/media_library.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/error.hpp"
#include "commands/guards.hpp"
#include "commands/media_kinds.hpp"
#include "commands/media_selection.hpp"
#include "commands/path_text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "worker/apply.hpp"
#include "worker/engine_trial.hpp"
#include "worker/supervisor.hpp"

namespace quellora::commands {

namespace fs = std::filesystem;

namespace {

// A name that is not UTF-8 cannot be shown as text, so a fixed word stands in.
std::string display_name(const fs::path& path) {
    const std::string name = path.filename().native();
    return utf8::is_valid(name) ? name : "Media";
}

// The store removed the suspects of removed items with them; the engine host forgets them too, so
// that a file added again is not read alone as if it had stopped the engine.
void forget_removed_suspects(AppState& state) {
    try {
        worker::load_probe_suspects(state);
    } catch (const AppError&) {
        // Kept, a removed suspect is only read alone should its file be added again.
    }
}

}  // namespace

void add_media(AppState& state, AppHandle& handle, const std::vector<std::string>& paths, bool replace) {
    auto operation = begin_state_change(state);
    // Counted before normalizing, so repeated paths count too.
    if (paths.size() > kMaxMediaSelection) throw AppError::validation(kTooManyMediaFiles);
    bool busy = false;
    {
        auto database = state::lock(state.database);
        busy = database->has_inflight_jobs();
    }
    if (busy) throw AppError::validation("wait for the current queue to finish or cancel it before changing media");
    // Runs before the old list is cleared: if it throws, a replace has removed nothing.
    const NormalizedMediaList list = normalize_media_paths(paths);
    if (replace) {
        {
            auto database = state::lock(state.database);
            database->clear_media();
        }
        forget_removed_suspects(state);
        clear_completed_result(state);
    }
    // All rows or none: a failure part-way leaves the library as it was before the insert.
    std::vector<std::string> inserted;
    {
        auto database = state::lock(state.database);
        database->in_transaction([&] {
            for (const auto& entry : list.entries) {
                const std::string& path = entry.path.native();
                if (database->insert_media(uuid::v4(), path, display_name(entry.path), entry.kind)) {
                    inserted.push_back(path);
                }
            }
        });
    }
    for (const std::string& path : inserted) {
        try {
            worker::send_library_probe(state, path);
        } catch (const AppError&) {
            // No engine yet: the row stays pending and is probed after the next handshake.
        }
    }
    state::emit_state_changed(handle);
}

void probe_path(AppState& state, AppHandle& handle, const std::string& path) {
    std::error_code ec;
    // Links and ".." are resolved before the lookup, so different spellings of one file become the
    // same text. A missing file ends here with an error.
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec) throw AppError::io(ec);
    const std::string text = utf8::decode_lossy(canonical.native());
    std::optional<types::MediaItem> row;
    {
        auto database = state::lock(state.database);
        row = database->get_media_by_path(text);
    }
    std::string last_output;
    {
        auto runtime = state::lock(state.runtime);
        last_output = runtime->last_output_path;
    }
    if (row) {
        {
            auto database = state::lock(state.database);
            // The row is marked before the request goes out, so the mark cannot overwrite a quick
            // answer.
            database->start_media_probe(text);
        }
        state::emit_state_changed(handle);
        try {
            worker::send_library_probe(state, text);
        } catch (const AppError& send_error) {
            {
                // A request that failed to go out brings no answer, so the row is failed here, and
                // the caller still gets the error.
                auto database = state::lock(state.database);
                database->fail_media_probe(text, send_error.display());
            }
            state::emit_state_changed(handle);
            throw;
        }
        return;
    }
    // The last output need not be in the library, so it is accepted too. A video is probed;
    // everything else, even an unknown extension, is asked for as a preview.
    if (same_file_path(canonical, last_output)) {
        if (media_kind(canonical) == std::optional<std::string_view>("video")) {
            worker::send(state, worker::media_probe_request(state, text));
        } else {
            worker::send(state, worker::preview_request(text));
        }
        return;
    }
    throw AppError::validation("preview path was not authorized by the media queue");
}

void select_media(AppState& state, AppHandle& handle, const std::string& id) {
    // There is no idle check here, so the selection may change while jobs run.
    auto operation = begin_state_change(state);
    {
        auto database = state::lock(state.database);
        database->select_media(id);
    }
    state::emit_state_changed(handle);
}

void remove_media(AppState& state, AppHandle& handle, const std::string& id) {
    auto operation = begin_state_change(state);
    // Checked under the operation lock, so no command that takes the same lock can queue a job
    // before the removal.
    ensure_queue_idle(state);
    {
        auto database = state::lock(state.database);
        database->remove_media(id);
    }
    forget_removed_suspects(state);
    state::emit_state_changed(handle);
}

void clear_media(AppState& state, AppHandle& handle) {
    auto operation = begin_state_change(state);
    ensure_queue_idle(state);
    {
        auto database = state::lock(state.database);
        database->clear_media();
    }
    // Has to follow the removal of the rows; earlier, the suspects would still be in the store and
    // be loaded again.
    forget_removed_suspects(state);
    clear_completed_result(state);
    state::emit_state_changed(handle);
}

std::vector<LaunchIntent> take_launch_intents(AppState& state) {
    auto queue = state::lock(state.pending_launch_intents);
    // Moving leaves hollow entries behind, so the queue is cleared under the same lock. An intent
    // is handed out once, and a call right after returns an empty list.
    std::vector<LaunchIntent> taken(std::make_move_iterator(queue->begin()), std::make_move_iterator(queue->end()));
    queue->clear();
    return taken;
}

void clear_completed_result(AppState& state) {
    const bool checking_file = worker::isolating(state);
    auto runtime = state::lock(state.runtime);
    runtime->progress = 0;
    runtime->elapsed_seconds = 0;
    runtime->estimated_remaining_seconds = 0;
    runtime->throughput = 0;
    runtime->active_tile_size = 0;
    runtime->last_output_path.clear();
    runtime->result_preview_data_url.clear();
    runtime->throughput_unit.clear();
    // Only a ready worker gets the ready texts back; in another state its texts stay as they are.
    if (runtime->worker == "ready") worker::show_ready_texts(*runtime, checking_file);
}

}  // namespace quellora::commands
