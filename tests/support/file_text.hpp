#pragma once
// A whole file as one string, for comparing what the code wrote or reading a fixture.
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

}  // namespace quellora::test_support
