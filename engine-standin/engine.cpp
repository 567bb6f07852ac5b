/*
 * Runs a worker process's message loop: the calling thread reads JSON lines from standard input,
 * answers the handshake and cancellations itself, and puts longer work on lanes, each a queue
 * served by one thread. A lane thread takes one task at a time, gives it a JobControl and runs it,
 * and replies from all these threads go through the same LineWriter. A lane's mutex guards its
 * queue and its active control, while stopping_ tells the threads to finish. The lanes start in
 * run() and have to be joined before the Engine goes away.
 */
#include "engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "faults.hpp"
#include "system_info.hpp"
#include "work.hpp"

namespace standin {
namespace {

// These types share the jobs lane, so they run one after another. A type added here also needs its
// branch in run_task, or the task is taken off the queue and nothing runs.
bool is_job_type(const std::string& type) {
    return type == "job_request" || type == "edit_job_request" || type == "video_job_request" ||
           type == "benchmark_request";
}

bool is_media_type(const std::string& type) {
    return type == "media_probe_request" || type == "preview_request";
}

void note(const std::string& text) {
    std::fprintf(stderr, "quellora-worker (stand-in): %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace

Engine::Engine(const Settings& settings, LineWriter& out) : settings_(settings), out_(out) {}

// Destroying a joinable std::thread ends the process, so the lanes are joined here too; after a
// normal run() this second call finds nothing left to join.
Engine::~Engine() { stop_lanes(); }

int Engine::run() {
    if (settings_.bad_lines_at == BadLinesAt::start) faults::write_bad_lines(out_, settings_.bad_lines);
    announce();
    jobs_.thread = std::thread([this] { lane_loop(jobs_, true); });
    media_.thread = std::thread([this] { lane_loop(media_, false); });
    devices_.thread = std::thread([this] { lane_loop(devices_, false); });

    ReceiveLog log(settings_.receive_log_path);
    std::string line;
    bool shutdown_requested = false;
    while (!shutdown_requested && std::getline(std::cin, line)) {
        log.record(line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // With exceptions turned off, malformed text gives a discarded value, so a bad or empty
        // line is noted and skipped instead of ending the loop.
        nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("type") ||
            !message["type"].is_string()) {
            note("ignored an input line that is not a message");
            continue;
        }
        if (message["type"] == "shutdown_request") {
            shutdown_requested = true;
            continue;
        }
        handle_message(message);
    }
    // Reached on shutdown_request and on end of input alike. linger_forever does not return, so
    // the lanes stay up and queued work still runs; otherwise stop_lanes drops whatever is still
    // queued.
    if (settings_.ignore_shutdown || input_closed_) linger_forever();
    stop_lanes();
    return settings_.shutdown_exit_code;
}

void Engine::announce() {
    if (settings_.info_before_ready) out_.send("engine_info", engine_info(settings_));
    if (!settings_.skip_ready) {
        out_.send("worker_ready", {{"pid", static_cast<long>(::getpid())}, {"engine", "stand-in"}});
    }
}

void Engine::handle_message(const nlohmann::json& message) {
    std::string type = message["type"].get<std::string>();
    nlohmann::json data =
        message.contains("data") && message["data"].is_object() ? message["data"] : nlohmann::json::object();
    if (type == "handshake_request") {
        handle_handshake(data);
    } else if (type == "capabilities_request" && settings_.capabilities_delay_ms > 0) {
        // This branch has to come before the undelayed one, which matches the same type. The wait
        // happens on its own lane and so holds up neither this loop nor the jobs.
        enqueue(devices_, {type, std::move(data)});
    } else if (type == "capabilities_request") {
        out_.send("capabilities_info", capabilities_info(settings_));
    } else if (type == "cancel_request") {
        handle_cancel(data);
    } else if (is_job_type(type)) {
        enqueue(jobs_, {type, std::move(data)});
        close_input_at(CloseStdinAt::job);
    } else if (is_media_type(type)) {
        enqueue(media_, {type, std::move(data)});
    } else {
        note("ignored an unknown request type: " + type);
    }
}

void Engine::handle_handshake(const nlohmann::json& data) {
    if (settings_.protocol_error) {
        nlohmann::json error = nlohmann::json::object();
        if (!settings_.protocol_error->empty()) error["message"] = *settings_.protocol_error;
        out_.send("protocol_error", error);
        return;
    }
    // The JSON parser stores non-negative whole numbers as unsigned, so 0 or 3 passes, while -1,
    // 1.5 and "3" get a protocol_error.
    if (!data.contains("protocol_version") || !data["protocol_version"].is_number_unsigned()) {
        out_.send("protocol_error", {{"message", "the handshake request did not name a protocol version"}});
        return;
    }
    close_input_at(CloseStdinAt::handshake);
    // The engine announces the range it speaks; whether that fits is the host's decision.
    out_.send("engine_info", engine_info(settings_));
    if (settings_.exit_after_handshake) {
        faults::exit_now(*settings_.exit_after_handshake, "after the handshake");
    }
    if (settings_.bad_lines_at == BadLinesAt::ready) faults::write_bad_lines(out_, settings_.bad_lines);
}

void Engine::handle_cancel(const nlohmann::json& data) {
    std::string job_id = text(data, "job_id");
    // lane_loop moves a job from the queue to active under this same mutex, so a waiting job can't
    // slip through between the two checks below.
    std::unique_lock lock(jobs_.mutex);
    if (jobs_.active && jobs_.active->job_id() == job_id) {
        jobs_.active->request_cancel();
        return;
    }
    if (settings_.cancel_mode != CancelMode::obey) return;
    for (auto it = jobs_.queue.begin(); it != jobs_.queue.end(); ++it) {
        if (text(it->data, "job_id") == job_id) {
            bool benchmark = it->type == "benchmark_request";
            jobs_.queue.erase(it);
            // The type was read before erase made the iterator invalid, and the lock is released
            // before the reply is written, so that output doesn't hold up the lane.
            lock.unlock();
            out_.send(benchmark ? "benchmark_cancelled" : "job_cancelled", {{"job_id", job_id}});
            return;
        }
    }
    note("cancel_request for a job that is not running: " + job_id);
}

void Engine::enqueue(Lane& lane, Task task) {
    {
        std::lock_guard lock(lane.mutex);
        lane.queue.push_back(std::move(task));
    }
    lane.wake.notify_one();
}

void Engine::lane_loop(Lane& lane, bool job_lane) {
    for (;;) {
        Task task;
        std::shared_ptr<JobControl> control;
        {
            std::unique_lock lock(lane.mutex);
            // The predicate is tested before sleeping, so a task queued earlier isn't missed. On a
            // stop the remaining tasks are abandoned, because stopping_ is looked at before the
            // queue is touched.
            lane.wake.wait(lock, [&] { return stopping_.load() || !lane.queue.empty(); });
            if (stopping_.load()) return;
            task = std::move(lane.queue.front());
            lane.queue.pop_front();
            control =
                std::make_shared<JobControl>(text(task.data, "job_id"), settings_.cancel_mode, stopping_);
            lane.active = control;
        }
        // Runs without the lock, so enqueue and handle_cancel can take the mutex while the work
        // goes on.
        run_task(task, *control, job_lane);
        std::lock_guard lock(lane.mutex);
        lane.active.reset();
    }
}

void Engine::run_task(const Task& task, JobControl& control, bool job_lane) {
    WorkEnv env{settings_, out_, control};
    env.always_echo_job_id = job_lane;
    // An exception that left the thread's function would call std::terminate and take the whole
    // process down.
    try {
        if (task.type == "job_request") run_image_job(task.data, env);
        if (task.type == "edit_job_request") run_edit_job(task.data, env);
        if (task.type == "video_job_request") run_video_job(task.data, env);
        if (task.type == "benchmark_request") run_benchmark(task.data, env);
        if (task.type == "media_probe_request") run_media_probe(task.data, env);
        if (task.type == "preview_request") run_preview(task.data, env);
        if (task.type == "capabilities_request" &&
            control.pause(settings_.capabilities_delay_ms) != JobControl::State::stopping) {
            out_.send("capabilities_info", capabilities_info(settings_));
        }
    } catch (const std::exception& e) {
        // Whatever went wrong, the work ends with its own failure message and the engine goes on.
        std::string message = std::string("the stand-in engine failed: ") + e.what();
        if (task.type == "benchmark_request") {
            env.send("benchmark_failed", {{"error_message", message}});
        } else if (task.type == "media_probe_request") {
            env.send("media_probe_failed",
                     {{"media_path", text(task.data, "media_path")}, {"error_message", message}});
        } else if (task.type == "preview_request") {
            env.send("preview_failed",
                     {{"image_path", text(task.data, "image_path")}, {"error_message", message}});
        } else {
            env.send("job_failed", {{"error_message", message}});
        }
    }
}

void Engine::stop_lanes() {
    stopping_.store(true);
    for (Lane* lane : {&jobs_, &media_, &devices_}) {
        {
            // stopping_ is already set, and taking the mutex before notifying keeps a thread that
            // has just tested its predicate from falling asleep after the notification.
            std::lock_guard lock(lane->mutex);
            if (lane->active) lane->active->wake();
        }
        lane->wake.notify_all();
        if (lane->thread.joinable()) lane->thread.join();
    }
}

void Engine::close_input_at(CloseStdinAt at) {
    if (input_closed_ || settings_.close_stdin_at != at) return;
    const std::string& marker = settings_.close_stdin_marker;
    if (!marker.empty()) {
        // O_EXCL makes the creation fail if the marker exists, so of several engine runs sharing
        // one marker only the first closes its input.
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return;  // an earlier engine did it
        ::close(fd);
    }
    // /dev/null in its place, so that standard input reads its end and no file opened later
    // takes descriptor 0.
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) {
        note("could not close standard input");
        return;
    }
    ::close(null);
    input_closed_ = true;
    note("closed standard input, as asked; living on");
}

void Engine::linger_forever() {
    if (!input_closed_) note("ignoring the request to stop, as asked");
    for (;;) ::pause();
}

}  // namespace standin
