/*
 * Creates a uniquely named directory on construction and deletes the tree on destruction.
 */
#pragma once
// A fresh directory under the system temporary directory, removed with everything in it.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quellora::test_support {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quellora-test-XXXXXX").string();
        // mkdtemp replaces the X's in the string itself, so `pattern` holds the real name
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // With an error code a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace quellora::test_support
