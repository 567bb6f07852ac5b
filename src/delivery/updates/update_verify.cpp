/*
 * Checks an update file against its declared size, checksum and signature in a single pass over
 * its bytes. The base64 key and signature are decoded and matched first; then each block feeds
 * both the hasher and the verifier, and the results are judged after the last block. Errors of the
 * base64 and minisign helpers are turned into validation errors on the way out, while read errors
 * pass through unchanged.
 */
#include "delivery/updates/update_verify.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "delivery/updates/minisign.hpp"
#include "util/base64.hpp"
#include "util/file_blocks.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace quellora::updates {

namespace {

// A base64 text whose bytes must be UTF-8, as the key and signature texts are given.
std::string decode_text(std::string_view base64_text) {
    std::string bytes;
    try {
        bytes = base64::decode(base64_text);
    } catch (const std::invalid_argument& e) {
        throw AppError::validation(e.what());
    }
    if (auto error = utf8::first_error(bytes)) throw AppError::validation(*error);
    return bytes;
}

// Parse is minisign's parser for either a key or a signature, and the return type follows from it,
// so both texts share one decoding and one translation of errors.
template <class Parse>
auto parse_minisign(Parse parse, std::string_view base64_text) {
    const std::string text = decode_text(base64_text);
    try {
        return parse(text);
    } catch (const minisign::Error& e) {
        throw AppError::validation(e.what());
    }
}

}  // namespace

void verify_file(const std::filesystem::path& path, const DownloadFile& file, std::string_view public_key) {
    const auto key = parse_minisign(minisign::parse_public_key, public_key);
    const auto signature = parse_minisign(minisign::parse_signature, file.signature);
    // Optional because the construction may throw and needs its own try block, while the verifier
    // has to live on until finish().
    std::optional<minisign::StreamVerifier> verifier;
    try {
        verifier.emplace(key, signature);
    } catch (const minisign::Error& e) {
        throw AppError::validation(e.what());
    }

    sha256::Hasher hasher;
    std::uint64_t count = 0;
    files::read_blocks(path, [&](const unsigned char* data, std::size_t size) {
        hasher.update(data, size);
        verifier->update(data, size);
        count += size;
    });

    // Judged before the signature, so a file cut short is reported as a size or checksum failure
    // and not as a bad signature.
    if (count != file.size || hasher.hex_digest() != file.sha256)
        throw AppError::validation("Update size or checksum verification failed");

    try {
        // Can only run once every block has been passed to update(), since the signature is judged
        // over the whole file.
        verifier->finish();
    } catch (const minisign::Error& e) {
        throw AppError::validation(fmt::format("Update signature verification failed: {}", e.what()));
    }
    // The signer names the file it signed; a signature must not pass for a file in another role.
    if (const auto signed_name = minisign::signed_file_name(signature.trusted_comment);
        signed_name && *signed_name != file.name) {
        throw AppError::validation(
            fmt::format("Update signature verification failed: the signature was made for the file {}", *signed_name));
    }
}

}  // namespace quellora::updates
