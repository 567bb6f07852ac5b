/*
 * Feeds data piecewise into an OpenSSL digest context that the object owns from constructor to
 * destructor; update may run repeatedly, and hex_digest finalises the context, so it comes last.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace quellora::sha256 {

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        // A throwing constructor gets no destructor call, so the context is freed here; freeing
        // null is harmless.
        EVP_MD_CTX_free(ctx_);
        throw std::runtime_error("the SHA-256 computation could not be started");
    }
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

void Hasher::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_, data, size) != 1) throw std::runtime_error("the SHA-256 computation failed");
}

std::string Hasher::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1) throw std::runtime_error("the SHA-256 computation failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0xAF becomes "af".
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0xF];
    }
    return out;
}

}  // namespace quellora::sha256
