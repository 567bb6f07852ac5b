#include "commands/benchmark.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/error.hpp"
#include "commands/guards.hpp"
#include "commands/model_selection.hpp"
#include "json/record.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "worker/engine_trial.hpp"
#include "worker/envelope.hpp"
#include "worker/supervisor.hpp"

namespace quellora::commands {

namespace fs = std::filesystem;

json::Value benchmark_request(const std::string& job_id, const std::string& device, const std::string& model_name,
                              const std::string& model_path) {
    return worker::request("benchmark_request", {{"device", device},
                                                 {"job_id", job_id},
                                                 {"model_id", kBenchmarkModelId},
                                                 {"model_name", model_name},
                                                 {"model_path", model_path},
                                                 {"workload", "v2"}});
}

namespace {

struct BenchmarkModel {
    std::string name;
    std::string path;
};

BenchmarkModel installed_benchmark_model(AppState& state) {
    auto catalog = state::lock(state.catalog);
    const catalog::CatalogModel* model = find_model(*catalog, kBenchmarkModelId);
    if (!model) throw AppError::config("benchmark model is missing from the catalog");
    if (!model->installed) throw AppError::validation("download and verify the Quick model before running the benchmark");
    return {model->name, model->installed_path.value_or("")};
}

void ensure_device_available(AppState& state, const std::string& device) {
    auto capabilities = state::lock(state.capabilities);
    for (const auto& d : capabilities->devices) {
        if (d.id == device) return;
    }
    throw AppError::validation("the selected benchmark device is unavailable");
}

struct StatusTexts {
    std::string title;
    std::string detail;
    double progress = 0;
};

// Undoes a start whose request never reached the engine: nothing may stay active (it would block
// settings, model removal and dispatch), and the status goes back to what it read before. Returns
// the error that forgetting the run raised, if any.
std::optional<AppError> forget_unsent_run(AppState& state, AppHandle& handle, const std::string& job_id,
                                          const StatusTexts& before) {
    std::optional<AppError> finish_error;
    {
        auto cancellation = state::lock(state.worker.cancellation);
        try {
            cancellation->finish();
        } catch (const AppError& e) {
            finish_error = e;
            cancellation->reset();
        }
    }
    {
        auto runtime = state::lock(state.runtime);
        if (runtime->active_job_id == job_id) {
            runtime->active_job_id.clear();
            runtime->status_title = before.title;
            runtime->status_detail = before.detail;
            runtime->progress = before.progress;
        }
    }
    state::emit_state_changed(handle);
    return finish_error;
}

}  // namespace

void start_benchmark(AppState& state, AppHandle& handle, const types::StartBenchmarkInput& input) {
    auto operation = begin_state_change(state);
    ensure_queue_idle(state);
    if (state::lock(state.runtime)->worker != "ready")
        throw AppError::validation("wait for the inference worker to become ready");
    const BenchmarkModel model = installed_benchmark_model(state);
    ensure_device_available(state, input.device);

    const std::string job_id = std::string(kBenchmarkJobPrefix) + uuid::v4();
    json::Value request = benchmark_request(job_id, input.device, model.name, model.path);

    // Files read alone after an engine stop, or a stopped engine's last lines, come first too.
    if (!state::lock(state.runtime)->active_job_id.empty() || worker::new_work_waits(state))
        throw AppError::validation("wait for the current work to finish before benchmarking");
    state::lock(state.worker.cancellation)->prepare(job_id, request);
    StatusTexts before;
    {
        auto runtime = state::lock(state.runtime);
        before = {runtime->status_title, runtime->status_detail, runtime->progress};
        runtime->active_job_id = job_id;
        runtime->status_title = "Benchmark preparing";
        runtime->status_detail = "Loading the fixed Quellora benchmark workload.";
        runtime->progress = 0;
    }
    try {
        worker::send(state, request);
    } catch (const AppError& send_error) {
        if (auto finish_error = forget_unsent_run(state, handle, job_id, before)) throw *finish_error;
        throw;
    }
    state::emit_state_changed(handle);
}

// ---- export ----

ExportFileOps ExportFileOps::system() {
    return {[](const char* from, const char* to) { return ::link(from, to); },
            [](const char* from, const char* to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); }};
}

