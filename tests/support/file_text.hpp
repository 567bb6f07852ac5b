#pragma once
// Whole files as strings: reading what the code wrote or a fixture, writing a test's input.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quellora::test_support {

// The bytes of `path`; "" when it cannot be opened.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` to `path`, parent folders created.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace quellora::test_support
