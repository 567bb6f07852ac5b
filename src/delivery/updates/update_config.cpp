/*
 * Derives the manifest target from the configuration and keeps the chosen channel as a bare word
 * in a small file. Reading falls back to "beta" whatever goes wrong, while writing reports its
 * failures by throwing.
 */
#include "delivery/updates/update_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/error.hpp"
#include "util/files.hpp"

namespace quellora::updates {

std::string UpdateConfig::target() const { return "linux-x86_64-" + backend + "-" + kind; }

bool is_channel(std::string_view text) noexcept { return text == "stable" || text == "beta"; }

std::string channel(const std::filesystem::path& raza_dir) {
    // Exact bytes only: "stable\n" or "Stable" is not a channel, so UTF-8 need not be checked apart.
    const auto text = files::read(raza_dir / kChannelFileName);
    // Only "stable" needs a test, since a stored "beta" and unusable content give the same answer.
    if (text && *text == "stable") return "stable";
    return "beta";
}

void write_channel(const std::filesystem::path& raza_dir, std::string_view channel) {
    const auto path = raza_dir / kChannelFileName;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw AppError::io(std::error_code(errno, std::generic_category()));
    std::size_t done = 0;
    while (done < channel.size()) {
        // One call may take fewer bytes than offered, so the loop goes on from what was written.
        const ssize_t n = ::write(fd, channel.data() + done, channel.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw AppError::io(std::error_code(error, std::generic_category()));
        }
        done += static_cast<std::size_t>(n);
    }
    // A delayed write error can surface only at close, so its result counts too.
    if (::close(fd) != 0) throw AppError::io(std::error_code(errno, std::generic_category()));
}

}  // namespace quellora::updates
