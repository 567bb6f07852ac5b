#pragma once
// One file of the media library as the interface sees it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace quellora::types {

struct MediaItem {
    std::string id;
    std::string path;
    std::string name;  // display name given when the file was added
    std::string kind;  // "image" or "video"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t frame_count = 0;
    double fps = 0;
    double duration_seconds = 0;
    // The address of the stored preview under the page's own origin, not the picture: with real
    // photos every row's picture in every snapshot made each reload tens of megabytes.
    std::string preview_data_url;
    std::string probe_status;  // "pending", "ready" or "failed"
    std::string hdr_format;
    std::string audio_warning;
    std::string error;
    bool selected = false;

    bool operator==(const MediaItem&) const = default;
};

// A stored preview as the database keeps it, with the revision that changes whenever it does.
struct StoredPreview {
    std::string data_url;  // empty when only the revision was asked for
    std::int64_t revision = 0;
};

// What a look-up of a stored preview reads: the revision alone comes from the listing index and
// never touches the picture (a megabyte or more for a real photo); the picture comes with its own.
enum class PreviewRead { Revision, Picture };

// Where the page fetches stored previews: "{kMediaPreviewPath}{media id}?v={revision}".
inline constexpr std::string_view kMediaPreviewPath = "/media-preview/";

// The address of a row's stored preview; empty when it has none (revision 0).
inline std::string media_preview_address(std::string_view media_id, std::int64_t revision) {
    if (revision <= 0) return {};
    std::string address(kMediaPreviewPath);
    address.append(media_id).append("?v=").append(std::to_string(revision));
    return address;
}

}  // namespace quellora::types

template <>
struct quellora::json::Schema<quellora::types::MediaItem> {
    using T = quellora::types::MediaItem;
    static constexpr std::string_view name = "MediaItem";
    static constexpr std::array fields{
        field<&T::id>("id", Rule::Required),
        field<&T::path>("path", Rule::Required),
        field<&T::name>("name", Rule::Required),
        field<&T::kind>("kind", Rule::Required),
        field<&T::width>("width", Rule::Required),
        field<&T::height>("height", Rule::Required),
        field<&T::frame_count>("frame_count", Rule::Required),
        field<&T::fps>("fps", Rule::Required),
        field<&T::duration_seconds>("duration_seconds", Rule::Required),
        field<&T::preview_data_url>("preview_data_url", Rule::Required),
        field<&T::probe_status>("probe_status", Rule::Required),
        field<&T::hdr_format>("hdr_format", Rule::Required),
        field<&T::audio_warning>("audio_warning", Rule::Required),
        field<&T::error>("error", Rule::Required),
        field<&T::selected>("selected", Rule::Required),
    };
};
