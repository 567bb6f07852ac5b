/*
 * Fills in one endpoint address, fetches the manifest behind it and answers a release record, or
 * nothing when no newer release is offered. fetch_release keeps a fixed order: substitute, check
 * the scheme, download, parse, compare versions, and only then read the target's entry. The
 * helpers report bad input as Validation errors, and AppErrors of the download are brought to that
 * kind too. Nothing is kept between calls.
 */
#include "delivery/updates/update_feed.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "core/error.hpp"
#include "delivery/https_client.hpp"
#include "delivery/updates/semver.hpp"

namespace quellora::updates {

namespace {

constexpr std::size_t kMaxManifestBytes = 8 * 1024 * 1024;

// The search resumes behind the inserted text, so a value that itself contains the searched text
// is not expanded again and the loop ends. The searched text must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// "{{name}}" percent-encoded, in both letter cases of the hex digits.
void replace_placeholder(std::string& text, std::string_view name, std::string_view value) {
    // Doubled braces are fmt's escape for one brace, so the name target yields {{target}} here.
    // Mixed-case escapes such as %7B%7b are not matched.
    replace_all(text, fmt::format("{{{{{}}}}}", name), value);
    replace_all(text, fmt::format("%7B%7B{}%7D%7D", name), value);
    replace_all(text, fmt::format("%7b%7b{}%7d%7d", name), value);
}

// The package type of the running installation.
std::string bundle_type() { return std::getenv("APPIMAGE") != nullptr ? "appimage" : "deb"; }

// The scheme of `address`, or Validation "Invalid update URL: {parser's text}".
std::string parsed_scheme(const std::string& address) {
    auto parsed = downloads::parse_url(address);
    if (auto* fault = std::get_if<std::string>(&parsed)) throw AppError::validation("Invalid update URL: " + *fault);
    return downloads::url_part(std::get<downloads::UrlHandle>(parsed).get(), CURLUPART_SCHEME).value_or("");
}

// The pointer refers into the object and is valid only while that stays in place. A non-object
// answers null like a missing key, so callers need no type checks of their own.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string required_text(const json::Value& object, std::string_view key, std::string_view where) {
    const json::Value* value = member(object, key);
    // A null or a number under the key counts as missing; the last argument only completes the
    // error text.
    if (value == nullptr || !value->is_string())
        throw AppError::validation(fmt::format("the release manifest has no text \"{}\" {}", key, where));
    return value->get<std::string>();
}

}  // namespace

std::string substitute_placeholders(std::string endpoint, const std::string& current_version, const std::string& target) {
    replace_placeholder(endpoint, "current_version", current_version);
    replace_placeholder(endpoint, "target", target);
    replace_placeholder(endpoint, "arch", "x86_64");
    replace_placeholder(endpoint, "bundle_type", bundle_type());
    return endpoint;
}

std::optional<ReleaseRecord> fetch_release(const FeedRequest& request) {
    const std::string address = substitute_placeholders(request.endpoint, request.current_version, request.target);
    if (parsed_scheme(address) != "https")
        throw AppError::validation(fmt::format("The update endpoint must use https: {}", address));

    downloads::ClientOptions options;
    options.total_timeout = request.timeout;
    // Connecting may not outlast the whole request: with a request limit of 5 s, a longer connect
    // limit comes down to 5 s.
    options.connect_timeout = std::min(options.connect_timeout, request.timeout);
    options.ca_bundle = request.ca_bundle;
    std::string body;
    try {
        auto client = downloads::secure_client(options);
        auto [head, text] = client->get_body({address, {"Accept: application/json"}, {}}, kMaxManifestBytes);
        // Must precede the range test: 204 lies within 200 to 299, and its missing body would fail
        // in the parser.
        if (head.status == 204) return std::nullopt;
        if (head.status < 200 || head.status > 299)
            throw AppError::validation(
                fmt::format("Could not fetch a valid release manifest: {}", downloads::status_text(head.status)));
        body = std::move(text);
    } catch (const AppError& e) {
        // The status error thrown above passes through unchanged; other kinds become Validation
        // with their display text.
        if (e.kind() == AppError::Kind::Validation) throw;
        throw AppError::validation(e.display());
    }

    json::Value manifest;
    try {
        manifest = json::parse_for_records(body);
    } catch (const json::Error& e) {
        throw AppError::validation(fmt::format("the release manifest could not be read: {}", e.what()));
    }
    ReleaseRecord release;
    release.version = required_text(manifest, "version", "at its top");
    semver::Version offered, running;
    try {
        offered = semver::parse(release.version);
        running = semver::parse(request.current_version);
    } catch (const std::invalid_argument& e) {
        throw AppError::validation(fmt::format("the release manifest could not be read: {}", e.what()));
    }
    // Decided before the target's entry is read: 1.4.0 offered to a running 1.4.0 compares as 0
    // and answers nothing, even if the manifest lacks this target.
    if (semver::compare(offered, running) <= 0) return std::nullopt;

    if (const json::Value* notes = member(manifest, "notes"); notes != nullptr && notes->is_string())
        release.notes = notes->get<std::string>();
    const json::Value* platforms = member(manifest, "platforms");
    const json::Value* entry = platforms == nullptr ? nullptr : member(*platforms, request.target);
    if (entry == nullptr)
        throw AppError::validation(fmt::format("the release manifest has no entry for the target {}", request.target));
    const std::string where = fmt::format("for the target {}", request.target);
    release.download_url = required_text(*entry, "url", where);
    release.signature = required_text(*entry, "signature", where);
    // Moved last, because notes, platforms and entry point into the manifest.
    release.manifest = std::move(manifest);
    return release;
}

}  // namespace quellora::updates
