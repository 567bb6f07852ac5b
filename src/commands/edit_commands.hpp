#pragma once
// Prompt-based image edits: queuing one edit job for the engine, and the licence and source pages
// of the editing models.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "app/state.hpp"
#include "json/json.hpp"
#include "media/edit_models.hpp"
#include "types/media_item.hpp"

namespace quellora::commands {

// What an edit job is sent with, resolved by start_edit.
struct EditJobPlan {
    std::string job_id;
    std::filesystem::path output_path;
    std::filesystem::path bundle_dir;
    std::filesystem::path runtime;  // canonical
};

// "{stem}_quellora_edit_{first 8 characters of the job id}.png" in `folder`; an existing file is
// never overwritten: a taken name gets the next free "_{n}" variant.
std::filesystem::path edit_output_path(const std::filesystem::path& folder, const std::string& media_path,
                                       const std::string& job_id);

// The stored "edit_job_request": twelve data keys, the prompt exactly as typed.
json::Value build_edit_request(const EditJobPlan& plan, const types::MediaItem& media,
                               const editing::StartEditInput& input);

// Checks everything an edit needs, in a fixed order, stores one queued edit job and dispatches it.
// The first failing check ends the command with its AppError and stores nothing.
void start_edit(const std::shared_ptr<AppState>& shared_state, const std::shared_ptr<AppHandle>& shared_handle,
                const editing::StartEditInput& input);

// The purpose under which the page opens the native chooser for the editing runtime.
inline constexpr std::string_view kEditRuntimeChooser = "edit-runtime";

// The user picked `path` in a native file chooser that the page opened for `purpose`. A pick for
// the editing runtime approves exactly that program for start_edit (replacing an earlier pick);
// other purposes approve nothing.
void note_chosen_file(AppState& state, std::string_view purpose, const std::string& path);

// Opens the "license" or "source" page of an edit model with the desktop's default handler.
void open_edit_link(AppState& state, AppHandle& handle, const std::string& model_id, const std::string& link);

}  // namespace quellora::commands
