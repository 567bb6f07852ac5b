#include "media/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "media/file_response.hpp"
#include "util/utf8.hpp"

namespace quellora::media::http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_token_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

// Whether a comma-separated header value lists `option` (Connection: keep-alive, close …).
bool lists(std::string_view value, std::string_view option) {
    while (!value.empty()) {
        auto comma = value.find(',');
        if (utf8::ascii_equal_ignoring_case(trim(value.substr(0, comma)), option)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 412: return "Precondition Failed";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        default: return "Unknown";
    }
}

// Writes the head and then the body straight from the file. False when the connection cannot go
// on: a failed or timed-out write, or a file that shrank (filler would be worse than a cut).
bool send_response(int socket, const Response& response, bool close) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason(response.status)) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "Date: " + http_date(static_cast<std::int64_t>(std::time(nullptr))) + "\r\n";
    if (response.content_length) head += "Content-Length: " + std::to_string(*response.content_length) + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    try {
        util::write_all(socket, head);
    } catch (const std::system_error&) {
        return false;
    }
    if (!response.body || !response.content_length) return true;
    auto offset = static_cast<off_t>(response.body_offset);
    std::uint64_t remaining = *response.content_length;
    while (remaining > 0) {
        const ssize_t n = ::sendfile(socket, response.body.get(), &offset, std::min<std::uint64_t>(remaining, 1u << 30));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        remaining -= static_cast<std::uint64_t>(n);
    }
    return true;
}

using Clock = std::chrono::steady_clock;

// One open connection as the accepting thread sees it. `waiting` connections (idle, or part-way
// through a head) may be closed to make room; one inside the handler or sending is left alone.
struct Slot {
    int socket = -1;
    bool waiting = true;
    bool evicted = false;
    Clock::time_point since;  // when the current wait began
};

}  // namespace

struct Server::Core {
    util::UniqueFd listener;
    util::UniqueFd wake;  // an eventfd; readable once `stop` was called
    Handler handler;
    Limits limits;
    std::atomic<bool> running{false};
    // Guards `slots` and each slot's fields; a slot's socket stays open while its entry exists,
    // so `shutdown` on it under the lock never reaches a reused descriptor.
    std::mutex mutex;
    std::list<Slot> slots;

    // Room for one more connection: true when a slot is free or one was freed by closing the
    // longest-waiting idle or incomplete connection.
    bool make_room() {
        std::lock_guard lock(mutex);
        std::size_t live = 0;
        Slot* oldest = nullptr;
        for (Slot& slot : slots) {
            if (slot.evicted) continue;
            ++live;
            if (slot.waiting && (oldest == nullptr || slot.since < oldest->since)) oldest = &slot;
        }
        if (live < limits.max_connections) return true;
        if (oldest == nullptr) return false;
        oldest->evicted = true;
        // Wakes its thread's poll at once; the thread closes the descriptor itself.
        ::shutdown(oldest->socket, SHUT_RDWR);
        return true;
    }

    // Marks the slot busy (in the handler) or waiting from now; false once it was evicted.
    bool mark(std::list<Slot>::iterator slot, bool waiting) {
        std::lock_guard lock(mutex);
        slot->waiting = waiting;
        slot->since = Clock::now();
        return !slot->evicted;
    }
};

