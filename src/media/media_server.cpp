#include "media/media_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "app/error.hpp"
#include "media/file_response.hpp"
#include "util/process.hpp"
#include "util/uuid.hpp"

namespace quellora::media {

namespace {

constexpr std::size_t kChunk = 256 * 1024;

// The registered file behind `token` opened for reading, or an empty fd when it must not be served:
// unknown token, a path that no longer resolves to itself (a component became a symbolic link or
// moved), or a file that is not the one registered (replaced since).
util::UniqueFd open_registered(TokenRegistry& registry, std::string_view token, RegisteredFile& file,
                               struct stat& info) {
    {
        std::lock_guard lock(registry.mutex);
        auto found = registry.files.find(token);
        if (found == registry.files.end()) return {};
        file = found->second;
    }
    std::error_code ec;
    if (std::filesystem::canonical(file.path, ec) != file.path || ec) return {};
    util::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != file.device ||
        info.st_ino != file.inode)
        return {};
    return fd;
}

void stream_file(TokenRegistry& registry, const httplib::Request& req, httplib::Response& res) {
    // Ranges are answered here; the library must not cut the body a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (req.method != "GET" && req.method != "HEAD") {
        res.status = 405;
        return;
    }
    std::string_view token = req.path;
    while (token.starts_with('/')) token.remove_prefix(1);
    RegisteredFile file;
    struct stat info {};
    util::UniqueFd opened = open_registered(registry, token, file, info);
    if (!opened) {
        res.status = 404;
        return;
    }
    const FileFacts facts = file_facts(info);
    const FileAnswer answer = answer_file(facts, FileRequest{req.method == "HEAD", [&req](std::string_view name) {
                                                                 return req.get_header_value(std::string(name).c_str());
                                                             }});
    res.status = answer.status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("ETag", facts.etag);
    res.set_header("Last-Modified", facts.last_modified);
    if (!answer.content_range.empty()) res.set_header("Content-Range", answer.content_range);
    if (answer.status != 200 && answer.status != 206) return;

    auto fd = std::make_shared<util::UniqueFd>(std::move(opened));
    auto buffer = std::make_shared<std::vector<char>>();
    const std::uint64_t start = answer.offset;
    res.set_content_provider(
        static_cast<std::size_t>(answer.length), std::string(media_content_type(file.path.filename().native())),
        [fd, buffer, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            buffer->resize(std::min(length, kChunk));
            ssize_t n;
            do {
                n = ::pread(fd->get(), buffer->data(), buffer->size(), static_cast<off_t>(start + offset));
            } while (n < 0 && errno == EINTR);
            // A file that shrank or failed to read ends the connection instead of sending filler.
            if (n <= 0) return false;
            return sink.write(buffer->data(), static_cast<std::size_t>(n));
        });
}

}  // namespace

std::shared_ptr<MediaServer> MediaServer::start() {
    std::shared_ptr<MediaServer> self(new MediaServer());
    self->registry_ = std::make_shared<TokenRegistry>();
    self->server_ = std::make_shared<httplib::Server>();
    httplib::Server& server = *self->server_;
    server.set_pre_routing_handler([registry = self->registry_](const httplib::Request& req, httplib::Response& res) {
        stream_file(*registry, req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // A video element asks for many ranges over one connection.
    server.set_keep_alive_max_count(1000);
    errno = 0;
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        if (errno != 0) throw AppError::io(std::error_code(errno, std::generic_category()));
        throw AppError::io("could not listen on 127.0.0.1");
    }
    self->base_url_ = "http://127.0.0.1:" + std::to_string(port);
    self->running_->store(true);
    std::thread([server = self->server_, running = self->running_] {
        server->listen_after_bind();
        running->store(false);
    }).detach();
    // stop() only takes effect once the loop has begun; wait for it so a prompt drop still stops it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!server.is_running() && self->running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return self;
}

MediaServer& MediaServer::ensure_running(std::shared_ptr<MediaServer>& slot) {
    if (!slot || !slot->running()) slot = start();
    return *slot;
}

MediaServer::~MediaServer() { stop(); }

void MediaServer::stop() noexcept {
    if (server_) server_->stop();
}

std::string MediaServer::url_for(const std::filesystem::path& path) {
    std::filesystem::path canonical;
    try {
        canonical = std::filesystem::canonical(path);
    } catch (const std::filesystem::filesystem_error& e) {
        throw AppError::io(e.code());
    }
    struct stat info {};
    if (::stat(canonical.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw AppError::validation("video file is unavailable");
    std::lock_guard lock(registry_->mutex);
    std::string token;
    for (auto& [existing, file] : registry_->files) {
        if (file.path == canonical) {
            token = existing;
            break;
        }
    }
    if (token.empty()) token = uuid::v4();
    // Registering again takes the file as it is now, so a replaced file is served anew.
    registry_->files[token] = RegisteredFile{canonical, info.st_dev, info.st_ino};
    return base_url_ + "/" + token;
}

}  // namespace quellora::media
