// The loopback media server over real HTTP: what each request is answered, which files a token
// reaches, and that nothing is served once the server is stopped.
#include <arpa/inet.h>
#include <httplib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "core/error.hpp"
#include "media/file_response.hpp"
#include "media/loopback_http.hpp"
#include "media/media_server.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace quellora::media {
namespace {

using test_support::TempDir;
using test_support::write_file;

const std::string kBytes = std::string(1000, 'x') + std::string(24, 'y');  // 1024 bytes

struct Served {
    TempDir dir;
    std::shared_ptr<MediaServer> server = MediaServer::start();
    std::filesystem::path file = dir / "clip.webm";
    std::string url;
    std::string token;

    Served() {
        write_file(file, kBytes);
        url = server->url_for(file);
        token = url.substr(server->base_url().size() + 1);
    }

    httplib::Result request(const std::string& method, const std::string& path, httplib::Headers headers = {}) {
        httplib::Client client(server->base_url());
        client.set_url_encode(false);
        client.set_keep_alive(false);
        if (method == "GET") return client.Get(path.c_str(), headers);
        if (method == "HEAD") return client.Head(path.c_str(), headers);
        if (method == "POST") return client.Post(path.c_str(), headers, "", "text/plain");
        if (method == "PUT") return client.Put(path.c_str(), headers, "", "text/plain");
        return client.Delete(path.c_str(), headers);
    }

