#include "media/media_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "media/file_response.hpp"
#include "media/loopback_http.hpp"
#include "util/process.hpp"
#include "util/uuid.hpp"

namespace quellora::media {

namespace {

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

// Judges in this order: method (405), token (404), the file still being the registered one (404),
// then the file answer with its conditional headers and range.
http::Response stream_file(TokenRegistry& registry, const http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return http::status_only(405, {{"Allow", "GET, HEAD"}});
    std::string_view token = req.path();
    while (token.starts_with('/')) token.remove_prefix(1);
    RegisteredFile file;
    struct stat info {};
    util::UniqueFd opened = open_registered(registry, token, file, info);
    if (!opened) return http::status_only(404);
    const bool head = req.method == "HEAD";
    const FileFacts facts = file_facts(info);
    const FileAnswer answer = answer_file(facts, FileRequest{head, [&req](std::string_view name) { return req.header(name); }});
    http::Response res = http::status_only(answer.status, {{"Cache-Control", "no-store"},
                   {"Accept-Ranges", "bytes"},
                   {"ETag", facts.etag},
                   {"Last-Modified", facts.last_modified}});
    if (!answer.content_range.empty()) res.headers.emplace_back("Content-Range", answer.content_range);
    if (answer.status == 304) {
        res.content_length.reset();
    } else if (answer.status == 200 || answer.status == 206) {
        res.headers.emplace_back("Content-Type", std::string(media_content_type(file.path.filename().native())));
        res.content_length = answer.length;
        if (!head) {
            res.body = std::move(opened);
            res.body_offset = answer.offset;
        }
    }
    return res;
}

}  // namespace

std::shared_ptr<MediaServer> MediaServer::start() {
    // A client that goes away mid-body must not end the process.
    util::ignore_sigpipe();
    std::shared_ptr<MediaServer> self(new MediaServer());
    self->registry_ = std::make_shared<TokenRegistry>();
    self->server_ = http::Server::bind(
        [registry = self->registry_](const http::Request& req) { return stream_file(*registry, req); });
    self->base_url_ = "http://127.0.0.1:" + std::to_string(self->server_->port());
    self->server_->serve();
    return self;
}

bool MediaServer::running() const noexcept { return server_->running(); }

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
