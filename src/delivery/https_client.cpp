/*
 * An HTTPS client for GET requests over libcurl, with helpers for addresses and status texts. get
 * runs one transfer per address: it sets the options, lets perform drive the multi handle, and
 * repeats with the next address while finish_head has chosen a redirect to follow. libcurl's
 * callbacks share one Transfer per hop, which collects the head, passes the body on and holds back
 * an exception until libcurl has returned. The easy and multi handles live as long as the client,
 * so get holds a lock throughout and open connections can be used again.
 */
#include "delivery/https_client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <exception>
#include <mutex>

#include "core/error.hpp"
#include "util/utf8.hpp"

namespace quellora::downloads {

namespace {

// A failed start isn't tried again: the flag is set either way, and the stored result makes every
// later call throw too.
void global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) throw AppError::network(curl_easy_strerror(result));
}

// The end also loses CR and LF, because libcurl hands over header lines with their line ending;
// the blank line that closes a head thus becomes empty.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// `location` resolved against `base`; nothing when either does not parse.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
    UrlHandle url(curl_url());
    if (!url) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // With an address already in the handle, a relative one is resolved against it, so the base
    // has to go first: base path /a/b and location c give /a/c.
    if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Everything one transfer (one hop of a request) needs inside libcurl's callbacks.
struct Transfer {
    const Request* request = nullptr;
    const std::function<void(const ResponseHead&)>* on_head = nullptr;
    const std::function<void(std::string_view)>* on_chunk = nullptr;
    std::size_t requested = 0;  // addresses requested so far, this one included
    std::size_t max_redirects = 0;
    ResponseHead head;
    bool head_complete = false;
    std::optional<std::string> follow;  // the next address when this answer is followed
    std::exception_ptr error;

    // Runs a callback of ours inside libcurl: an exception is kept and the transfer stopped.
    template <class F>
    bool guarded(F&& f) noexcept {
        try {
            f();
            return true;
        } catch (...) {
            error = std::current_exception();
            return false;
        }
    }

    // Decides whether this answer is followed. A redirect without a usable Location, beyond the
    // limit or leading away from https isn't an error: it reaches on_head and the caller as the
    // final answer.
    void finish_head() {
        head_complete = true;
        if (is_redirect(head.status)) {
            if (auto location = head.header("Location")) {
                auto next = resolve(head.final_url, *location);
                // With max_redirects 2 the first and second requests may lead on and the third may
                // not, so at most three are sent.
                if (next && requested <= max_redirects && url_scheme(*next) == "https") follow = next;
            }
        }
        if (!follow && on_head && *on_head) (*on_head)(head);
    }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    const bool ok = t->guarded([&] {
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line: an interim (1xx) head is replaced by the real one.
            t->head.headers.clear();
            t->head_complete = false;
            t->head.status = 0;
            const auto blank = line.find(' ');
            if (blank != std::string_view::npos) {
                // Takes the digits after the first blank: "HTTP/1.1 404 Not Found" builds 4, 40,
                // 404. Without digits the status stays 0.
                for (std::size_t i = blank + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                    t->head.status = t->head.status * 10 + (line[i] - '0');
            }
            return;
        }
        if (trim_blanks(line).empty()) {
            // The blank line after a 1xx head is passed over, since the real head is still to
            // come. A status below 100, as from an unreadable status line, counts as final.
            if (t->head.status >= 200 || t->head.status < 100) {
                t->finish_head();
            }
            return;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        t->head.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                     std::string(trim_blanks(line.substr(colon + 1))));
    });
    return ok ? size * count : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->follow) return size * count;  // the body of a redirect being followed is dropped
    const bool ok = t->guarded([&] {
        if (t->on_chunk && *t->on_chunk) (*t->on_chunk)(std::string_view(data, size * count));
    });
    // For an empty chunk 0 would mean success, so failure has a value of its own.
    return ok ? size * count : CURL_WRITEFUNC_ERROR;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->request->check_cancel) return 0;
    // check_cancel asks for a stop by throwing; the 1 then makes libcurl abort the transfer.
    return t->guarded([&] { t->request->check_cancel(); }) ? 0 : 1;
}

struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};


}  // namespace

// The first of several equal names wins. Lengths are compared first, so "Content" doesn't match
// "Content-Length", and the view needs no terminating zero.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

std::variant<UrlHandle, std::string> parse_url(const std::string& url) {
    UrlHandle handle(curl_url());
    if (!handle) return std::string("out of memory");
    // The flag lets addresses with schemes unknown to libcurl parse too, so that a caller can look
    // at the scheme and decide for itself.
    if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK) {
        return std::string(curl_url_strerror(code));
    }
    return handle;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

