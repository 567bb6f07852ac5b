// The cancellation and pacing of one piece of work, shared between the thread that runs it and
// the input reader that receives cancel and shutdown requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "settings.hpp"

namespace standin {

class JobControl {
public:
    enum class State { running, cancelled, stopping };

    JobControl(std::string job_id, CancelMode mode, const std::atomic<bool>& stopping)
        : job_id_(std::move(job_id)), mode_(mode), stopping_(stopping) {}

    const std::string& job_id() const { return job_id_; }

    // From the input reader: a cancel_request for this job.
    void request_cancel() {
        if (mode_ == CancelMode::ignore) return;
        {
            std::lock_guard lock(mutex_);
            cancel_requested_ = true;
        }
        wake_.notify_all();
    }

    // From the input reader: the engine is stopping.
    void wake() {
        { std::lock_guard lock(mutex_); }  // a waiter is either asleep now or will see the flag
        wake_.notify_all();
    }

    // Whether the work must end now. A stalling engine never returns "cancelled": it waits here,
    // silent, until it is stopped or killed.
    State check() {
        std::unique_lock lock(mutex_);
        if (stopping_.load()) return State::stopping;
        if (!cancel_requested_) return State::running;
        if (mode_ == CancelMode::stall) {
            wake_.wait(lock, [&] { return stopping_.load(); });
            return State::stopping;
        }
        return State::cancelled;
    }

    // Waits for the pacing delay, ending early on cancel or stop.
    State pause(int milliseconds) {
        if (milliseconds > 0) {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [&] { return stopping_.load() || cancel_requested_; });
        }
        return check();
    }

private:
    std::string job_id_;
    CancelMode mode_;
    const std::atomic<bool>& stopping_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancel_requested_ = false;
};

}  // namespace standin
