// The shipped program's update constants. Kept apart from the core library so that a test-only
// executable can link its own set instead; nothing at run time changes them.
#include "delivery/updates/update_config.hpp"

namespace quellora::updates {

namespace {

// This build is not signed for updates: with an empty key, backend and engine identity every
// check refuses before any network access.
constexpr std::string_view kPublicKey = "";
constexpr std::string_view kBaseUrl = "https://updates.quellora.app/quellora/updates";
constexpr std::string_view kBackend = "";
constexpr std::string_view kEngineId = "";
constexpr std::string_view kKind = "native";

constexpr std::string_view kCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kUsageCountUrl = "https://updates.quellora.app/ping/update-check";

}  // namespace

UpdateConfig UpdateConfig::load() {
    return {std::string(kPublicKey), std::string(kBaseUrl), std::string(kBackend), std::string(kEngineId),
            std::string(kKind)};
}

UpdateNetwork UpdateNetwork::load() { return {std::string(kCaBundle), std::string(kUsageCountUrl)}; }

}  // namespace quellora::updates
