#pragma once
// The program's HTTPS client (libcurl). TLS verification is always on; redirects are followed by
// hand, only to https addresses and only up to a count; the certificate authorities come from the
// system store unless the caller names a bundle (tests do; nothing in the environment can).
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quellora::downloads {

struct ClientOptions {
    // Sent with every request; empty sends no User-Agent header at all.
    std::string user_agent = "Quellora/" QUELLORA_VERSION;
    std::chrono::seconds connect_timeout{20};
    // Whole request, body included; zero means none.
    std::chrono::seconds total_timeout{0};
    // A transfer that moves less than one byte a second for this long fails as a network error,
    // so a server that keeps the connection open without sending cannot hang a download; zero
    // turns the rule off.
    std::chrono::seconds low_speed_time{60};
    // Redirects followed per request; the next one is handed back as the response itself.
    std::size_t max_redirects = 9;
    // Trust only these certificate authorities in place of the system store. Tests set it.
    std::filesystem::path ca_bundle;
};

// The head of the response that a request ended on (a redirect that was not followed included).
struct ResponseHead {
    long status = 0;
    std::string final_url;  // the address that answered
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent

    // The first header of that name (ASCII case-insensitive); raw bytes, blanks trimmed.
    std::optional<std::string> header(std::string_view name) const;
};

struct Request {
    std::string url;
    std::vector<std::string> headers;  // "Name: value" lines added to the client's own
    // Called before every wait of at most 200 ms while the request runs, also while no byte
    // arrives; what it throws ends the transfer and is rethrown by the client unchanged.
    std::function<void()> check_cancel;
};

class HttpsClient {
public:
    explicit HttpsClient(ClientOptions options);
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    // Sends a GET request. `on_head` receives the head of the final response before its body;
    // `on_chunk` then receives each piece of the body in order. Either may throw to stop the
    // transfer: the exception is rethrown unchanged. Transport failures (connection, TLS, a body
    // that breaks off, a stalled transfer) throw Network. One request at a time per client.
    ResponseHead get(const Request& request, const std::function<void(const ResponseHead&)>& on_head,
                     const std::function<void(std::string_view)>& on_chunk);

    // The whole body in memory; a body longer than `max_body` bytes throws Network.
    std::pair<ResponseHead, std::string> get_body(const Request& request, std::size_t max_body);

    const ClientOptions& options() const noexcept { return options_; }

private:
    ClientOptions options_;
    std::mutex mutex_;
    void* handle_;  // CURL*, reused so connections are kept between requests
    void* multi_;   // CURLM* driving it, so waits come in short slices
};

// How long one wait for the network lasts before the request's cancel check runs again.
inline constexpr std::chrono::milliseconds kWaitSlice{200};

// The client of model downloads (and the base for other uses): the options above, with `ca_bundle`
// the only override. Throws Network when the client library cannot be set up.
std::shared_ptr<HttpsClient> secure_client(ClientOptions options = {});

// "404 Not Found": the status number and its standard reason phrase, or "<unknown status code>"
// in place of the phrase for a number without one.
std::string status_text(long status);

// The scheme of an absolute URL in lower case, or nothing when it does not parse.
std::optional<std::string> url_scheme(const std::string& url);

struct UrlFree {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// `url` taken apart by libcurl's parser, whatever its scheme; the parser's description of the
// fault when it is not an absolute URL.
std::variant<UrlHandle, std::string> parse_url(const std::string& url);

// One part of a parsed URL, or nothing when the part is absent.
std::optional<std::string> url_part(CURLU* url, CURLUPart part);

}  // namespace quellora::downloads
