/*
 * Tells at two depths whether a model is on disk: by file type and size alone, or by a digest over
 * the whole content. refresh_install_state, which goes over the manifest's image and video models,
 * uses the cheap test, so "installed" there means the right sizes, not checked content;
 * verified_file reads the content, and only once the size fits. The code also works out why a
 * record can never be obtained, and names the temporary copies of imports so that a later clean-up
 * recognises them.
 */
#include "delivery/models/model_files.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "delivery/https_client.hpp"
#include "util/file_blocks.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quellora::catalog {

namespace fs = std::filesystem;

bool same_digest(std::string_view a, std::string_view b) noexcept { return utf8::ascii_equal_ignoring_case(a, b); }

std::string safe_model_filename(std::string_view name) {
    // The result is joined to a folder, so it has to stay one path component: "a/b" and ".." are
    // refused, "a..b" passes.
    const bool safe = !name.empty() && name != "." && name != ".." &&
                      name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
    if (!safe) throw AppError::validation("model catalog contains an unsafe filename");
    return std::string(name);
}

namespace {

std::optional<std::string> path_text_if_present(const fs::path& path, std::uint64_t size) {
    if (!present_with_size(path, size)) return std::nullopt;
    return utf8::decode_lossy(path.native());
}

}  // namespace

std::string sha256_file(const fs::path& path) {
    sha256::Hasher hasher;
    files::read_blocks(path, [&](const unsigned char* data, std::size_t size) { hasher.update(data, size); });
    return hasher.hex_digest();
}

bool present_with_size(const fs::path& path, std::uint64_t size) noexcept {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    const std::uintmax_t length = fs::file_size(path, ec);
    // file_size returns the largest value on error, so the error is tested before the comparison.
    return !ec && length == size;
}

bool verified_file(const fs::path& path, std::uint64_t expected_size, std::string_view expected_sha256) noexcept {
    if (!present_with_size(path, expected_size)) return false;
    try {
        return same_digest(sha256_file(path), expected_sha256);
    } catch (...) {
        // A file that cannot be read counts as unverified, which makes download_bundle fetch it
        // again.
        return false;
    }
}

namespace {
constexpr std::string_view kImportPrefix = ".model-import-";
constexpr std::string_view kImportSuffix = ".tmp";
}  // namespace

std::string import_temp_name() {
    return std::string(kImportPrefix) + uuid::v4() + std::string(kImportSuffix);
}

bool is_import_temp_name(std::string_view name) noexcept {
    // The size test asks for at least one character between prefix and suffix (14 and 4 long):
    // ".model-import-.tmp" has 18 and is refused, a name of 19 can pass.
    return name.size() > kImportPrefix.size() + kImportSuffix.size() && name.starts_with(kImportPrefix) &&
           name.ends_with(kImportSuffix);
}

namespace {
// The host of an address as the downloader's URL parser reads it; empty when it has none.
std::string host_of(std::string_view url) {
    auto parsed = downloads::parse_url(std::string(url));
    if (!std::holds_alternative<downloads::UrlHandle>(parsed)) return {};
    return downloads::url_part(std::get<downloads::UrlHandle>(parsed).get(), CURLUPART_HOST).value_or("");
}

bool reserved_invalid_host(std::string_view host) {
    std::string lower = utf8::ascii_lower(host);
    // A host may end in the root dot: "Example.INVALID." becomes "example.invalid" and matches,
    // while "notinvalid" does not, because the suffix includes its dot.
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    return lower == "invalid" || lower.ends_with(".invalid");
}

}  // namespace

std::string unavailable_reason(std::string_view filename, std::string_view sha256, std::string_view download_url,
                               Obtained how) {
    if (std::all_of(sha256.begin(), sha256.end(), [](char c) { return c == '0'; })) {
        return "this build has no published checksum for " + std::string(filename);
    }
    // An import needs only the digest, so the address is not looked at.
    if (how == Obtained::Imported) return {};
    const std::string host = host_of(download_url);
    if (host.empty() || reserved_invalid_host(host)) {
        return "this build has no download address for " + std::string(filename);
    }
    return {};
}

void throw_unavailable(std::string reason) { throw AppError::validation(std::move(reason)); }

std::uint64_t total_size(const std::vector<ModelFile>& files) noexcept {
    // The start value fixes the type of the sum; a plain 0 would add up in int, too narrow for
    // sizes of 2 GiB and more.
    return std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const ModelFile& f) { return sum + f.size_bytes; });
}

bool files_present(const fs::path& folder, const std::vector<ModelFile>& files) noexcept {
    return std::all_of(files.begin(), files.end(),
                       [&](const ModelFile& f) { return present_with_size(folder / f.filename, f.size_bytes); });
}

void refresh_install_state(CatalogManifest& manifest, const AppPaths& paths) noexcept {
    const fs::path& models_dir = paths.models_dir;
    for (CatalogModel& model : manifest.models) {
        model.installed_path = path_text_if_present(models_dir / model.filename, model.size_bytes);
        model.installed = model.installed_path.has_value();
        mark_obtainable(model);
    }
    for (CatalogVideoModel& model : manifest.video_models) {
        model.total_size_bytes = total_size(model.files);
        const fs::path folder = models_dir / model.family;
        model.installed = files_present(folder, model.files);
        // Cleared first, so a path from an earlier pass does not survive once a file has gone.
        model.installed_path.reset();
        if (model.installed) model.installed_path = utf8::decode_lossy(folder.native());
        mark_obtainable(model);
    }
}

}  // namespace quellora::catalog
