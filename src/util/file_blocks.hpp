#pragma once
// Streams a whole file through one reused, zero-filled 1 MiB buffer.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace quellora::files {

inline constexpr std::size_t kBlockSize = 1024 * 1024;

// Calls `on_block` with each block in order. Throws AppError Io when the file cannot be opened or
// read; what `on_block` throws passes through.
void read_blocks(const std::filesystem::path& path, const std::function<void(const unsigned char*, std::size_t)>& on_block);
// The same from an open descriptor, from its current position to its end.
void read_blocks(int fd, const std::function<void(const unsigned char*, std::size_t)>& on_block);
// Lower-case hexadecimal SHA-256 of an open descriptor, from its current position to its end.
// Throws AppError Io with the system error.
std::string sha256_of(int fd);

}  // namespace quellora::files
