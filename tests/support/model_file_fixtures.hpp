#pragma once
// Files for model-file tests: sparse files of any size (the multi-GB ones cost no disk) and small
// files with given bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/paths.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quellora::test_support {

// A file of `size` bytes that costs no disk (a hole), parent folders created.
inline void make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
    std::filesystem::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    int rc = ::ftruncate(fd, static_cast<off_t>(size));
    ::close(fd);
    if (rc != 0) throw std::runtime_error("cannot size " + path.string());
}

// Paths whose models or raza directory is `dir`; the other members stay empty.
inline AppPaths models_at(const std::filesystem::path& dir) {
    AppPaths paths;
    paths.models_dir = dir;
    return paths;
}
inline AppPaths raza_at(const std::filesystem::path& dir) {
    AppPaths paths;
    paths.raza_dir = dir;
    return paths;
}

}  // namespace quellora::test_support