namespace {

const char* const kExists = "the chosen benchmark file already exists; choose a new name";

AppError io_error(int error) { return AppError::io(std::error_code(error, std::generic_category())); }

void check_destination(const fs::path& destination) {
    const fs::path name = destination.filename();
    if (name.empty() || name == "." || name == "..") throw AppError::validation("choose a benchmark JSON filename");
    std::error_code ec;
    if (!fs::is_directory(destination.parent_path(), ec))
        throw AppError::validation("benchmark destination folder does not exist");
    if (fs::exists(fs::symlink_status(destination, ec))) throw AppError::validation(kExists);
    if (!utf8::is_valid(name.native())) throw AppError::validation("benchmark destination is invalid");
}

int write_and_sync(util::UniqueFd fd, std::string_view bytes) {
    try {
        util::write_all(fd.get(), bytes);
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    if (::fsync(fd.get()) != 0) return errno;
    if (::close(fd.release()) != 0) return errno;
    return 0;
}

// Creates `path`, which must not exist, with `bytes` flushed to the disk. Returns 0 or an errno;
// after a failure nothing of ours is left at `path`.
int write_new_file(const fs::path& path, std::string_view bytes) {
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return errno;
    const int error = write_and_sync(std::move(fd), bytes);
    if (error != 0) ::unlink(path.c_str());
    return error;
}

// Errors of a file system that cannot do this kind of rename or link at all.
bool unsupported(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS || error == EINVAL ||
           error == EXDEV || error == EMLINK;
}

// Puts the finished temporary file in place without ever replacing an existing destination. Hard
// links are the first choice; file systems without them (FAT, exFAT, some network shares) get a
// rename that refuses to replace, and failing that an exclusive create of the destination.
// Returns true when the temporary file was consumed (renamed).
bool place(const fs::path& temporary, const fs::path& destination, std::string_view bytes, const ExportFileOps& ops) {
    if (ops.link(temporary.c_str(), destination.c_str()) == 0) return false;
    int error = errno;
    if (error == EEXIST) throw AppError::validation(kExists);
    if (!unsupported(error)) throw io_error(error);

    if (ops.rename_noreplace(temporary.c_str(), destination.c_str()) == 0) return true;
    error = errno;
    if (error == EEXIST) throw AppError::validation(kExists);
    if (!unsupported(error)) throw io_error(error);

    error = write_new_file(destination, bytes);
    if (error == EEXIST) throw AppError::validation(kExists);
    if (error != 0) throw io_error(error);
    return false;
}

void sync_directory(const fs::path& dir) noexcept {
    util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

}  // namespace

void export_benchmark_result(const types::BenchmarkResult& result, const fs::path& destination,
                             const ExportFileOps& ops) {
    std::string bytes;
    try {
        bytes = json::indented(result);
    } catch (const std::exception& e) {
        throw AppError::json(e.what());
    }
    check_destination(destination);
    const fs::path parent = destination.parent_path();
    // A short name of its own: one built from the destination's name would pass the file
    // system's name limit long before the destination does.
    const fs::path temporary = parent / (".quellora-benchmark-" + uuid::v4() + ".tmp");

    if (int error = write_new_file(temporary, bytes); error != 0) throw io_error(error);
    bool temporary_created = true;
    try {
        if (place(temporary, destination, bytes, ops)) temporary_created = false;
    } catch (...) {
        std::error_code ignored;
        if (temporary_created) fs::remove(temporary, ignored);
        throw;
    }
    // The destination is complete; a temporary name left behind is untidy, not a failed export.
    std::error_code ignored;
    if (temporary_created) fs::remove(temporary, ignored);
    sync_directory(parent);
}

void export_benchmark(AppState& state, const std::string& destination) {
    std::optional<types::BenchmarkResult> latest = state.latest_benchmark.copy();
    if (!latest) throw AppError::validation("run a benchmark before exporting it");
    export_benchmark_result(*latest, fs::path(destination));
}

}  // namespace quellora::commands
