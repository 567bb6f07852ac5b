/*
 * Records what the application asks of its shell, so a test can check it without a desktop.
 * Emitted events go into one list with their payloads, while most other requests become short text
 * lines in a second list, in call order. One mutex guards the lists, the managed state and the
 * failure text, and readers get copies, so a test may look while other threads still call in.
 */
#pragma once
// Recording stand-in for the desktop shell.
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "app/native_menu.hpp"

namespace quellora::testing {

class FakeAppHandle : public AppHandle {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload_json)});
    }
    std::shared_ptr<AppState> managed_state() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // The handle shares ownership, so the state stays alive until it is replaced here or the
    // handle is destroyed.
    void manage_state(std::shared_ptr<AppState> state) override {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }
    void focus_main_window() override { record("focus"); }
    std::optional<WindowGeometry> main_window_geometry() override { return geometry_; }
    void set_main_window_inner_size(std::uint32_t width, std::uint32_t height) override {
        record("inner_size:" + std::to_string(width) + "x" + std::to_string(height));
    }
    void set_main_window_outer_position(std::int32_t x, std::int32_t y) override {
        record("outer_position:" + std::to_string(x) + "," + std::to_string(y));
    }
    std::filesystem::path resource_dir() const override { return resource_dir_; }
    void open_with_default(const std::string& target) override {
        // Recorded before the failure check, so a refused open still shows up in calls(). The
        // order also matters for locking: record() takes the same non-recursive mutex, and calling
        // it with the lock held would deadlock.
        record("open:" + target);
        std::lock_guard lock(mutex_);
        if (open_failure_) throw std::runtime_error(*open_failure_);
    }
    // Every later open fails with `reason` as the system's text.
    void fail_opens(std::string reason) {
        std::lock_guard lock(mutex_);
        open_failure_ = std::move(reason);
    }
    void notify(const std::string& title, const std::string& body) override { record("notify:" + title + "|" + body); }
    void admit_file(const std::filesystem::path& path) override { record("admit:" + path.string()); }
    void set_menu(const MenuModel& menu) override {
        // The call line and the menu are stored under two separate locks, so another thread can
        // briefly see "set_menu" before menus() has grown.
        record("set_menu");
        std::lock_guard lock(mutex_);
        menus_set_.push_back(menu);
    }
    void restart() override { record("restart"); }
    void exit(int code) override { record("exit:" + std::to_string(code)); }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) n += e.name == event;
        return n;
    }
    // Forgets events and calls only; recorded menus, the managed state and a failure set by
    // fail_opens stay in force.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        calls_.clear();
    }

    std::vector<MenuModel> menus() const {
        std::lock_guard lock(mutex_);
        return menus_set_;
    }

    // This field and geometry_ are read without the mutex, so a test should set them before other
    // threads use the handle.
    std::filesystem::path resource_dir_ = "/nonexistent-resources";
    std::optional<WindowGeometry> geometry_;

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<std::string> calls_;
    std::vector<MenuModel> menus_set_;
    std::shared_ptr<AppState> state_;
    std::optional<std::string> open_failure_;
};

}  // namespace quellora::testing
