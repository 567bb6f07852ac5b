/*
 * Decides which paths may be handed to the desktop. Opening a result and revealing its folder both
 * go through authorized_result first and use only the canonical path it returns; the output folder
 * comes from the settings instead. Database, runtime and settings are each read in a short scope,
 * so their locks are released before a path is resolved or the desktop called.
 */
#include "commands/results.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/error.hpp"
#include "commands/batch.hpp"
#include "commands/opener.hpp"
#include "commands/path_text.hpp"

namespace quellora::commands {

namespace fs = std::filesystem;

namespace {

// Hands a path to the desktop's default handler; an opener failure is worded by the caller.
void open_path(AppHandle& handle, const fs::path& path, std::string_view wording) {
    // The wording is a run-time string, so its placeholder is not checked at compile time; the
    // only argument supplied is the reason.
    open_with_default(handle, path.native(),
                      [&](const std::string& reason) { return AppError::config(fmt::format(fmt::runtime(wording), reason)); });
}

}  // namespace

fs::path authorized_result(AppState& state, const std::string& path) {
    bool completed = false;
    {
        auto database = state::lock(state.database);
        completed = database->is_completed_output(path);
    }
    std::string last_output;
    {
        auto runtime = state::lock(state.runtime);
        last_output = runtime->last_output_path;
    }
    // With neither source able to authorise the path, it is refused before being resolved on disk.
    if (!completed && last_output.empty()) throw AppError::validation("there is no completed output");
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec) throw AppError::io(ec);
    const bool authorised = completed || same_file_path(canonical, last_output);
    // A file test that fails sets ec instead of throwing, counts as not regular, and is refused.
    if (!authorised || !fs::is_regular_file(canonical, ec)) {
        throw AppError::validation("output path was not authorized");
    }
    return canonical;
}

void open_result(AppState& state, AppHandle& handle, const std::string& path) {
    open_path(handle, authorized_result(state, path), "could not open the output: {}");
}

void reveal_result(AppState& state, AppHandle& handle, const std::string& path) {
    const fs::path file = authorized_result(state, path);
    // The root is its own parent, which the second test catches.
    if (!file.has_parent_path() || file.parent_path() == file) {
        throw AppError::validation("output directory is unavailable");
    }
    open_path(handle, file.parent_path(), "could not reveal the output: {}");
}

void open_output_directory(AppState& state, AppHandle& handle) {
    std::string requested;
    {
        auto settings = state::lock(state.settings);
        requested = settings->output_directory;
    }
    open_path(handle, prepare_output_directory(state.paths, requested), "could not open the output folder: {}");
}

}  // namespace quellora::commands
