#pragma once
// The one check every update file passes before it is kept or installed: declared size, exact
// lower-case SHA-256 and a minisign signature made with the configured public key.
#include <filesystem>
#include <string_view>

#include "delivery/updates/release_contract.hpp"

namespace quellora::updates {

// Key and signature are decoded and matched before the file is opened, so a signature of another
// key fails even for a missing file. The whole file is read once. Throws AppError: Validation for
// every refusal, Io when the file cannot be opened or read.
void verify_file(const std::filesystem::path& path, const DownloadFile& file, std::string_view public_key);

}  // namespace quellora::updates
