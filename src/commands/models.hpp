#pragma once
// The model library's commands besides the download: import of a checkpoint obtained elsewhere,
// removal of an installed model, and the licence, source and user-guide links.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "util/process.hpp"

namespace quellora {
struct AppState;
}

namespace quellora::commands {

// Copies a file whose size and SHA-256 are the catalog's into the models folder under the
// catalog's name. Hashes the file: run it off the interface thread. The hashing and the copy run
// without the operation lock; it is taken only to link the checked copy into place and refresh
// the catalog. `staged` runs once the verified copy is ready, before the lock is taken.
void import_catalog_model(AppState& state, AppHandle& handle, const std::string& model_id,
                          const std::string& source_path, bool accepted_terms,
                          const std::function<void()>& staged = {});

// A verified copy of a source, made beside its destination as ".model-import-{uuid}.tmp" and
// removed however the import ends. An occupied destination is judged at once instead (the same
// file or a verified copy is fine, anything else is the conflict) and nothing is copied.
class ImportStaging {
public:
    // Copies, flushes and checks the copy. Throws AppError.
    ImportStaging(const std::filesystem::path& source, const std::filesystem::path& destination, std::uint64_t size,
                  std::string_view digest);
    ImportStaging(const ImportStaging&) = delete;
    ImportStaging& operator=(const ImportStaging&) = delete;
    // Links the copy into place. A name taken meanwhile is never replaced but judged as above
    // (which hashes that file). Throws AppError.
    void install();

private:
    struct Copy {
        std::filesystem::path path;
        // Held while the import lives, so that a start-up clean-up elsewhere leaves the copy alone.
        util::UniqueFd held;
        ~Copy();
    };
    std::filesystem::path source_;
    std::filesystem::path destination_;
    std::uint64_t size_;
    std::string digest_;
    std::optional<Copy> copy_;
};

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
