#pragma once
// A local HTTPS server for tests: a throwaway certificate authority and a 127.0.0.1 certificate
// made with the openssl program (once per test run, shared by the test processes), an in-process
// cpp-httplib server on a port the system picks, routes given as lambdas, and a log of every
// request as it arrived.
//
// Handlers see the Range header as sent and their answers go out exactly as written: the
// server's own range handling is switched off so that tests can script any answer to a range.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quellora::test_support {

struct TestCertificates {
    std::filesystem::path ca_certificate;  // the bundle a client must trust
    std::filesystem::path server_certificate;
    std::filesystem::path server_key;
};

// Made on first use in this run and reused afterwards. Throws std::runtime_error when the openssl
// program fails.
const TestCertificates& test_certificates();

class HttpsFixture {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    struct RequestRecord {
        std::string method;
        std::string path;
        std::string range;       // the Range header, empty when absent
        std::string user_agent;  // the User-Agent header, empty when absent
        httplib::Headers headers;
    };

    HttpsFixture();
    ~HttpsFixture();
    HttpsFixture(const HttpsFixture&) = delete;
    HttpsFixture& operator=(const HttpsFixture&) = delete;

    // Answers GET requests for `path` (exact) with `handler`; replaces an earlier route of that path.
    void route(const std::string& path, Handler handler);

    int port() const noexcept { return port_; }
    // "https://127.0.0.1:{port}{path}"
    std::string url(std::string_view path) const;
    std::filesystem::path ca_bundle() const { return test_certificates().ca_certificate; }

    std::vector<RequestRecord> requests() const;
    std::size_t request_count() const;
    std::size_t request_count(std::string_view path) const;
    // The Range headers of the requests for `path`, in arrival order.
    std::vector<std::string> ranges(std::string_view path) const;
    void clear_requests();

    // True once the fixture is being torn down; handlers that hold a connection open (stalls)
    // wait on it so that the server can stop.
    bool stopping() const noexcept { return stopping_.load(); }
    // Sleeps until the fixture stops or `limit` has passed; returns stopping().
    bool wait_while_running(std::chrono::milliseconds limit) const;

    // How `serve` answers with a file's bytes.
    enum class Body {
        Exact,  // the bytes, with their Content-Length
        Short,  // all but the last byte
        Long,   // the bytes followed by as many again
        Stall,  // streams the first half, then sends nothing until the fixture stops
    };
    // Answers GET requests for `path` with `bytes` as `mode` says.
    void serve(const std::string& path, std::string bytes, Body mode = Body::Exact);

    // Answers ------------------------------------------------------------------------------------
    // Status and body, with a Content-Length.
    static void answer(httplib::Response& res, int status, std::string body);
    // A redirect to `location`.
    static void redirect(httplib::Response& res, int status, const std::string& location);
    // Streams `body` with chunked encoding; after `stop_after` bytes the connection is cut without
    // ending the body (a server that breaks off).
    static void answer_cut(httplib::Response& res, int status, std::string body, std::size_t stop_after);

private:
    void record(const httplib::Request& req);

    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> loop_ended_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<RequestRecord> requests_;
};

}  // namespace quellora::test_support