    int port() const { return std::stoi(server->base_url().substr(server->base_url().rfind(':') + 1)); }
};

// A plain TCP connection to the server, with reads that give up after `limit`.
util::UniqueFd connect_to(int port, std::chrono::seconds limit = std::chrono::seconds(10)) {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    return fd;
}

// Everything the server sends until it closes the connection (or the read limit passes).
std::string read_to_end(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

// One answer read off a raw response text.
struct RawAnswer {
    int status = 0;
    std::string headers;  // the head's header lines, as sent
    std::string body;
};

// Splits a response text into its answers; each body is as long as its Content-Length says.
std::vector<RawAnswer> split_answers(std::string text) {
    std::vector<RawAnswer> answers;
    while (!text.empty()) {
        const auto end = text.find("\r\n\r\n");
        if (end == std::string::npos || !text.starts_with("HTTP/1.1 ")) break;
        RawAnswer answer;
        answer.status = std::stoi(text.substr(9, 3));
        answer.headers = text.substr(0, end + 2);
        std::size_t length = 0;
        if (auto at = answer.headers.find("\r\nContent-Length: "); at != std::string::npos)
            length = std::stoul(answer.headers.substr(at + 18));
        answer.body = text.substr(end + 4, length);
        text.erase(0, std::min(text.size(), end + 4 + length));
        answers.push_back(std::move(answer));
    }
    return answers;
}

TEST(MediaServer, AnswersEachRequestAsHttpSays) {
    Served s;
    auto etag = s.request("HEAD", "/" + s.token)->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    struct Case {
        const char* name;
        std::string method, path;
        httplib::Headers headers;
        int status;
        std::size_t body;
        bool no_store;
    };
    const std::string t = s.token;
    const Case cases[] = {
        {"get", "GET", "/" + t, {}, 200, 1024, true},
        {"head", "HEAD", "/" + t, {}, 200, 0, true},
        {"one range", "GET", "/" + t, {{"Range", "bytes=1000-1009"}}, 206, 10, true},
        {"open range", "GET", "/" + t, {{"Range", "bytes=1000-"}}, 206, 24, true},
        {"suffix range", "GET", "/" + t, {{"Range", "bytes=-4"}}, 206, 4, true},
        {"range past the end", "GET", "/" + t, {{"Range", "bytes=5000-6000"}}, 416, 0, true},
        {"extra leading slashes", "GET", "//" + t, {}, 200, 1024, true},
        {"query behind the token", "GET", "/" + t + "?q=1", {}, 200, 1024, true},
        {"slash behind the token", "GET", "/" + t + "/", {}, 404, 0, false},
        {"post", "POST", "/" + t, {}, 405, 0, false},
        {"put", "PUT", "/" + t, {}, 405, 0, false},
        {"delete", "DELETE", "/" + t, {}, 405, 0, false},
        {"delete on an unknown token", "DELETE", "/nothing", {}, 405, 0, false},
        {"empty token", "GET", "/", {}, 404, 0, false},
        {"unknown token", "GET", "/0f0e0d0c-0000-4000-8000-000000000000", {}, 404, 0, false},
        {"unknown token, head", "HEAD", "/nothing", {}, 404, 0, false},
        {"if-none-match", "GET", "/" + t, {{"If-None-Match", etag}}, 304, 0, true},
        {"if-none-match other", "GET", "/" + t, {{"If-None-Match", "\"other\""}}, 200, 1024, true},
        {"if-match mismatch", "GET", "/" + t, {{"If-Match", "\"other\""}}, 412, 0, true},
        {"if-match", "GET", "/" + t, {{"If-Match", etag}}, 200, 1024, true},
        {"if-range stale", "GET", "/" + t, {{"Range", "bytes=0-9"}, {"If-Range", "\"other\""}}, 200, 1024, true},
        {"if-range current", "GET", "/" + t, {{"Range", "bytes=0-9"}, {"If-Range", etag}}, 206, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = s.request(c.method, c.path, c.headers);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body.size(), c.body);
        EXPECT_EQ(res->get_header_value("Cache-Control"), c.no_store ? "no-store" : "");
    }
    auto ranged = s.request("GET", "/" + t, {{"Range", "bytes=998-1001"}});
    EXPECT_EQ(ranged->body, "xxyy");
    EXPECT_EQ(ranged->get_header_value("Content-Range"), "bytes 998-1001/1024");
    EXPECT_EQ(ranged->get_header_value("Content-Type"), "video/webm");
    EXPECT_EQ(s.request("HEAD", "/" + t)->get_header_value("Content-Length"), "1024");
}

// Raw requests: every one reaches the handler, which judges method, token and range in that order.
TEST(MediaServer, JudgesEveryRawRequestItself) {
    Served s;
    const std::string t = s.token;
    struct Case {
        const char* name;
        std::string request;
        std::vector<int> statuses;  // of the answers, in order
        std::string body;           // of the last answer
        bool no_store;              // on the last answer
    };
    const std::string close = "Connection: close\r\n\r\n";
    const Case cases[] = {
        {"range to the largest offset: the whole file", "GET /" + t + " HTTP/1.1\r\nRange: bytes=0-18446744073709551615\r\n" + close,
         {206}, kBytes, true},
        {"range past 64 bits: ignored", "GET /" + t + " HTTP/1.1\r\nRange: bytes=0-18446744073709551616\r\n" + close,
         {200}, kBytes, true},
        {"unknown range unit: ignored", "GET /" + t + " HTTP/1.1\r\nRange: items=0-1\r\n" + close, {200}, kBytes, true},
        {"reversed range: ignored", "GET /" + t + " HTTP/1.1\r\nRange: bytes=9-3\r\n" + close, {200}, kBytes, true},
        {"unknown unit on an unknown token", "GET /nothing HTTP/1.1\r\nRange: items=0-1\r\n" + close, {404}, "", false},
        {"huge range on an unknown token", "GET /nothing HTTP/1.1\r\nRange: bytes=0-18446744073709551616\r\n" + close,
         {404}, "", false},
        {"range on a post", "POST /" + t + " HTTP/1.1\r\nRange: items=0-1\r\n" + close, {405}, "", false},
        {"method the library never knew", "PROPFIND /" + t + " HTTP/1.1\r\n" + close, {405}, "", false},
        {"absolute-form target", "GET http://127.0.0.1/" + t + "?x HTTP/1.1\r\nRange: bytes=1022-\r\n" + close, {206},
         "yy", true},
        {"HTTP/1.0 closes after the answer", "GET /" + t + " HTTP/1.0\r\n\r\n", {200}, kBytes, true},
        {"a body is not read: the answer, then the end", "POST /" + t + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         {405}, "", false},
        {"two requests in one write", "GET /nothing HTTP/1.1\r\n\r\nGET /" + t + " HTTP/1.1\r\nRange: bytes=-3\r\n" + close,
         {404, 206}, "yyy", true},
        {"no version", "GET /" + t + "\r\n\r\n", {400}, "", false},
        {"folded header line", "GET /" + t + " HTTP/1.1\r\nRange: bytes=0-1\r\n X-Folded: 1\r\n" + close, {400}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util::UniqueFd fd = connect_to(s.port());
        util::write_all(fd.get(), c.request);
        const auto answers = split_answers(read_to_end(fd.get()));
        std::vector<int> statuses;
        for (const auto& a : answers) statuses.push_back(a.status);
        ASSERT_EQ(statuses, c.statuses);
        EXPECT_EQ(answers.back().body, c.body);
        EXPECT_EQ(answers.back().headers.find("Cache-Control: no-store\r\n") != std::string::npos, c.no_store);
    }
}

// Connections held open without a request (or idle after one) never delay another client.
TEST(MediaServer, AnswersWhileManyConnectionsIdle) {
    Served s;
    std::vector<util::UniqueFd> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(connect_to(s.port()));
        if (i % 2 == 0) continue;
        util::write_all(idle.back().get(), "HEAD /" + s.token + " HTTP/1.1\r\n\r\n");
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && ::recv(idle.back().get(), &c, 1, 0) == 1) head += c;
        ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    }
    const auto start = std::chrono::steady_clock::now();
    util::UniqueFd fd = connect_to(s.port());
    util::write_all(fd.get(), "GET /" + s.token + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    const auto answers = split_answers(read_to_end(fd.get()));
    // Well inside the idle connections' keep-alive time (5 s), which a stalled server waits out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, kBytes);
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The HTTP server alone with short limits: every request is answered 200 at once, except "/hold",
// which waits in the handler until `release` is fulfilled.
struct Bare {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    std::shared_ptr<http::Server> server;

    explicit Bare(http::Limits limits) {
        server = http::Server::bind(
            [this](const http::Request& req) {
                if (req.path() == "/hold") {
                    holding.set_value();
                    released.wait();
                }
                return http::status_only(200);
            },
            limits);
        server->serve();
    }
    ~Bare() {
        if (released.wait_for(0s) != std::future_status::ready) release.set_value();
        server->stop();
    }
};

// Whether the server has closed `fd`: readable with nothing left to read.
bool closed_by_server(int fd, std::chrono::milliseconds wait = 0ms) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Sends `drip` one byte at a time every `every` until the server closes the connection; the time
// that took, or nothing when it was still open after `give_up`.
std::optional<Clock::duration> time_to_close(int fd, std::string_view drip, std::chrono::milliseconds every,
                                             std::chrono::milliseconds give_up) {
    const auto start = Clock::now();
    for (std::size_t i = 0; Clock::now() - start < give_up; ++i) {
        if (::send(fd, &drip[i % drip.size()], 1, MSG_NOSIGNAL) != 1) return Clock::now() - start;
        if (closed_by_server(fd, every)) return Clock::now() - start;
    }
    return std::nullopt;
}

// A client that sends its head slowly, or only blank lines, is closed on a deadline that its
// bytes do not push back; a slow head that ends in time is still answered.
TEST(LoopbackHttp, SlowHeadsAndBlankLinesMeetOneDeadline) {
    http::Limits limits;
    limits.keep_alive_idle = 500ms;
    limits.head_timeout = 1000ms;
    Bare bare(limits);
    struct Case {
        const char* name;
        std::string drip;
        std::chrono::milliseconds due;  // when the server should close
    };
    const Case cases[] = {
        {"a head a byte at a time", "GET /x HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a'), limits.head_timeout},
        {"blank lines", "\r\n", limits.keep_alive_idle},
        {"bare line feeds", "\n", limits.keep_alive_idle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        util::UniqueFd fd = connect_to(bare.server->port());
        const auto took = time_to_close(fd.get(), c.drip, 50ms, 4s);
        ASSERT_TRUE(took) << "still open after 4 s";
        EXPECT_GE(*took, c.due - 60ms);
        // The same ratio as 30 s of head limit against 45 s.
        EXPECT_LE(*took, c.due * 3 / 2);
    }
    // A head that trickles in but ends within its limit is answered.
    util::UniqueFd fd = connect_to(bare.server->port());
    const std::string head = "\r\nGET /x HTTP/1.1\r\nConnection: close\r\n\r\n";
    for (std::size_t i = 0; i < head.size(); i += 8) {
        util::write_all(fd.get(), head.substr(i, 8));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(read_to_end(fd.get()).starts_with("HTTP/1.1 200 "));
}

// With every slot taken, a new connection is served and the connection that has waited longest
// without a whole request is closed instead; one being answered is never chosen.
TEST(LoopbackHttp, FullServerClosesTheLongestWaitingConnectionForANewOne) {
    http::Limits limits;
    limits.max_connections = 3;
    Bare bare(limits);
    const int port = bare.server->port();
    util::UniqueFd busy = connect_to(port);
    util::write_all(busy.get(), "GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(bare.holding.get_future().wait_for(5s), std::future_status::ready);
    util::UniqueFd partial = connect_to(port);
    util::write_all(partial.get(), "GET /x HT");
    std::this_thread::sleep_for(50ms);
    util::UniqueFd idle = connect_to(port);
    std::this_thread::sleep_for(50ms);

    util::UniqueFd fresh = connect_to(port);
    util::write_all(fresh.get(), "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(read_to_end(fresh.get()).starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(closed_by_server(partial.get(), 2s)) << "the oldest waiting connection gives way";
    EXPECT_FALSE(closed_by_server(idle.get(), 100ms));
    bare.release.set_value();
    EXPECT_TRUE(read_to_end(busy.get()).starts_with("HTTP/1.1 200 ")) << "the busy one is answered";

    // Slots held only by busy connections: the newcomer is the one turned away.
    http::Limits one;
    one.max_connections = 1;
    Bare full(one);
    util::UniqueFd holder = connect_to(full.server->port());
    util::write_all(holder.get(), "GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(full.holding.get_future().wait_for(5s), std::future_status::ready);
    util::UniqueFd late = connect_to(full.server->port());
    const std::string request = "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(late.get(), request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_to_end(late.get()), "");
    full.release.set_value();
    EXPECT_TRUE(read_to_end(holder.get()).starts_with("HTTP/1.1 200 "));
}

// One local process holding more trickling connections than the server has slots cannot lock the
// video player out: a fresh GET is answered whole within 3 s.
TEST(MediaServer, AnswersAFreshRequestWhileThreeHundredSlowClientsHoldOn) {
    Served s;
    std::vector<util::UniqueFd> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(connect_to(s.port()));
        const std::string start_of_head = "GET /" + s.token.substr(0, 4);
        // The oldest may already have been closed to make room: a failed send is expected.
        [[maybe_unused]] auto sent = ::send(slow.back().get(), start_of_head.data(), start_of_head.size(), MSG_NOSIGNAL);
    }
    const auto start = Clock::now();
    util::UniqueFd fd = connect_to(s.port(), 3s);
    util::write_all(fd.get(), "GET /" + s.token + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    const auto answers = split_answers(read_to_end(fd.get()));
    EXPECT_LT(Clock::now() - start, 3s);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, kBytes);
}

TEST(MediaServer, RegistersEachFileOnceUnderAnUnguessableToken) {
    Served s;
    EXPECT_TRUE(s.url.starts_with("http://127.0.0.1:"));
    EXPECT_EQ(s.token.size(), 36u);
    EXPECT_EQ(s.token[14], '4');  // a version 4 UUID
    EXPECT_EQ(s.server->url_for(s.file), s.url);
    std::filesystem::create_symlink(s.file, s.dir / "alias.webm");
    EXPECT_EQ(s.server->url_for(s.dir / "alias.webm"), s.url);
    write_file(s.dir / "other.webm", "other");
    EXPECT_NE(s.server->url_for(s.dir / "other.webm"), s.url);
}

TEST(MediaServer, RefusesToRegisterWhatIsNotAFile) {
    Served s;
    try {
        s.server->url_for(s.dir.path());
        ADD_FAILURE() << "a directory was registered";
    } catch (const AppError& e) {
        EXPECT_EQ(e.display(), "video file is unavailable");
    }
    try {
        s.server->url_for(s.dir / "missing.webm");
        ADD_FAILURE() << "a missing file was registered";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Io);
    }
}

TEST(MediaServer, ServesOnlyTheFileThatWasRegistered) {
    {
        Served s;
        std::filesystem::remove(s.file);
        EXPECT_EQ(s.request("GET", "/" + s.token)->status, 404);
        EXPECT_THROW(s.server->url_for(s.file), AppError);
    }
    {
        // Replaced by another file at the same path: not the file registered.
        Served s;
        write_file(s.dir / "impostor.webm", "impostor");
        std::filesystem::rename(s.dir / "impostor.webm", s.file);
        EXPECT_EQ(s.request("GET", "/" + s.token)->status, 404);
        // Registering again takes the new file.
        EXPECT_EQ(s.server->url_for(s.file), s.url);
        EXPECT_EQ(s.request("GET", "/" + s.token)->body, "impostor");
    }
    {
        // A folder on the way swapped for a symbolic link to a look-alike.
        Served s;
        auto real = s.dir / "real";
        write_file(real / "clip.webm", kBytes);
        auto url = s.server->url_for(real / "clip.webm");
        auto token = url.substr(s.server->base_url().size() + 1);
        std::filesystem::rename(real, s.dir / "moved");
        std::filesystem::create_symlink(s.dir / "moved", real);
        EXPECT_EQ(s.request("GET", "/" + token)->status, 404);
    }
}

TEST(MediaServer, StoppedServerRefusesAndIsRestartedOnDemand) {
    Served s;
    std::shared_ptr<MediaServer> slot = s.server;
    s.server->stop();
    for (int i = 0; i < 200 && s.server->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(s.server->running());
    httplib::Client client(s.server->base_url());
    EXPECT_FALSE(client.Get(("/" + s.token).c_str()));
    MediaServer& fresh = MediaServer::ensure_running(slot);
    EXPECT_TRUE(fresh.running());
    EXPECT_NE(slot, s.server);
    EXPECT_EQ(&MediaServer::ensure_running(slot), &fresh);  // a live server is kept
    httplib::Client again(fresh.base_url());
    EXPECT_EQ(again.Get(fresh.url_for(s.file).substr(fresh.base_url().size()).c_str())->status, 200);
}

TEST(FileResponse, HttpDatesRoundTripAndRejectOtherForms) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_FALSE(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"));
    EXPECT_FALSE(parse_http_date(""));
    FileFacts facts{100, 784111777, "\"e\"", http_date(784111777)};
    auto ask = [&](std::string_view name, std::string value) {
        return answer_file(facts, {false, [&](std::string_view h) { return h == name ? value : std::string(); }}).status;
    };
    EXPECT_EQ(ask("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"), 304);
    EXPECT_EQ(ask("If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"), 200);
    EXPECT_EQ(ask("If-Unmodified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"), 412);
    EXPECT_EQ(ask("If-None-Match", "W/\"e\""), 304);  // weak comparison for If-None-Match
    EXPECT_EQ(ask("If-Match", "W/\"e\""), 412);       // strong comparison for If-Match
    EXPECT_EQ(ask("If-Match", "*"), 200);
    EXPECT_EQ(ask("Range", "bytes=0-1,5-6"), 200);  // several ranges: the whole file
}

}  // namespace
}  // namespace quellora::media
