#pragma once
// The queue a start resumes, run to its end on the stand-in engine, and how its run ended.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/state.hpp"
#include "support/eventually.hpp"
#include "support/fake_app_handle.hpp"
#include "worker/supervisor.hpp"

namespace quellora::test_support {

struct RunEnd {
    std::string title;
    std::string detail;
    std::uint32_t written = 0, failed = 0;
};

// Starts the engine on `state`, waits until it is idle with the status on `end.title`, stops it,
// and checks the status line and the run's tally.
inline void expect_resumed_run_end(const std::shared_ptr<AppState>& state, const RunEnd& end) {
    state->worker.timing.poll = std::chrono::milliseconds(10);
    worker::start_worker(state, std::make_shared<testing::FakeAppHandle>());
    const bool settled = eventually([&] {
        const auto status = state->runtime.copy();
        return status.worker == "ready" && status.active_job_id.empty() && status.status_title == end.title;
    });
    const auto status = state->runtime.copy();
    worker::shutdown(*state);
    eventually([&] { return state->worker.pid.load() == 0; });
    ASSERT_TRUE(settled) << status.status_title << " / " << status.status_detail;
    EXPECT_EQ(status.status_detail, end.detail);
    EXPECT_EQ(status.run.written, end.written);
    EXPECT_EQ(status.run.failed, end.failed);
    EXPECT_TRUE(status.run.ended);
}

}  // namespace quellora::test_support
