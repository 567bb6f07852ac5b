#pragma once
// The loopback media server: streams exactly the files the native side registered, each under an
// unguessable token, so that the page can play and seek in a video without reaching anything else
// on disk. One server per process at most; started on demand, stopped at exit.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quellora::media {

namespace http {
class Server;
}

// What a token stands for: the canonical path and the file's identity when it was registered.
struct RegisteredFile {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
};

// The token registry, shared between the server value and its request handler.
struct TokenRegistry {
    std::mutex mutex;
    std::map<std::string, RegisteredFile, std::less<>> files;
};

class MediaServer {
public:
    // Binds 127.0.0.1 on a port the system picks and listens before returning, so that a failure
    // is the caller's error (AppError Io); then serves on threads of its own.
    static std::shared_ptr<MediaServer> start();
    // Returns `slot`'s server, starting a new one when the slot is empty or its serving thread has
    // ended (a URL of a dead server would answer nothing). Throws AppError like `start`.
    static MediaServer& ensure_running(std::shared_ptr<MediaServer>& slot);

    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;
    // Stops the server: the listener closes at once, open connections finish on their own.
    ~MediaServer();

    // "http://127.0.0.1:{port}".
    const std::string& base_url() const noexcept { return base_url_; }
    // The URL of `path`: base URL, "/", token. The same file (also through a symbolic link) keeps
    // its token. Throws AppError Io when the path cannot be resolved, Validation "video file is
    // unavailable" when it is not a regular file.
    std::string url_for(const std::filesystem::path& path);
    // False once the serving thread has ended.
    bool running() const noexcept;
    // Closes the listener; the serving thread ends soon after.
    void stop() noexcept;

private:
    MediaServer() = default;

    std::string base_url_;
    std::shared_ptr<TokenRegistry> registry_;
    std::shared_ptr<http::Server> server_;
};

}  // namespace quellora::media
