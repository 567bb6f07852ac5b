#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the media server. Every request that parses reaches
// the one handler untouched (method, target and all headers, Range included), so the handler
// alone decides each answer. Each connection has a thread of its own, so idle keep-alive
// connections never hold up another client; when every slot is taken, the connection that has
// waited longest without a whole request gives way to the new one, so slow clients cannot lock
// others out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/process.hpp"

namespace quellora::media::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string target;
    int minor_version = 1;  // HTTP/1.x
    Headers headers;

    // The first value of the header `name` (any case), "" when absent.
    std::string header(std::string_view name) const;
    // The target's path without the query, "/" when empty; an absolute-form target
    // ("http://host/path") loses its scheme and authority.
    std::string_view path() const;
    // Whether the connection may carry another request after this one.
    bool keep_alive() const;
    // Whether a body follows the head. Bodies are never read, so such a connection is closed after
    // its answer.
    bool has_body() const;
};

// Parses a request head: the request line and the header lines, each ended by CRLF, without the
// blank line. Nothing for a malformed head.
std::optional<Request> parse_head(std::string_view head);

struct Response {
    int status = 200;
    Headers headers;
    // Sent as Content-Length; nothing for answers that carry none (304).
    std::optional<std::uint64_t> content_length = 0;
    // The body: `content_length` bytes of this file from `body_offset`. None for HEAD and for
    // answers without a body.
    util::UniqueFd body;
    std::uint64_t body_offset = 0;
};

// An answer of `status` alone: no body, Content-Length 0.
inline Response status_only(int status, Headers headers = {}) {
    Response response;
    response.status = status;
    response.headers = std::move(headers);
    return response;
}

using Handler = std::function<Response(const Request&)>;

struct Limits {
    // For a request to begin, counted from the connection or the last answer; blank lines
    // before a request do not restart it.
    std::chrono::milliseconds keep_alive_idle{5000};
    // For a whole request head, counted from its first byte.
    std::chrono::milliseconds head_timeout{30000};
    std::chrono::milliseconds write_timeout{30000};  // per write
    std::size_t max_head = 16 * 1024;
    std::size_t max_connections = 256;
};

class Server {
public:
    // Binds 127.0.0.1 on a port the system picks and listens; throws AppError Io on failure.
    // Nothing is served before `serve`.
    static std::shared_ptr<Server> bind(Handler handler, Limits limits = {});

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    int port() const noexcept { return port_; }
    // Starts accepting on a thread of its own.
    void serve();
    // Stops accepting and closes the listener; open connections finish on their own.
    void stop() noexcept;
    // True from `serve` until the accepting thread has ended.
    bool running() const noexcept;

    struct Core;

private:
    Server() = default;

    int port_ = 0;
    std::shared_ptr<Core> core_;
};

}  // namespace quellora::media::http
