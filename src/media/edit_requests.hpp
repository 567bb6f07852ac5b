#pragma once
// Checks of one edit request against its chosen model, and removal of an edit model's files.
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "media/edit_models.hpp"

namespace quellora::editing {

// The message of the first failing check (prompt, size/steps/seed, device, licence, installed),
// or nothing when the request may be queued. The paths and ids are the command's to check.
std::optional<std::string> validate(const StartEditInput& input, bool terms_acceptance_required,
                                    bool installed);

// Deletes the files of edit model `model_id` from its family folder. A file that another installed
// model of the family lists stays; removing the family's last installed model frees the shared
// files too. Returns false when the id names no edit model. Throws AppError Json when
// the list does not read (nothing deleted) and Io when a deletion fails (later files untried).
bool remove_bundle(const AppPaths& paths, std::string_view model_id);

}  // namespace quellora::editing
