/*
 * Drives the HTTPS client against a local server that each network test starts for itself. A test
 * registers routes, builds a client that trusts the server's own certificate authority, fetches an
 * address and then compares both sides: what the client returned and which requests the server
 * counted. Routes have to be registered before the fetch that needs them, and the request log has
 * to be cleared between two fetches that are counted separately.
 */
#include "delivery/https_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/error.hpp"
#include "support/https_fixture.hpp"

namespace quellora {
namespace {

using downloads::ClientOptions;
using downloads::HttpsClient;
using downloads::Request;
using test_support::HttpsFixture;

ClientOptions trusting(const HttpsFixture& server) {
    ClientOptions options;
    options.ca_bundle = server.ca_bundle();
    return options;
}

// Fetches `path`; the status, the address that answered and the body.
struct Fetched {
    long status;
    std::string final_url;
    std::string body;
};
Fetched fetch(HttpsClient& client, const std::string& url) {
    // The second argument is 1,048,576, far above the few bytes that the routes fetched through
    // here send.
    auto [head, body] = client.get_body(Request{url, {}, {}}, 1 << 20);
    return {head.status, head.final_url, body};
}

TEST(HttpsClient, SendsTheUserAgentAndTrustsOnlyTheNamedAuthority) {
    HttpsFixture server;
    server.route("/file", [](const auto&, auto& res) { HttpsFixture::answer(res, 200, "hello"); });

    auto client = downloads::secure_client(trusting(server));
    EXPECT_EQ(fetch(*client, server.url("/file")).body, "hello");
    // This one is fatal on failure because the next line reads the first entry of the request
    // list.
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].user_agent, "Quellora/0.3.0-beta");

    // The system store does not know the throwaway authority: verification stays on.
    auto system_trust = downloads::secure_client();
    try {
        fetch(*system_trust, server.url("/file"));
        FAIL() << "an unknown certificate authority was accepted";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Network);
    }
    // The count is still 1 from the first client, so the refused connection ended before its
    // request reached the server.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpsClient, FollowsNineHttpsRedirectsAndHandsBackTheTenthOrAnyToHttp) {
    HttpsFixture server;
    // /hop/N redirects to /hop/N+1 (relative for odd N, absolute otherwise); /end answers.
    for (int n = 0; n < 12; ++n) {
        const std::string next = "/hop/" + std::to_string(n + 1);
        const std::string location = n % 2 ? next : server.url(next);
        server.route("/hop/" + std::to_string(n),
                     [location](const auto&, auto& res) { HttpsFixture::redirect(res, 302, location); });
    }
    server.route("/plain", [](const auto&, auto& res) {
        HttpsFixture::redirect(res, 301, "http://127.0.0.1:1/file");
    });
    // This replaces the redirect that the loop set for /hop/9. From /hop/0 the client then follows
    // nine redirects, those of /hop/0 to /hop/8, and /hop/9 answers with 200.
    server.route("/hop/9", [](const auto&, auto& res) { HttpsFixture::answer(res, 200, "nine"); });
    server.route("/hop/10", [](const auto&, auto& res) { HttpsFixture::answer(res, 200, "ten"); });
    auto client = downloads::secure_client(trusting(server));

    auto nine = fetch(*client, server.url("/hop/0"));
    EXPECT_EQ(nine.status, 200);
    EXPECT_EQ(nine.body, "nine");
    EXPECT_EQ(nine.final_url, server.url("/hop/9"));

    // Starting one hop earlier the tenth redirect comes up: it is the answer itself.
    server.route("/hop/9", [&](const auto&, auto& res) { HttpsFixture::redirect(res, 302, server.url("/hop/10")); });
    server.clear_requests();
    auto ten = fetch(*client, server.url("/hop/0"));
    EXPECT_EQ(ten.status, 302);
    EXPECT_EQ(ten.final_url, server.url("/hop/9"));
    // The ten requests are /hop/0 to /hop/9. The redirect of /hop/9 would be the tenth to follow,
    // so /hop/10 is not asked for.
    EXPECT_EQ(server.request_count(), 10u);
    EXPECT_EQ(server.request_count("/hop/10"), 0u);

    auto plain = fetch(*client, server.url("/plain"));
    EXPECT_EQ(plain.status, 301);
    // The final address is the one that answered, not the http address in its redirect.
    EXPECT_EQ(plain.final_url, server.url("/plain"));
}

TEST(HttpsClient, AStalledServerEndsByCancelOrAsANetworkErrorWhenTooSlow) {
    HttpsFixture server;
    server.route("/stall", [&](const auto&, auto& res) {
        res.status = 200;
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            // One byte goes out and then the handler waits, so the client has a body that has
            // begun but does not go on.
            sink.write("x", 1);
            server.wait_while_running(std::chrono::seconds(30));
            return false;
        });
    });

    // A type of the test's own, unrelated to AppError, shows that an exception from the callback
    // reaches the caller unchanged and is not turned into a network error.
    struct Stop {};
    auto client = downloads::secure_client(trusting(server));
    const auto started = std::chrono::steady_clock::now();
    Request cancelled{server.url("/stall"), {}, [&] {
        if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300)) throw Stop{};
    }};
    std::string received;
    EXPECT_THROW(client->get(cancelled, {}, [&](std::string_view chunk) { received += chunk; }), Stop);
    EXPECT_EQ(received, "x");
    // The callback throws after 300 ms. A limit of 1800 ms shows that it is also called while no
    // data arrives, long before the 30 seconds the route may wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1800));

    auto options = trusting(server);
    options.low_speed_time = std::chrono::seconds(1);
    auto impatient = downloads::secure_client(options);
    try {
        fetch(*impatient, server.url("/stall"));
        FAIL() << "a stalled transfer did not end";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Network) << e.display();
    }
}

TEST(HttpsClient, StatusTextHasTheStandardPhrase) {
    EXPECT_EQ(downloads::status_text(404), "404 Not Found");
    EXPECT_EQ(downloads::status_text(301), "301 Moved Permanently");
    EXPECT_EQ(downloads::status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace quellora
