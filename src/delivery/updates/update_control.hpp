#pragma once
// The update part of the shared state: held only in memory, empty at every start.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace quellora::updates {

// The state of the update machinery as the page shows it; the empty record has every text
// empty, both counts 0 and every flag false.
struct UpdateStatus {
    bool configured = false;
    bool managed_by_store = false;
    std::string channel;
    std::string target;
    std::string stage;
    std::string version;
    std::string notes;
    std::uint64_t size = 0;
    std::uint64_t downloaded = 0;
    std::string message;
    bool settings_recovery = false;
};

// A compatible release found by the last check (defined with the update check).
struct CheckedUpdate;

struct UpdateControl {
    std::mutex downloaded_path_mutex;
    std::optional<std::filesystem::path> downloaded_path;
    std::mutex status_mutex;
    UpdateStatus status;
    std::mutex checked_mutex;
    std::shared_ptr<const CheckedUpdate> checked;  // empty when nothing was checked
    std::atomic<bool> busy{false};
    std::atomic<bool> installing{false};
    std::atomic<bool> cancel_requested{false};
};

}  // namespace quellora::updates

namespace quellora::json {
template <>
struct Schema<updates::UpdateStatus> {
    using T = updates::UpdateStatus;
    static constexpr std::string_view name = "UpdateStatus";
    static constexpr std::array fields{
        field<&T::configured>("configured"),
        field<&T::managed_by_store>("managed_by_store"),
        field<&T::channel>("channel"),
        field<&T::target>("target"),
        field<&T::stage>("stage"),
        field<&T::version>("version"),
        field<&T::notes>("notes"),
        field<&T::size>("size"),
        field<&T::downloaded>("downloaded"),
        field<&T::message>("message"),
        field<&T::settings_recovery>("settings_recovery"),
    };
};
}  // namespace quellora::json
