/*
 * Runs a real HTTPS server on a loopback port inside the test process, with certificates made by
 * the openssl command line tool. Each request is first recorded, then looked up by exact path in a
 * table that tests fill, and unknown paths get a 404. Certificates are prepared once per process
 * and shared between processes through a cache folder. The server loop has its own thread, so the
 * route table and the request log share a mutex, and the destructor ends waiting handlers before
 * it joins.
 */
#include "support/https_fixture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace quellora::test_support {

namespace fs = std::filesystem;

namespace {

// Certificates live beside the build so that the test processes of one run share them; a set
// older than an hour is made again, so every run starts from fresh keys.
fs::path certificate_cache() { return fs::path(QUELLORA_BINARY_DIR) / "test-tls"; }

// The age is that of the "ready" file, which is written last. A folder without it counts as stale,
// as does one whose marker is 60 minutes old; at 59 minutes it is still used.
bool fresh(const fs::path& folder) {
    std::error_code ec;
    const auto written = fs::last_write_time(folder / "ready", ec);
    if (ec) return false;
    return fs::file_time_type::clock::now() - written < std::chrono::hours(1);
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("test certificate step failed: " + command);
}

void make_certificates(const fs::path& folder) {
    const std::string d = folder.string();
    // The temporary stream closes at the end of the statement, so the file is complete before
    // openssl reads it.
    std::ofstream(folder / "server.ext") << "basicConstraints=critical,CA:FALSE\n"
                                             "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                             "extendedKeyUsage=serverAuth\n"
                                             "subjectAltName=IP:127.0.0.1\n";
    const std::string quiet = " >/dev/null 2>&1";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7"
        " -subj '/CN=Quellora Test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign -keyout '" + d + "/ca.key' -out '" + d + "/ca.pem'" + quiet);
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1'"
        " -keyout '" + d + "/server.key' -out '" + d + "/server.csr'" + quiet);
    run("openssl x509 -req -days 7 -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
        "/ca.key' -CAcreateserial -extfile '" + d + "/server.ext' -out '" + d + "/server.pem'" + quiet);
    // Must stay the last step, since fresh() takes this file as proof of a complete set.
    std::ofstream(folder / "ready") << "ok\n";
}

TestCertificates certificates_in(const fs::path& folder) {
    return {folder / "ca.pem", folder / "server.pem", folder / "server.key"};
}

TestCertificates prepare_certificates() {
    const fs::path cache = certificate_cache();
    if (fresh(cache)) return certificates_in(cache);
    // Made in a folder of this process and moved into place in one rename, so test processes
    // running side by side never see half a set.
    fs::create_directories(cache.parent_path());
    const fs::path mine = cache.parent_path() / ("test-tls." + std::to_string(::getpid()));
    fs::remove_all(mine);
    fs::create_directories(mine);
    make_certificates(mine);
    std::error_code ec;
    // Checked again because another process may have installed a new set while ours was being
    // made. A stale folder has to be moved aside first, as a rename cannot replace a directory
    // that has content.
    if (fs::exists(cache) && !fresh(cache)) {
        const fs::path old = cache.parent_path() / ("test-tls.old." + std::to_string(::getpid()));
        // An error here is not examined; if the stale folder stays, the rename below fails and the
        // final freshness check throws.
        fs::rename(cache, old, ec);
        fs::remove_all(old, ec);
    }
    fs::rename(mine, cache, ec);
    if (ec) {
        // Another process won the race; its set is as good as ours.
        fs::remove_all(mine, ec);
        if (!fresh(cache)) throw std::runtime_error("test certificates could not be put in place");
    }
    return certificates_in(cache);
}

}  // namespace

// The static is initialised once, even with several threads, and lives until the process ends. If
// preparation throws, the next call tries again.
const TestCertificates& test_certificates() {
    static const TestCertificates certificates = prepare_certificates();
    return certificates;
}

