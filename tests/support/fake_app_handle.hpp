#pragma once
// Recording stand-in for the desktop shell.
#include <mutex>
#include <string>
#include <vector>

#include "app/app_handle.hpp"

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
    void focus_main_window() override { record("focus"); }
    std::filesystem::path resource_dir() const override { return resource_dir_; }
    void open_with_default(const std::string& target) override { record("open:" + target); }
    void notify(const std::string& title, const std::string& body) override { record("notify:" + title + "|" + body); }
    void admit_file(const std::filesystem::path& path) override { record("admit:" + path.string()); }
    void set_menu(const MenuModel&) override { record("set_menu"); }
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
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        calls_.clear();
    }

    std::filesystem::path resource_dir_ = "/nonexistent-resources";

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<std::string> calls_;
};

}  // namespace quellora::testing
