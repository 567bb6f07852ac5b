/*
 * Decides whether model files on disk match the catalog, by size alone or by size and SHA-256
 * digest. The size check is cheap and comes first; verified_file then hashes the whole content
 * through sha256_file and sha256_descriptor. refresh_install_state stops at the size check and
 * writes the outcome into the manifest, so an installed mark there does not prove the content.
 */
#include "delivery/model_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>
#include <system_error>
#include <vector>

#include "app/error.hpp"
#include "util/utf8.hpp"

namespace quellora::catalog {

namespace fs = std::filesystem;

// Ignores the case of ASCII letters, so "A1" equals "a1"; it does not check that the text is
// hexadecimal, and two empty texts are equal.
bool same_digest(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The name must be a single path component, so that joining it to a folder cannot lead out of it.
// A NUL is refused because C calls would end the path there.
std::string safe_model_filename(std::string_view name) {
    const bool safe = !name.empty() && name != "." && name != ".." &&
                      name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
    if (!safe) throw AppError::validation("model catalog contains an unsafe filename");
    return std::string(name);
}

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string lower_hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::optional<std::string> path_text_if_present(const fs::path& path, std::uint64_t size) {
    if (!present_with_size(path, size)) return std::nullopt;
    return utf8::decode_lossy(path.native());
}

}  // namespace

std::string sha256_file(const fs::path& path) {
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw AppError::io(std::error_code(errno, std::generic_category()));
    return sha256_descriptor(file.fd);
}

// Reads from the descriptor's current offset to the end and neither rewinds nor closes it. A
// second call on the same descriptor would therefore hash no bytes unless the caller seeks back
// first.
std::string sha256_descriptor(int fd) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw AppError::io("the SHA-256 computation could not be started");
    }
    std::vector<unsigned char> buffer(1024 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before it delivered data, so the same read is simply
            // repeated.
            if (errno == EINTR) continue;
            throw AppError::io(std::error_code(errno, std::generic_category()));
        }
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return lower_hex(digest, length);
}

// Follows links, so a link to a regular file of the right size counts. Any file system error gives
// false.
bool present_with_size(const fs::path& path, std::uint64_t size) noexcept {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    const std::uintmax_t length = fs::file_size(path, ec);
    return !ec && length == size;
}

// An unreadable file counts as unverified; the catch keeps exceptions from ending the program
// through noexcept.
bool verified_file(const fs::path& path, std::uint64_t expected_size, std::string_view expected_sha256) noexcept {
    if (!present_with_size(path, expected_size)) return false;
    try {
        return same_digest(sha256_file(path), expected_sha256);
    } catch (...) {
        return false;
    }
}

std::uint64_t total_size(const std::vector<ModelFile>& files) noexcept {
    // The typed zero makes the running sum 64 bits wide; a plain 0 would make it an int.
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
    }
    for (CatalogVideoModel& model : manifest.video_models) {
        model.total_size_bytes = total_size(model.files);
        const fs::path folder = models_dir / model.family;
        model.installed = files_present(folder, model.files);
        // Cleared first, since an earlier refresh may have left a path for files that are now
        // gone.
        model.installed_path.reset();
        if (model.installed) model.installed_path = utf8::decode_lossy(folder.native());
    }
}

}  // namespace quellora::catalog