// Both checks that can throw come before the thread starts; a throw after that would destroy a
// joinable thread and terminate the process.
HttpsFixture::HttpsFixture()
    : server_(test_certificates().server_certificate.c_str(), test_certificates().server_key.c_str()) {
    if (!server_.is_valid()) throw std::runtime_error("the test HTTPS server could not load its certificate");
    // Runs before routing, so requests that match no route are recorded too. Returning Unhandled
    // lets the normal routing go on.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        record(req);
        // The request object is the server's own (not const); emptying its parsed ranges keeps
        // the server from rewriting the handler's answer to a range request.
        const_cast<httplib::Request&>(req).ranges.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        Handler handler;
        {
            // The handler is copied out and called after the lock is released, so it may itself
            // use route() or requests(), and a slow one does not block other requests.
            std::lock_guard lock(mutex_);
            auto found = routes_.find(req.path);
            if (found != routes_.end()) handler = found->second;
        }
        if (handler) {
            handler(req, res);
        } else {
            answer(res, 404, "no route");
        }
    });
    // The system picks a free port, which url() can use as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test HTTPS server could not bind");
    // The socket already listens: connections made before the loop starts wait in its backlog.
    thread_ = std::thread([this] {
        server_.listen_after_bind();
        // Also set when listening fails at once, so the destructor's wait cannot spin for ever.
        loop_ended_.store(true);
    });
}

HttpsFixture::~HttpsFixture() {
    // Set first so that handlers inside wait_while_running return within about 10 ms; otherwise a
    // stalled answer could hold up the join for its full limit.
    stopping_.store(true);
    // The server's stop does nothing until its loop has begun; a fixture dropped before its first
    // request would otherwise leave the loop waiting for a connection for ever.
    while (!server_.is_running() && !loop_ended_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void HttpsFixture::route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

std::string HttpsFixture::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpsFixture::record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, req.get_header_value("Range"), req.get_header_value("User-Agent"),
                         req.headers});
}

std::vector<HttpsFixture::RequestRecord> HttpsFixture::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpsFixture::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t HttpsFixture::request_count(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.path == path;
    return n;
}

// One entry per request to the path in order of arrival, with an empty string where no Range
// header was sent, so retries and resumes can be told apart.
std::vector<std::string> HttpsFixture::ranges(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_) {
        if (r.path == path) out.push_back(r.range);
    }
    return out;
}

void HttpsFixture::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Returns true when the fixture is being destroyed and false when the limit ran out first.
bool HttpsFixture::wait_while_running(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!stopping() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return stopping();
}

// Short and Long change the bytes before routing and are still well-formed answers: "abc" is
// served as "ab" or "abcabc". An empty body stays empty in both.
void HttpsFixture::serve(const std::string& path, std::string bytes, Body mode) {
    switch (mode) {
        case Body::Exact:
            break;
        case Body::Short:
            if (!bytes.empty()) bytes.pop_back();
            break;
        case Body::Long:
            bytes += bytes;
            break;
        case Body::Stall:
            route(path, [this, bytes = std::move(bytes)](const httplib::Request&, httplib::Response& res) {
                res.status = 200;
                // The provider runs after the handler has returned, so it holds its own copy of
                // the bytes. It sends the first half, 2 of 5 bytes for example, then holds the
                // connection open for up to 30 s before breaking it off.
                res.set_chunked_content_provider("application/octet-stream", [this, bytes](std::size_t, httplib::DataSink& sink) {
                    sink.write(bytes.data(), bytes.size() / 2);
                    wait_while_running(std::chrono::seconds(30));
                    return false;
                });
            });
            return;
    }
    route(path, [bytes = std::move(bytes)](const httplib::Request&, httplib::Response& res) { answer(res, 200, bytes); });
}

void HttpsFixture::answer(httplib::Response& res, int status, std::string body) {
    res.status = status;
    res.set_content(std::move(body), "application/octet-stream");
}

void HttpsFixture::redirect(httplib::Response& res, int status, const std::string& location) {
    res.status = status;
    res.set_header("Location", location);
}

void HttpsFixture::answer_cut(httplib::Response& res, int status, std::string body, std::size_t stop_after) {
    res.status = status;
    res.set_chunked_content_provider("application/octet-stream",
                                     [body = std::move(body), stop_after](std::size_t, httplib::DataSink& sink) {
                                         // A limit beyond the body sends all of it, yet the
                                         // closing chunk is still absent, so the client can tell
                                         // that the transfer did not finish.
                                         sink.write(body.data(), std::min(stop_after, body.size()));
                                         return false;  // cuts the connection before the last chunk
                                     });
}

}  // namespace quellora::test_support
