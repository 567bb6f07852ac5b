/*
 * Reads a file from front to back in blocks and hands each one to a callback; hashing is one such
 * callback. The overload for a path opens the file and passes its descriptor on. A descriptor
 * given by the caller stays open and is left at the end of the file.
 */
#include "util/file_blocks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "util/sha256.hpp"

namespace quellora::files {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void throw_errno() { throw AppError::io(std::error_code(errno, std::generic_category())); }

}  // namespace

void read_blocks(const std::filesystem::path& path, const std::function<void(const unsigned char*, std::size_t)>& on_block) {
    Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw_errno();
    read_blocks(in.fd, on_block);
}

void read_blocks(int fd, const std::function<void(const unsigned char*, std::size_t)>& on_block) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<unsigned char> buffer(kBlockSize);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        // The block may be shorter than the buffer, and the next read overwrites it, so a callback
        // must copy what it wants to keep.
        on_block(buffer.data(), static_cast<std::size_t>(n));
    }
}

std::string sha256_of(int fd) {
    sha256::Hasher hasher;
    read_blocks(fd, [&](const unsigned char* data, std::size_t size) { hasher.update(data, size); });
    return hasher.hex_digest();
}

}  // namespace quellora::files
