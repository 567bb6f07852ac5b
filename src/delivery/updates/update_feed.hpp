#pragma once
// The update component: fetches one channel's release manifest over HTTPS and answers the release
// it offers when that release is newer than the running program.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "delivery/updates/update_config.hpp"
#include "json/json.hpp"

namespace quellora::updates {

// A newer release as the manifest describes it for this build's target.
struct ReleaseRecord {
    std::string version;
    std::optional<std::string> notes;
    std::string download_url;  // the target entry's "url"
    std::string signature;     // the target entry's "signature"
    json::Value manifest;      // the whole manifest, repeated keys marked for the record readers
};

struct FeedRequest {
    std::string endpoint;  // may hold {{current_version}}, {{target}}, {{arch}}, {{bundle_type}}
    std::string target;
    std::string current_version;
    std::chrono::seconds timeout{30};
    // The certificate authorities to trust; the built-in ones unless a test names its own.
    std::filesystem::path ca_bundle = UpdateNetwork::load().ca_bundle;
};

// The endpoint with its placeholders (also percent-encoded) replaced.
std::string substitute_placeholders(std::string endpoint, const std::string& current_version, const std::string& target);

// Nothing for "no release" (HTTP 204, or a version not above the running one). Throws AppError
// Validation with the component's text: an address that is not a URL ("Invalid update URL: …") or
// not https, a network failure or time-out, an error status, a manifest that cannot be read, or a
// newer release without an entry for the target.
std::optional<ReleaseRecord> fetch_release(const FeedRequest& request);

}  // namespace quellora::updates
