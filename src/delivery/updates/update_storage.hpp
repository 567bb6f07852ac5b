#pragma once
// Keeps the profile safe across program versions: copies of the settings files and the database
// in "backups", and the data version recorded in "data-version.json".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/paths.hpp"

namespace quellora::update_storage {

// Copies the profile files and a compacted copy of the database into a new folder
// backups/{reason}-{uuid}; returns that folder. Throws AppError (Io, or Database for the copy).
std::filesystem::path backup_profile(const AppPaths& paths, std::string_view reason);

// Backs the profile up when the recorded data version differs from `version`, then records
// `version` (not while the settings need recovery). Throws AppError.
void before_version(const AppPaths& paths, std::string_view version);

// Unpacks the portable update `archive` (tar.gz) into the new folder `destination`: plain files and
// folders only, at safe relative paths, within `declared_unpacked` bytes, with "quellora-next" at
// the top. Throws Validation for a refused archive, Io otherwise.
void extract_portable(const std::filesystem::path& archive, const std::filesystem::path& destination,
                      std::uint64_t declared_unpacked);

}  // namespace quellora::update_storage
