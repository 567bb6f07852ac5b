/*
 * Prepares the comparison of a queued item with its newest completed output. Both kinds start by
 * looking up the item and output in the database and checking the item's kind. For images the pair
 * is noted in the runtime state and a preview request goes to the engine. For videos each file is
 * converted if playback needs it, then admitted to the page's file scope, and last given a URL by
 * the media server. A cancel flag obtained at the start is passed to the conversions and checked
 * again after them.
 */
#include "commands/comparison.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "media/media_server.hpp"
#include "util/utf8.hpp"
#include "worker/envelope.hpp"
#include "worker/supervisor.hpp"

namespace quellora::commands {

namespace fs = std::filesystem;

namespace {

// `output` is empty when the item has no completed output yet; an image comparison refuses that,
// while a video comparison goes on with the original alone.
struct ComparedFiles {
    std::string source;
    std::optional<std::string> output;
};

// The item and its newest completed output; the database lock is released before any file is
// touched.
ComparedFiles compared_files(AppState& state, const std::string& media_id, std::string_view kind,
                             std::string_view missing, std::string_view wrong_kind) {
    auto db = state::lock(state.database);
    auto item = db->get_media(media_id);
    if (!item) throw AppError::validation(std::string(missing));
    if (item->kind != kind) throw AppError::validation(std::string(wrong_kind));
    return {item->path, db->latest_completed_output_for_media(media_id)};
}

fs::path canonical(const std::string& path) {
    try {
        return fs::canonical(path);
    } catch (const fs::filesystem_error& e) {
        // Turned into an AppError here so that prepare_video_comparison passes it on as it is,
        // instead of wrapping it as a failed playback preparation.
        throw AppError::io(e.code());
    }
}

// The error-code overload does not throw: a missing or unreadable path simply counts as not a
// regular file.
bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Emits each progress object of the conversion as "video-comparison-progress" with the request
// and media ids set. The shell queues events, so the reader thread never waits on the main loop.
media::ProgressCallback progress_events(std::shared_ptr<AppHandle> handle, std::string request_id,
                                        std::string media_id) {
    return [handle = std::move(handle), request_id = std::move(request_id),
            media_id = std::move(media_id)](json::Value value) {
        value["request_id"] = request_id;
        value["media_id"] = media_id;
        // Progress is only informative, so a failed emit is dropped; letting it escape would carry
        // the exception into the conversion that called back.
        try {
            handle->emit("video-comparison-progress", json::to_compact(value));
        } catch (...) {
        }
    };
}

}  // namespace

void request_image_comparison(AppState& state, const std::string& media_id) {
    const ComparedFiles files = compared_files(state, media_id, "image", "the selected image is no longer queued",
                                               "select an image for this comparison");
    if (!files.output) throw AppError::validation("this image has no completed output");
    const std::string& output = *files.output;
    if (!regular_file(output)) throw AppError::validation("the completed image is no longer available");
    {
        auto runtime = state::lock(state.runtime);
        // Asking again for the same item and output while its picture is held sends nothing. If a
        // new run has produced another output path, the test fails and a fresh picture is
        // requested.
        if (runtime->comparison_media_id == media_id && runtime->comparison_output_path == output &&
            !runtime->comparison_preview_data_url.empty())
            return;
        // The new pair is recorded and the old picture and error are cleared under one lock,
        // before the request is sent, so an earlier picture is never held against the new pair.
        runtime->comparison_media_id = media_id;
        runtime->comparison_output_path = output;
        runtime->comparison_preview_data_url.clear();
        runtime->comparison_error.clear();
    }
    json::Value message = worker::preview_request(output);
    message["data"]["comparison"] = true;
    worker::send(state, message);
}

void allow_video_preview_pair(AppHandle& handle, const fs::path& original, const std::optional<fs::path>& enhanced) {
    try {
        handle.admit_file(original);
    } catch (const std::exception& e) {
        throw AppError::config(fmt::format("could not authorize the original video preview: {}", e.what()));
    }
    if (!enhanced) return;
    try {
        handle.admit_file(*enhanced);
    } catch (const std::exception& e) {
        throw AppError::config(fmt::format("could not authorize the enhanced video preview: {}", e.what()));
    }
}

VideoComparisonSources video_comparison_sources(AppState& state, const std::shared_ptr<AppHandle>& handle,
                                                const std::string& media_id, const std::string& request_id,
                                                bool force_compatible, const media::CancelFlag& cancel) {
    const ComparedFiles files = compared_files(state, media_id, "video", "the selected video is no longer queued",
                                               "video playback is available only for videos");
    const fs::path source = canonical(files.source);
    std::optional<fs::path> output;
    if (files.output) output = canonical(*files.output);
    // A missing file has already failed in canonical(); this catches paths that exist but are not
    // regular files, such as a folder.
    if (!regular_file(source) || (output && !regular_file(*output)))
        throw AppError::validation("the original or enhanced video is no longer available");

    bool copied = false;
    const auto progress = progress_events(handle, request_id, media_id);
    // Returns the file itself when it can be played as it is, otherwise the path of a converted
    // copy. If only the output needs converting, the source stays as it is, yet `copied` becomes
    // true and the playback note is set for the pair.
    auto playable = [&](const fs::path& file) {
        if (!force_compatible && !media::video_preview::needs_conversion(file)) return file;
        copied = true;
        return state.video_preview.convert(file, state.paths.work_dir, worker::codec_helper_command(state, *handle),
                                           cancel, progress);
    };
    const fs::path original_file = playable(source);
    std::optional<fs::path> enhanced_file;
    if (output) enhanced_file = playable(*output);
    // Catches a cancel that came after the last conversion or when none was needed, before any
    // file is admitted or served.
    if (cancel->load()) throw AppError::validation("Playback conversion cancelled.");

    allow_video_preview_pair(*handle, original_file, enhanced_file);

    VideoComparisonSources sources;
    {
        // The slot stays locked while both URLs are made, so they come from the same running
        // server.
        auto slot = state::lock(state.media_server);
        media::MediaServer& server = media::MediaServer::ensure_running(*slot);
        sources.original_url = server.url_for(original_file);
        if (enhanced_file) sources.enhanced_url = server.url_for(*enhanced_file);
    }
    if (copied) sources.playback_note = kPlaybackCopyNote;
    // These are the paths of the files that will be played, so they name the converted copy where
    // there is one.
    sources.original_path = utf8::decode_lossy(original_file.native());
    if (enhanced_file) sources.enhanced_path = utf8::decode_lossy(enhanced_file->native());
    return sources;
}

VideoComparisonSources prepare_video_comparison(AppState& state, const std::shared_ptr<AppHandle>& handle,
                                                const std::string& media_id, const std::string& request_id,
                                                bool force_compatible) {
    // Outside the try block, so an exception from begin() itself is not reported as a failed
    // preparation.
    const media::CancelFlag cancel = state.video_preview.begin(request_id);
    try {
        return video_comparison_sources(state, handle, media_id, request_id, force_compatible, cancel);
    } catch (const AppError&) {
        throw;
    } catch (const std::exception& e) {
        throw AppError::worker(fmt::format("Playback preparation failed: {}", e.what()));
    }
}

}  // namespace quellora::commands
