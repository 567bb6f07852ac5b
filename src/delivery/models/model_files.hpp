#pragma once
// Model files on disk: the file-name rule for names taken from a catalog, SHA-256 digests, the
// size-and-digest check, and the installed state of catalog models.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "delivery/models/catalog.hpp"

namespace quellora::catalog {

// Returns `name` when it is one plain file name (not empty, no "/", not "." or ".."; no NUL byte,
// which would silently end the path). Otherwise throws Validation
// "model catalog contains an unsafe filename".
std::string safe_model_filename(std::string_view name);

// Lower-case hexadecimal SHA-256 of the whole file, streamed through one 1 MiB buffer.
// Throws Io with the system error.
std::string sha256_file(const std::filesystem::path& path);

// Two digests match when they have the same length and are equal with ASCII letters compared
// without regard to case.
bool same_digest(std::string_view a, std::string_view b) noexcept;

// True only for a regular file (links followed) of exactly `expected_size` bytes whose digest
// equals `expected_sha256` without regard to case. Never throws; the size is checked before any
// content is read.
bool verified_file(const std::filesystem::path& path, std::uint64_t expected_size,
                   std::string_view expected_sha256) noexcept;

// True when `path` is a regular file (links followed) of exactly `size` bytes. Never throws.
bool present_with_size(const std::filesystem::path& path, std::uint64_t size) noexcept;

// The name of an import's temporary copy in the models folder: ".model-import-{uuid}.tmp".
std::string import_temp_name();
// True for a name of that form (any text in place of the identifier).
bool is_import_temp_name(std::string_view name) noexcept;

// Sum of the declared sizes of `files`.
std::uint64_t total_size(const std::vector<ModelFile>& files) noexcept;

// True when every file lies in `folder` with its declared size, tested in list order up to the
// first that fails; an empty list is present. Never throws.
bool files_present(const std::filesystem::path& folder, const std::vector<ModelFile>& files) noexcept;

// How a model's files reach the models folder: fetched from their addresses, or copied from a
// file the user chose (which needs the published digest only).
enum class Obtained { Fetched, Imported };

// Why this build can never obtain the file: its digest was not published (all zeros: no copy can
// pass the check) or, when fetched, its address lies in the reserved ".invalid" domain (nothing
// can answer it). Empty when neither holds.
std::string unavailable_reason(std::string_view filename, std::string_view sha256, std::string_view download_url,
                               Obtained how);

// The same for a model: its one file, or the first of its files that cannot be obtained.
template <class Model>
std::string unavailable_reason(const Model& model, Obtained how) {
    if constexpr (requires { model.files; }) {
        for (const ModelFile& f : model.files) {
            if (auto reason = unavailable_reason(f.filename, f.sha256, f.download_url, how); !reason.empty()) {
                return reason;
            }
        }
        return {};
    } else {
        return unavailable_reason(model.filename, model.sha256, model.download_url, how);
    }
}

// Refuses, with Validation and the reason, a model that this build can never obtain that way;
// called before anything is fetched or copied.
[[noreturn]] void throw_unavailable(std::string reason);
template <class Model>
void ensure_obtainable(const Model& model, Obtained how) {
    if (auto reason = unavailable_reason(model, how); !reason.empty()) throw_unavailable(std::move(reason));
}

// Sets a model's `unavailable_reason` key (absent when it can be obtained) for the way the page
// would obtain it: fetched when automatic download is allowed, imported otherwise.
template <class Model>
void mark_obtainable(Model& model) {
    auto reason = unavailable_reason(model, model.automated_download_allowed ? Obtained::Fetched : Obtained::Imported);
    model.unavailable_reason.reset();
    if (!reason.empty()) model.unavailable_reason = std::move(reason);
}

// Fills `installed`, `installed_path`, `total_size_bytes` and `unavailable_reason` of every model
// from the files under the models directory and the catalog's own records. Sizes only; no digest
// is computed. Never throws.
void refresh_install_state(CatalogManifest& manifest, const AppPaths& paths) noexcept;

}  // namespace quellora::catalog
