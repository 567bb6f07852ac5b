#pragma once
// Scratch files of random bytes for the benchmarks that read or serve big files.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace quellora::bench {

// Writes `size` bytes (a multiple of 1 MiB) of seeded random data to `path`.
inline void write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

}  // namespace quellora::bench
