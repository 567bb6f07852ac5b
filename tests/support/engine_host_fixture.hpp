#pragma once
// An application state on a temporary profile, with the engine's input replaced by a channel the
// test reads, for driving the engine host without a window.
#include <chrono>
#include <memory>
#include <string>

#include "app/state.hpp"
#include "json/json.hpp"
#include "support/fake_app_handle.hpp"
#include "support/temp_dir.hpp"
#include "worker/channel.hpp"

namespace quellora::test_support {

inline AppPaths temp_profile(const TempDir& dir) {
    UserEnvironment env;
    env.home = dir.path().string();
    env.xdg_data_home = (dir.path() / "data").string();
    env.xdg_config_home = (dir.path() / "config").string();
    return AppPaths::discover(env);
}

class EngineHostFixture {
public:
    EngineHostFixture()
        : state(AppState::open(temp_profile(dir))), handle(std::make_shared<testing::FakeAppHandle>()) {}

    // Stands in for a running engine: what the host sends is read back with `sent`.
    void attach_fake_engine(std::string worker_state = "ready") {
        auto [tx, rx] = worker::make_channel<std::string>();
        state::lock(state->worker.sender)->emplace(std::move(tx));
        receiver_ = std::make_unique<worker::Receiver<std::string>>(std::move(rx));
        state->worker.generation.store(1);
        state::lock(state->runtime)->worker = std::move(worker_state);
    }

    // The engine's input closes: later sends fail as after its writer ended.
    void close_fake_engine() { receiver_.reset(); }

    // The next line the host queued for the engine, parsed; null when none is queued.
    json::Value sent() {
        std::string line;
        if (!receiver_ || receiver_->recv_for(std::chrono::milliseconds(0), line) != worker::Receiver<std::string>::Wait::Item)
            return nullptr;
        return json::parse(line);
    }

    TempDir dir;
    std::shared_ptr<AppState> state;
    std::shared_ptr<testing::FakeAppHandle> handle;

private:
    std::unique_ptr<worker::Receiver<std::string>> receiver_;
};

}  // namespace quellora::test_support
