#pragma once
// Minisign signatures on libsodium: the public key and signature text forms, and a streamed
// verification of a prehashed ("ED") signature (Ed25519 over the BLAKE2b-512 hash of the data)
// followed by the global signature over the signature and its trusted comment.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quellora::minisign {

// Every refusal; the text is meant for the user.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
    bool prehashed = false;  // "ED"; false for a legacy "Ed" signature over the raw data
    KeyId key_id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// The text of a public key file: an untrusted-comment line, then the base64 key line.
PublicKey parse_public_key(std::string_view text);
// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
Signature parse_signature(std::string_view text);

// The value of the signer's "file:" field in a trusted comment (tab-separated fields), if any.
std::optional<std::string_view> signed_file_name(std::string_view trusted_comment);

class StreamVerifier {
public:
    // Refuses a signature of another key and a legacy signature before any data is read.
    StreamVerifier(const PublicKey& key, const Signature& signature);
    void update(const unsigned char* data, std::size_t size);
    // Checks the signature over the streamed data, then the global signature.
    void finish();

private:
    PublicKey key_;
    Signature signature_;
    crypto_generichash_state hash_{};
};

}  // namespace quellora::minisign
