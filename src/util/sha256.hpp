#pragma once
// Incremental SHA-256 for digests computed while a file streams through another consumer.
#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace quellora::sha256 {

class Hasher {
public:
    Hasher();  // throws std::runtime_error when the digest cannot be set up
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(const void* data, std::size_t size);
    // 64 lower-case hexadecimal characters; the hasher is spent afterwards.
    std::string hex_digest();

private:
    evp_md_ctx_st* ctx_;
};

}  // namespace quellora::sha256