std::optional<std::string> url_scheme(const std::string& url) {
    auto parsed = parse_url(url);
    if (!std::holds_alternative<UrlHandle>(parsed)) return std::nullopt;
    auto out = url_part(std::get<UrlHandle>(parsed).get(), CURLUPART_SCHEME);
    // Schemes are case-insensitive, while finish_head compares with "https" in lower case.
    if (out) *out = utf8::ascii_lower(*out);
    return out;
}

HttpsClient::HttpsClient(ClientOptions options) : options_(std::move(options)), handle_(nullptr), multi_(nullptr) {
    global_init();
    handle_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (handle_ == nullptr || multi_ == nullptr) {
        // The destructor doesn't run when the constructor throws, so whichever handle was made is
        // freed here; a null one does no harm in either call.
        curl_easy_cleanup(static_cast<CURL*>(handle_));
        curl_multi_cleanup(static_cast<CURLM*>(multi_));
        throw AppError::network("the HTTPS client could not be created");
    }
}

HttpsClient::~HttpsClient() {
    curl_easy_cleanup(static_cast<CURL*>(handle_));
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

namespace {

// Runs one transfer on the multi handle, waking at least every kWaitSlice to run the request's
// cancel check; its exception lands in `t.error` and ends the transfer.
CURLcode perform(CURLM* multi, CURL* curl, Transfer& t) {
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    // Every way out of this function from here on detaches the handle, which get must be able to
    // reset and add again for the next hop or request.
    struct Detach {
        CURLM* multi;
        CURL* curl;
        ~Detach() { curl_multi_remove_handle(multi, curl); }
    } detach{multi, curl};
    for (;;) {
        int running = 0;
        if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
            t.error = std::make_exception_ptr(AppError::network(curl_multi_strerror(code)));
            return CURLE_ABORTED_BY_CALLBACK;
        }
        if (running == 0) break;
        // Checked here besides on_progress, so that a cancel is noticed on each turn of the loop,
        // even when no data has arrived.
        if (t.request->check_cancel && !t.guarded([&] { t.request->check_cancel(); })) return CURLE_ABORTED_BY_CALLBACK;
        // Sleeps until a socket is ready or kWaitSlice has passed; without it the loop would spin.
        if (const CURLMcode code =
                curl_multi_poll(multi, nullptr, 0, static_cast<int>(kWaitSlice.count()), nullptr);
            code != CURLM_OK) {
            t.error = std::make_exception_ptr(AppError::network(curl_multi_strerror(code)));
            return CURLE_ABORTED_BY_CALLBACK;
        }
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) return message->data.result;
    }
    return CURLE_OK;
}

}  // namespace

ResponseHead HttpsClient::get(const Request& request, const std::function<void(const ResponseHead&)>& on_head,
                              const std::function<void(std::string_view)>& on_chunk) {
    // The callbacks run with this lock held and the handle in use, so they must not start another
    // request on the same client.
    std::lock_guard lock(mutex_);
    auto* curl = static_cast<CURL*>(handle_);
    std::string url = request.url;
    std::size_t requested = 0;
    for (;;) {
        ++requested;
        Transfer t;
        t.request = &request;
        t.on_head = &on_head;
        t.on_chunk = &on_chunk;
        t.requested = requested;
        t.max_redirects = options_.max_redirects;
        // Serves as the base for a relative Location, and tells the caller which address gave the
        // final answer.
        t.head.final_url = url;

        // The reset also drops the pointers to the previous hop's Transfer and header list, which
        // no longer exist, so the options have to be set again each time.
        curl_easy_reset(curl);  // keeps the connection cache
        std::unique_ptr<curl_slist, HeaderListFree> headers;
        for (const auto& line : request.headers) {
            // curl_slist_append returns the head of the list, which after the first line is the
            // one it was given. Ownership is released first; otherwise reset would free the list
            // just extended.
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
            if (!headers) throw AppError::network("out of memory building the request headers");
        }
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        // Redirects are left to the loop, so that finish_head can apply the https rule and the
        // limit to each.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options_.ca_bundle.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_bundle.c_str());
            // Clears the default certificate folder, so that it isn't consulted beside the given
            // bundle.
            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
        }
        if (!options_.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
        // Seconds become milliseconds, so 30 gives 30000. As each hop is its own transfer, the
        // time limits start anew after a redirect.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count() * 1000));
        if (options_.total_timeout.count() > 0)
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count() * 1000));
        if (options_.low_speed_time.count() > 0) {
            // Ends a transfer that stays below one byte per second for low_speed_time, which
            // catches a stalled connection without cutting off a slow one.
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
        }
        // Keeps a proxy's reply to CONNECT out of on_header_line, which would take its 200 for the
        // server's answer.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
        char message[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);

        const CURLcode code = perform(static_cast<CURLM*>(multi_), curl, t);
        // The buffer ends with this pass of the loop, while the handle lives on.
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        // Comes before the test of the code, which in this case only says that the transfer was
        // stopped.
        if (t.error) std::rethrow_exception(t.error);
        if (code != CURLE_OK) {
            throw AppError::network(message[0] != '\0' ? std::string(message) : curl_easy_strerror(code));
        }
        // Reached when the transfer succeeded without a closing blank line; the head is finished
        // here, so that on_head and the redirect choice aren't left out.
        if (!t.head_complete) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.head.status);
            if (!t.guarded([&] { t.finish_head(); })) std::rethrow_exception(t.error);
        }
        if (t.follow) {
            url = *t.follow;
            continue;
        }
        return t.head;
    }
}

