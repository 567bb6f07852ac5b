#pragma once
// The windowed application's start-up and exit: the setup step the shell runs once its window
// exists, the hand-over of a second start, and the exit hook.
#include <memory>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/launch.hpp"

namespace quellora {

// Makes this process the one user of the profile for the rest of its life, before anything in
// the profile is opened. Throws AppError Config, saying so, when another instance holds it.
void claim_profile();

// Creates and registers the shared state, queues the start-up request, builds the menu, fits the
// window, starts the engine and, with `smoke_test`, its watcher. Throws AppError when start-up
// cannot go on; an engine that cannot start only becomes the "failed" runtime status.
void setup_application(const std::shared_ptr<AppHandle>& handle, const LaunchIntent& intent, bool smoke_test);

// Queues a request handed over by a second start, tells the page and focuses the window. An empty
// request only focuses the window.
void enqueue_launch_intent(AppHandle& handle, LaunchIntent intent);

// A second start's arguments (program name first) and working directory.
void on_second_instance(AppHandle& handle, const std::vector<std::string>& args, const std::string& working_dir);

// The event loop is ending: stop the engine, the media server and a model download, each wait
// bounded, and return once the engine has ended (or its bound has passed).
void on_run_event_exit(AppHandle& handle) noexcept;

}  // namespace quellora
