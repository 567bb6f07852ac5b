// The engine's request loop: reads request lines, answers the handshake itself and hands work to
// two queues, one for jobs and benchmarks (one at a time, cancellable) and one for probes and
// previews, so that the library can be probed while a job runs. A delayed capabilities answer
// waits on a third queue of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "job_control.hpp"
#include "line_writer.hpp"
#include "settings.hpp"

namespace standin {

class Engine {
public:
    Engine(const Settings& settings, LineWriter& out);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs until shutdown or the end of input; returns the exit code.
    int run();

private:
    struct Task {
        std::string type;
        nlohmann::json data;
    };

    // One worker thread with its queue.
    struct Lane {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Task> queue;
        std::shared_ptr<JobControl> active;
        std::thread thread;
    };

    void announce();
    void handle_message(const nlohmann::json& message);
    void handle_handshake(const nlohmann::json& data);
    void handle_cancel(const nlohmann::json& data);
    void enqueue(Lane& lane, Task task);
    void lane_loop(Lane& lane, bool job_lane);
    void run_task(const Task& task, JobControl& control, bool job_lane);
    void stop_lanes();
    // STANDIN_CLOSE_STDIN: the input is closed at `at`, when that fault is due.
    void close_input_at(CloseStdinAt at);
    [[noreturn]] void linger_forever();

    const Settings& settings_;
    LineWriter& out_;
    std::atomic<bool> stopping_{false};
    bool input_closed_ = false;
    Lane jobs_;
    Lane media_;
    Lane devices_;
};

}  // namespace standin
