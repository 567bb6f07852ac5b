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

// Fills `installed`, `installed_path` and `total_size_bytes` of every model from the files under
// the models directory. Sizes only; no digest is computed. Never throws.
void refresh_install_state(CatalogManifest& manifest, const AppPaths& paths) noexcept;

}  // namespace quellora::catalog
