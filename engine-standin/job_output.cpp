/*
 * Reports a job's progress and its end to the host, and puts the finished picture on disk by way
 * of a partial file. The progress and cancellation functions speak through the WorkEnv they are
 * given, while write_output touches only the file system and hands failures back as text for the
 * caller to report. The only state kept between calls is the memory sample, held per thread and so
 * needing no lock.
 */
#include "job_output.hpp"

#include <filesystem>
#include <system_error>

#include "system_info.hpp"

namespace standin {
namespace fs = std::filesystem;

void send_progress(WorkEnv& env, std::uint64_t completed, std::uint64_t total, const std::string& unit,
                   double elapsed_seconds, int active_tile_size, std::uint64_t copies) {
    // Average time per finished unit times the units left: 25 of 100 done in 10 s gives 0.4 * 75 =
    // 30 s. The two tests prevent a division by zero and an unsigned subtraction that would wrap
    // when completed exceeds total.
    double remaining = completed > 0 && total > completed ? elapsed_seconds / static_cast<double>(completed) *
                                                                static_cast<double>(total - completed)
                                                          : 0.0;
    double percentage = total > 0 ? 100.0 * static_cast<double>(completed) / static_cast<double>(total) : 0.0;
    // Reading the memory figures for every line would dominate a fast job; a recent sample will do.
    static thread_local MemorySample memory;
    // These outlive the call and the job, so a new job on the same thread may first report figures
    // up to 0.25 s old.
    static thread_local Stopwatch since_sample;
    static thread_local bool sampled = false;
    if (!sampled || since_sample.seconds() > 0.25) {
        memory = sample_memory();
        since_sample = Stopwatch();
        sampled = true;
    }
    nlohmann::json data = {{"percentage", percentage},
                           {"completed_tiles", completed},
                           {"total_tiles", total},
                           {"unit", unit},
                           {"detail", ""},
                           {"elapsed_seconds", elapsed_seconds},
                           {"estimated_remaining_seconds", remaining},
                           {"active_tile_size", active_tile_size},
                           {"device_free_memory", 0},
                           {"device_allocated_memory", 0},
                           {"system_ram_available", memory.available},
                           {"system_memory_pressure_percent", memory.pressure_percent}};
    data["job_id"] = env.control.job_id();
    env.out.repeat("progress", data, copies);
}

bool job_ends(JobControl::State state, WorkEnv& env, const char* cancelled_type) {
    if (state == JobControl::State::running) return false;
    // Sent on each call that sees a cancelled state, so the caller must leave at the first true.
    // Stopping ends the work without a message.
    if (state == JobControl::State::cancelled) env.send(cancelled_type);
    return true;
}

std::string write_output(const GdkPixbuf* picture, const std::string& output_path,
                         const std::string& temporary_directory, const std::string& format, int jpeg_quality,
                         const std::string& job_id) {
    fs::path target(output_path);
    std::error_code ec;
    fs::path folder = !temporary_directory.empty() && fs::is_directory(temporary_directory, ec)
                          ? fs::path(temporary_directory)
                          : target.parent_path();
    // A bare name such as "out.png" has an empty parent path, which is_directory would reject.
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec)) return "the output folder does not exist: " + folder.string();
    std::string safe_id;
    // A slash in the id would otherwise point into another folder; "job/7" becomes "job_7".
    for (char c : job_id) safe_id.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    fs::path partial = folder / (".standin-partial-" + safe_id + target.extension().string());
    std::string error = imaging::save(picture, partial.string(), format, jpeg_quality);
    if (!error.empty()) {
        fs::remove(partial, ec);
        return error;
    }
    fs::rename(partial, target, ec);
    if (ec) {
        // Another file system: copy, then drop the partial file.
        std::error_code copy_error;
        fs::copy_file(partial, target, fs::copy_options::overwrite_existing, copy_error);
        // The removal overwrites ec, so the copy keeps its own error code for the test that
        // follows.
        fs::remove(partial, ec);
        if (copy_error) return "the output could not be written: " + copy_error.message();
    }
    return {};
}

}  // namespace standin
