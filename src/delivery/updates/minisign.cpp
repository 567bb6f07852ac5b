/*
 * Reads minisign keys and signatures and checks a signature over data that arrives in pieces. Both
 * parsers split the text into lines, decode a base64 line to an exact size and cut it at fixed
 * offsets. Their results go into a StreamVerifier, which is fed through update and decided by one
 * call of finish. Until finish returns without throwing, neither the data nor the trusted comment
 * is proven.
 */
#include "delivery/updates/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/base64.hpp"

namespace quellora::minisign {

namespace {

constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The views point into the text, which must outlive them. A final newline yields an extra empty
// line: "a\nb\n" gives "a", "b" and "". Callers therefore test for a minimum count, not an exact
// one.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The exact size check is what lets the parsers cut at fixed offsets and call copy_into without
// further checks.
std::string decode_exact(std::string_view line, std::size_t size) {
    std::string bytes;
    try {
        bytes = base64::decode(trimmed(line));
    } catch (const std::invalid_argument&) {
        throw Error(kInvalidEncoding);
    }
    if (bytes.size() != size) throw Error(kInvalidEncoding);
    return bytes;
}

// Reads N bytes whatever the length of the view, so the caller must supply at least that many.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

void ensure_sodium() {
    // sodium_init returns 1 when the library is already initialized, so only a negative result is
    // a failure and repeated calls are fine.
    if (sodium_init() < 0) throw Error("The signature verification failed");
}

}  // namespace

PublicKey parse_public_key(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 2) throw Error(kInvalidEncoding);
    // Two algorithm bytes, eight of key id and 32 of key: 42 in all, with the key starting at
    // offset 10.
    const std::string bytes = decode_exact(lines[1], 2 + 8 + crypto_sign_PUBLICKEYBYTES);
    if (bytes.compare(0, 2, "Ed") != 0) throw Error("Unexpected signature algorithm");
    PublicKey key;
    copy_into(key.key_id, std::string_view(bytes).substr(2, 8));
    copy_into(key.key, std::string_view(bytes).substr(10));
    return key;
}

Signature parse_signature(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) throw Error(kInvalidEncoding);
    const std::string bytes = decode_exact(lines[1], 2 + 8 + crypto_sign_BYTES);
    Signature signature;
    // The two algorithm marks differ only in case. A legacy signature still parses here; the
    // StreamVerifier constructor is what refuses it.
    if (bytes.compare(0, 2, "ED") == 0) {
        signature.prehashed = true;
    } else if (bytes.compare(0, 2, "Ed") != 0) {
        throw Error("This signature algorithm is not supported by this implementation");
    }
    copy_into(signature.key_id, std::string_view(bytes).substr(2, 8));
    copy_into(signature.signature, std::string_view(bytes).substr(10));
    // Kept byte for byte apart from the prefix and a trailing carriage return, because finish
    // verifies a signature over this text.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    copy_into(signature.global_signature, decode_exact(lines[3], crypto_sign_BYTES));
    return signature;
}

// "timestamp:1\tfile:a.bin" gives "a.bin". The first matching field wins, and a bare "file:" gives
// an empty view rather than no value. The view points into the argument.
std::optional<std::string_view> signed_file_name(std::string_view trusted_comment) {
    std::size_t start = 0;
    while (start <= trusted_comment.size()) {
        const auto end = trusted_comment.find('\t', start);
        const auto field = trusted_comment.substr(start, end == std::string_view::npos ? end : end - start);
        if (field.starts_with("file:")) return field.substr(5);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Matching key ids only show that the right key was picked; they prove nothing about the data,
// which is left to finish.
StreamVerifier::StreamVerifier(const PublicKey& key, const Signature& signature) : key_(key), signature_(signature) {
    if (key.key_id != signature.key_id)
        throw Error("The signature was created with a different key than the one provided");
    if (!signature.prehashed)
        throw Error("Streamed verification supports only prehashed signatures, not legacy ones");
    ensure_sodium();
    // Unkeyed, with the longest digest of 64 bytes. The length is part of the hash, so finish must
    // ask for the same one.
    crypto_generichash_init(&hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void StreamVerifier::update(const unsigned char* data, std::size_t size) { crypto_generichash_update(&hash_, data, size); }

void StreamVerifier::finish() {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // This ends the hash state, so neither update nor finish may be called afterwards.
    crypto_generichash_final(&hash_, digest, sizeof digest);
    if (crypto_sign_verify_detached(signature_.signature.data(), digest, sizeof digest, key_.key.data()) != 0)
        throw Error("The signature verification failed");
    // The global signature covers the signature and the trusted comment together.
    std::string signed_text(reinterpret_cast<const char*>(signature_.signature.data()), signature_.signature.size());
    // The message is the 64 raw signature bytes, not their base64 form, followed by the comment
    // without its prefix. A comment taken from another signature fails the check below.
    signed_text += signature_.trusted_comment;
    if (crypto_sign_verify_detached(signature_.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                    key_.key.data()) != 0)
        throw Error("The signature verification failed");
}

}  // namespace quellora::minisign
