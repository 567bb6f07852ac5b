#pragma once
// The one dispatched job (or benchmark): its id, its temporary directory next to the output, when
// a cancel was first requested, whether the engine had to be killed for it and the last processing
// stage the engine confirmed for it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "json/json.hpp"

namespace quellora::worker {

using database::kJobDirectoryPrefix;

struct Cancellation {
    std::string job_id;
    std::optional<std::filesystem::path> temporary_directory;
    std::optional<std::chrono::steady_clock::time_point> requested_at;
    bool engine_killed = false;
    // The dispatched work is a benchmark run, not a job: a benchmark's final message ends only
    // that, and a job's only a job.
    bool benchmark = false;
    // The output file the dispatched request asked for; a completion naming another file is
    // refused, since completed outputs may later be opened on the page's request.
    std::optional<std::string> output_path;
    // The status title of the engine's last report on this work's progress ("Processing",
    // "Enhancing", a stage …); empty until the engine has confirmed one. An interruption names
    // this, never a title the host itself wrote meanwhile ("Queued", "Cancelling" …).
    std::string confirmed_stage;
    // Directories of ended jobs that could not be removed then; tried again at each job's end
    // (and, as recorded by the store, at the next start).
    std::vector<std::filesystem::path> leftover_directories;

    // Records `job_id` as dispatched and gives a job request its fresh temporary directory
    // (written into its data). Throws AppError Io when that directory cannot be made.
    void prepare(const std::string& id, json::Value& request);
    // Removes the temporary directory (a missing one counts as removed). Throws AppError Io and
    // keeps the directory recorded.
    void cleanup();
    // Ends the job: removes its directory and the leftovers of earlier jobs, and forgets the job
    // whatever happens, so that neither the queue nor the cancel time-out waits on a directory.
    // A directory that cannot be removed joins the leftovers and its AppError Io is thrown.
    void finish();
    // Arms the cancel time-out for the recorded job; a repeated request keeps the first time.
    void request(const std::string& id, std::chrono::steady_clock::time_point now);
    // Forgets the job, whatever happened to its directory; the leftovers stay.
    void reset() noexcept;
};

}  // namespace quellora::worker
