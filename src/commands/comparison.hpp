#pragma once
// Comparing a result with its source: the engine draws the picture of an image comparison; a video
// comparison plays the two files, given playable copies where needed and served by the loopback
// media server.
#include <filesystem>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "app/state.hpp"
#include "json/record.hpp"
#include "media/video_preview.hpp"

namespace quellora::commands {

// The answer of prepare_video_comparison.
struct VideoComparisonSources {
    std::string playback_note;
    std::string original_path;
    std::string enhanced_path;
    std::optional<std::string> original_url;
    std::optional<std::string> enhanced_url;
};

inline constexpr const char* kPlaybackCopyNote =
    "Compatible SDR playback copy · up to 1280 px. Source and saved export are unchanged.";

// Records which item and output are compared and asks the engine for the comparison picture.
void request_image_comparison(AppState& state, const std::string& media_id);

// The body of prepare_video_comparison after its request was recorded; runs off the main thread.
VideoComparisonSources video_comparison_sources(AppState& state, const std::shared_ptr<AppHandle>& handle,
                                                const std::string& media_id, const std::string& request_id,
                                                bool force_compatible, const media::CancelFlag& cancel);

// The whole asynchronous command: begin, then the body; a failure of the body's run itself is
// "Playback preparation failed: {}".
VideoComparisonSources prepare_video_comparison(AppState& state, const std::shared_ptr<AppHandle>& handle,
                                                const std::string& media_id, const std::string& request_id,
                                                bool force_compatible);

// Admits the original and then the enhanced file (when given) to the page's local-file scope.
void allow_video_preview_pair(AppHandle& handle, const std::filesystem::path& original,
                              const std::optional<std::filesystem::path>& enhanced);

}  // namespace quellora::commands

namespace quellora::json {
template <>
struct Schema<commands::VideoComparisonSources> {
    using T = commands::VideoComparisonSources;
    static constexpr std::string_view name = "VideoComparisonSources";
    static constexpr std::array fields{
        field<&T::playback_note>("playback_note"),
        field<&T::original_path>("original_path"),
        field<&T::enhanced_path>("enhanced_path"),
        field<&T::original_url>("original_url"),
        field<&T::enhanced_url>("enhanced_url"),
    };
};
}  // namespace quellora::json
