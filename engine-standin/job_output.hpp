// Pieces shared by the picture jobs: the progress report, the end of a cancelled job and the
// final write of the output file.
#pragma once

#include <string>

#include "imaging.hpp"
#include "work.hpp"

namespace standin {

// Sends "progress" for `completed` of `total` units ("tiles" or "steps"), with the remaining
// time estimated from the pace so far; `copies` > 1 repeats the same line (throughput benches).
void send_progress(WorkEnv& env, std::uint64_t completed, std::uint64_t total, const std::string& unit,
                   double elapsed_seconds, int active_tile_size, std::uint64_t copies = 1);

// True when the work must end now; a cancelled job has then been reported as cancelled.
bool job_ends(JobControl::State state, WorkEnv& env, const char* cancelled_type = "job_cancelled");

// Writes the picture first into the job's temporary folder (or beside the output), then moves it
// to the output path, so a reader never sees half a file. Returns the error text, empty on success.
std::string write_output(const GdkPixbuf* picture, const std::string& output_path,
                         const std::string& temporary_directory, const std::string& format, int jpeg_quality,
                         const std::string& job_id);

}  // namespace standin
