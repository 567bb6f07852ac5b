#pragma once
// The model library's commands besides the download: import of a checkpoint obtained elsewhere,
// removal of an installed model, and the licence, source and user-guide links.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::commands {

// Copies a file whose size and SHA-256 are the catalog's into the models folder under the
// catalog's name. Hashes the file: run it off the interface thread.
void import_catalog_model(AppState& state, AppHandle& handle, const std::string& model_id,
                          const std::string& source_path, bool accepted_terms);

// Places a verified copy of `source` at `destination`. An existing destination is never
// replaced: the same file or a verified copy counts as done, anything else is a conflict, also
// when it appears while the copy is being made.
void import_verified_catalog_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  std::uint64_t size, std::string_view digest);

// Deletes an installed image model's file or an edit model's files.
void remove_model(AppState& state, AppHandle& handle, const std::string& model_id);

// Opens the model's licence address (or its source address) in the browser; https only.
void open_model_license(AppState& state, AppHandle& handle, const std::string& model_id, bool source);

// Opens the user guide (the address the Help menu opens).
void open_user_guide(AppHandle& handle);

}  // namespace quellora::commands
