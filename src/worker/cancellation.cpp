/*
 * Gives each dispatched request a fresh directory beside its output and removes it when the work
 * ends. Preparing a request first finishes the previous one, so a single job is tracked at a time.
 * A directory that resists removal moves to a leftover list, which every later finish tries again,
 * so the job itself can be forgotten at once.
 */
#include "worker/cancellation.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/error.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quellora::worker {

namespace {

// The view points into the request, so it is valid only while the request keeps its type string.
std::string_view request_type(const json::Value& request) {
    if (!request.is_object()) return {};
    auto type = request.find("type");
    if (type == request.end() || !type->is_string()) return {};
    return type->get_ref<const std::string&>();
}

// The output key a request names, or nothing for requests without an output.
std::optional<std::string_view> output_key(const json::Value& request) {
    std::string_view t = request_type(request);
    if (t == "video_job_request") return "output_video_path";
    if (t == "job_request" || t == "edit_job_request") return "output_path";
    return std::nullopt;
}

}  // namespace

void Cancellation::prepare(const std::string& id, json::Value& request) {
    try {
        finish();
    } catch (const AppError&) {
        // Kept among the leftovers; it is no reason to hold the next job.
    }
    // Set before the early returns and before the directory is made, so the work is on record even
    // if this function throws.
    job_id = id;
    benchmark = request_type(request) == "benchmark_request";
    if (!request.is_object()) return;
    auto key = output_key(request);
    if (!key) return;
    auto data = request.find("data");
    if (data == request.end() || !data->is_object()) return;
    auto output = data->find(*key);
    if (output == data->end() || !output->is_string()) return;
    output_path = output->get<std::string>();
    std::filesystem::path parent = std::filesystem::path(*output_path).parent_path();
    if (parent.empty()) return;

    std::filesystem::path dir = parent / (std::string(kJobDirectoryPrefix) + uuid::v4());
    // Creates one level only: the parent must exist, and a directory already there is an error
    // instead of being shared.
    if (::mkdir(dir.c_str(), 0777) != 0) throw AppError::io(std::error_code(errno, std::generic_category()));
    std::string text = utf8::decode_lossy(dir.native());
    if (*key == "output_video_path") {
        (*data)["temporary_directory"] = text;
    } else {
        (*data)["scratch_directory"] = text;
        (*data)["output_temporary_directory"] = text;
    }
    // Recorded only once it exists, and as the native path, since the lossy text may differ from
    // the real name.
    temporary_directory = std::move(dir);
}

namespace {

// True when the directory is gone (a missing one counts as removed).
bool remove_directory(const std::filesystem::path& directory, std::error_code& ec) {
    std::filesystem::remove_all(directory, ec);
    return !ec || ec == std::errc::no_such_file_or_directory;
}

}  // namespace

void Cancellation::cleanup() {
    if (!temporary_directory) return;
    std::error_code ec;
    if (!remove_directory(*temporary_directory, ec)) throw AppError::io(ec);
    temporary_directory.reset();
}

void Cancellation::finish() {
    std::erase_if(leftover_directories, [](const std::filesystem::path& directory) {
        std::error_code ec;
        return remove_directory(directory, ec);
    });
    std::optional<AppError> failure;
    try {
        cleanup();
    } catch (const AppError& e) {
        failure = e;
        // Cleanup throws only while the path is still set, so it can be read here; it must be
        // copied before the reset clears it.
        leftover_directories.push_back(*temporary_directory);
    }
    reset();
    if (failure) throw *failure;
}

void Cancellation::request(const std::string& id, std::chrono::steady_clock::time_point now) {
    if (id == job_id && !requested_at) requested_at = now;
}

void Cancellation::reset() noexcept {
    job_id.clear();
    temporary_directory.reset();
    requested_at.reset();
    engine_killed = false;
    benchmark = false;
    output_path.reset();
    confirmed_stage.clear();
}

}  // namespace quellora::worker