std::pair<ResponseHead, std::string> HttpsClient::get_body(const Request& request, std::size_t max_body) {
    std::string body;
    auto head = get(request, {}, [&](std::string_view chunk) {
        // Tested before appending, so the body never grows past max_body: with a limit of 10 and 8
        // bytes held, 2 more fit and 3 throw. The exception reaches the caller by way of guarded.
        if (body.size() + chunk.size() > max_body) throw AppError::network("the response is too large");
        body.append(chunk);
    });
    return {std::move(head), std::move(body)};
}

std::shared_ptr<HttpsClient> secure_client(ClientOptions options) {
    return std::make_shared<HttpsClient>(std::move(options));
}

// The number comes first even for a code outside the table: 404 gives "404 Not Found", 299 gives
// "299 <unknown status code>".
std::string status_text(long status) {
    std::string_view phrase;
    switch (status) {
        case 100: phrase = "Continue"; break;
        case 101: phrase = "Switching Protocols"; break;
        case 102: phrase = "Processing"; break;
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 203: phrase = "Non Authoritative Information"; break;
        case 204: phrase = "No Content"; break;
        case 205: phrase = "Reset Content"; break;
        case 206: phrase = "Partial Content"; break;
        case 207: phrase = "Multi-Status"; break;
        case 208: phrase = "Already Reported"; break;
        case 226: phrase = "IM Used"; break;
        case 300: phrase = "Multiple Choices"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 303: phrase = "See Other"; break;
        case 304: phrase = "Not Modified"; break;
        case 305: phrase = "Use Proxy"; break;
        case 307: phrase = "Temporary Redirect"; break;
        case 308: phrase = "Permanent Redirect"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 402: phrase = "Payment Required"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 406: phrase = "Not Acceptable"; break;
        case 407: phrase = "Proxy Authentication Required"; break;
        case 408: phrase = "Request Timeout"; break;
        case 409: phrase = "Conflict"; break;
        case 410: phrase = "Gone"; break;
        case 411: phrase = "Length Required"; break;
        case 412: phrase = "Precondition Failed"; break;
        case 413: phrase = "Payload Too Large"; break;
        case 414: phrase = "URI Too Long"; break;
        case 415: phrase = "Unsupported Media Type"; break;
        case 416: phrase = "Range Not Satisfiable"; break;
        case 417: phrase = "Expectation Failed"; break;
        case 418: phrase = "I'm a teapot"; break;
        case 421: phrase = "Misdirected Request"; break;
        case 422: phrase = "Unprocessable Entity"; break;
        case 423: phrase = "Locked"; break;
        case 424: phrase = "Failed Dependency"; break;
        case 426: phrase = "Upgrade Required"; break;
        case 428: phrase = "Precondition Required"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 431: phrase = "Request Header Fields Too Large"; break;
        case 451: phrase = "Unavailable For Legal Reasons"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        case 505: phrase = "HTTP Version Not Supported"; break;
        case 506: phrase = "Variant Also Negotiates"; break;
        case 507: phrase = "Insufficient Storage"; break;
        case 508: phrase = "Loop Detected"; break;
        case 510: phrase = "Not Extended"; break;
        case 511: phrase = "Network Authentication Required"; break;
        default: phrase = "<unknown status code>"; break;
    }
    return std::to_string(status) + " " + std::string(phrase);
}

}  // namespace quellora::downloads
