#pragma once
// The update check: looks for a newer compatible release on one channel, keeps it as the checked
// update, remembers the channel, and reports each step through the update status. Each check that
// got an answer may also send the anonymous update-check count.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "delivery/updates/release_contract.hpp"
#include "delivery/updates/update_config.hpp"
#include "delivery/updates/update_control.hpp"
#include "delivery/updates/update_feed.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::updates {

// A compatible release found by the last check, with the configuration it was checked against.
struct CheckedUpdate {
    ReleaseRecord release;
    ReleaseContract contract;
    UpdateConfig config;
};

// What tests point elsewhere: the authorities trusted and the counting endpoint.
struct CheckEndpoints {
    std::filesystem::path ca_bundle = UpdateNetwork::load().ca_bundle;
    std::string usage_count_url = UpdateNetwork::load().usage_count_url;
};

// "{base without trailing slashes}/{channel}.json"
std::string manifest_address(std::string_view base_url, std::string_view channel);

// The final status; throws AppError (refusals before the network publish nothing).
UpdateStatus check_update(AppState& state, AppHandle& handle, std::string_view channel);
UpdateStatus check_update(AppState& state, AppHandle& handle, std::string_view channel, const UpdateConfig& config,
                          const CheckEndpoints& endpoints);

// Sends the count in the background when the settings allow it and every value is plain; returns
// at once and never fails.
void send_usage_ping(AppState& state, const UpdateConfig& config, std::string_view channel,
                     const CheckEndpoints& endpoints);

}  // namespace quellora::updates