namespace {

// Reads requests until the peer closes, a request asks to close, no request begins within the
// keep-alive limit, or a begun head is not whole within the head limit.
void serve_connection(Server::Core& core, std::list<Slot>::iterator slot) {
    const int socket = slot->socket;
    const Limits& limits = core.limits;
    std::string buffer;
    for (;;) {
        const Clock::time_point idle_deadline = Clock::now() + limits.keep_alive_idle;
        std::optional<Clock::time_point> head_deadline;
        std::size_t end;
        for (;;) {
            // Empty lines before a request line are allowed and skipped, but they neither begin
            // a head nor restart the wait for one.
            buffer.erase(0, std::min(buffer.find_first_not_of("\r\n"), buffer.size()));
            if (!buffer.empty() && !head_deadline) head_deadline = Clock::now() + limits.head_timeout;
            end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) break;
            if (buffer.size() > limits.max_head) {
                send_response(socket, status_only(431), true);
                return;
            }
            const auto left = head_deadline.value_or(idle_deadline) - Clock::now();
            if (left <= Clock::duration::zero()) return;
            pollfd ready{socket, POLLIN, 0};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
            const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
            if (polled < 0 && errno == EINTR) continue;
            if (polled < 0) return;
            if (polled == 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        if (!core.mark(slot, false)) return;
        auto request = parse_head(std::string_view(buffer).substr(0, end + 2));
        buffer.erase(0, end + 4);
        if (!request) {
            send_response(socket, status_only(400), true);
            return;
        }
        const bool keep = request->keep_alive() && !request->has_body();
        if (!send_response(socket, core.handler(*request), !keep) || !keep) return;
        if (!core.mark(slot, true)) return;
    }
}

// After the last answer: stop sending, then read what the client still sends (an unread body)
// for a moment, so that closing does not reset the connection before the answer is read.
void close_gently(int socket) {
    ::shutdown(socket, SHUT_WR);
    char sink[4096];
    for (int reads = 0; reads < 64; ++reads) {
        pollfd ready{socket, POLLIN, 0};
        if (::poll(&ready, 1, 500) <= 0 || ::recv(socket, sink, sizeof sink, 0) <= 0) return;
    }
}

void set_timeout(int socket, int option, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

std::string Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (utf8::ascii_equal_ignoring_case(key, name)) return value;
    return {};
}

std::string_view Request::path() const {
    std::string_view p = target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (p.size() >= scheme.size() && utf8::ascii_equal_ignoring_case(p.substr(0, scheme.size()), scheme)) {
            p.remove_prefix(scheme.size());
            const auto slash = p.find('/');
            p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
            break;
        }
    }
    p = p.substr(0, p.find('?'));
    return p.empty() ? std::string_view("/") : p;
}

bool Request::keep_alive() const {
    const std::string connection = header("Connection");
    if (lists(connection, "close")) return false;
    return minor_version >= 1 || lists(connection, "keep-alive");
}

bool Request::has_body() const {
    if (!header("Transfer-Encoding").empty()) return true;
    const std::string length = header("Content-Length");
    return !length.empty() && length != "0";
}

std::optional<Request> parse_head(std::string_view head) {
    auto line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);

    // method SP target SP HTTP/1.x
    const auto first = line.find(' '), last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) return std::nullopt;
    Request request;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, last - first - 1);
    const std::string_view version = line.substr(last + 1);
    if (!is_token(request.method) || request.target.empty() ||
        request.target.find_first_of(" \t") != std::string::npos || version.size() != 8 ||
        !version.starts_with("HTTP/1.") || version[7] < '0' || version[7] > '9')
        return std::nullopt;
    request.minor_version = version[7] - '0';

    while (!head.empty()) {
        line_end = head.find("\r\n");
        if (line_end == std::string_view::npos) return std::nullopt;
        const std::string_view field = head.substr(0, line_end);
        head.remove_prefix(line_end + 2);
        const auto colon = field.find(':');
        // A line folded onto the one before, or a name with spaces, is not accepted.
        if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return std::nullopt;
        request.headers.emplace_back(field.substr(0, colon), trim(field.substr(colon + 1)));
    }
    return request;
}

std::shared_ptr<Server> Server::bind(Handler handler, Limits limits) {
    std::shared_ptr<Server> self(new Server());
    self->core_ = std::make_shared<Core>();
    Core& core = *self->core_;
    core.handler = std::move(handler);
    core.limits = limits;
    auto fail = [] { throw AppError::io(std::error_code(errno, std::generic_category())); };
    core.listener = util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!core.listener) fail();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(core.listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(core.listener.get(), SOMAXCONN) != 0 ||
        ::getsockname(core.listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        fail();
    core.wake = util::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!core.wake) fail();
    self->port_ = ntohs(address.sin_port);
    return self;
}

Server::~Server() { stop(); }

bool Server::running() const noexcept { return core_->running.load(); }

void Server::serve() {
    core_->running.store(true);
    std::thread([core = core_] {
        for (;;) {
            pollfd ready[2] = {{core->listener.get(), POLLIN, 0}, {core->wake.get(), POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (ready[1].revents != 0) break;
            util::UniqueFd connection(::accept4(core->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory: let open connections end before trying again.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                break;
            }
            if (!core->make_room()) continue;  // every slot busy answering: closed at once
            const int one = 1;
            ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            set_timeout(connection.get(), SO_SNDTIMEO, core->limits.write_timeout);
            std::list<Slot>::iterator slot;
            {
                std::lock_guard lock(core->mutex);
                slot = core->slots.insert(core->slots.end(), Slot{connection.get(), true, false, Clock::now()});
            }
            auto release = [core, slot] {
                std::lock_guard lock(core->mutex);
                core->slots.erase(slot);
            };
            try {
                std::thread([core, slot, release, socket = std::make_shared<util::UniqueFd>(std::move(connection))] {
                    serve_connection(*core, slot);
                    // Closing gently may read for a while: the slot may be taken meanwhile.
                    if (core->mark(slot, true)) close_gently(socket->get());
                    release();
                }).detach();
            } catch (const std::system_error&) {
                release();
            }
        }
        // New connections are refused from here on.
        core->listener.reset();
        core->running.store(false);
    }).detach();
}

void Server::stop() noexcept {
    if (!core_ || !core_->wake) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(core_->wake.get(), &one, sizeof one);
}

}  // namespace quellora::media::http
