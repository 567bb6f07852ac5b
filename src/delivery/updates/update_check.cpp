/*
 * Runs one update check from the refusals through the manifest fetch to a stored result. The
 * feed's answer is validated against the configuration, kept in the shared state for the download
 * to pick up, and only then is the channel written to disk. A status is published at the start and
 * at the outcome. A count of the check may go out on a detached thread, whose result never affects
 * the check.
 */
#include "delivery/updates/update_check.hpp"

#include <curl/curl.h>

#include <thread>

#include "core/config.hpp"
#include "core/error.hpp"
#include "app/state.hpp"
#include "delivery/https_client.hpp"
#include "delivery/updates/update_status.hpp"

namespace quellora::updates {

namespace {

constexpr std::chrono::seconds kCountTimeout{5};

// Limits a value to 1 to 80 characters from a set in which "+" is the only one that needs
// escaping, which form_value depends on.
bool plain_count_value(std::string_view value) noexcept {
    if (value.empty() || value.size() > 80) return false;
    for (char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Form encoding of a plain value: only "+" needs escaping.
std::string form_value(std::string_view value) {
    // A bare "+" in a form query reads as a space, so "1.2.0+build.5" is sent as
    // "1.2.0%2Bbuild.5".
    std::string out;
    for (char c : value) out += c == '+' ? std::string("%2B") : std::string(1, c);
    return out;
}

// The endpoint with its own query replaced by `query`; nothing when it does not parse or is not https.
std::optional<std::string> with_query(const std::string& endpoint, const std::string& query) {
    if (downloads::url_scheme(endpoint) != "https") return std::nullopt;
    auto parsed = downloads::parse_url(endpoint);
    CURLU* url = std::get<downloads::UrlHandle>(parsed).get();
    // Flags of 0 make curl take the query as it is, without encoding it, so the values must
    // already be escaped.
    if (curl_url_set(url, CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return downloads::url_part(url, CURLUPART_URL);
}

// Takes checked_mutex itself, so a caller must not hold it. A download that already copied the
// pointer keeps its release alive.
void clear_checked(AppState& state) {
    std::lock_guard lock(state.updates.checked_mutex);
    state.updates.checked.reset();
}

}  // namespace

std::string manifest_address(std::string_view base_url, std::string_view channel) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url) + "/" + std::string(channel) + ".json";
}

UpdateStatus check_update(AppState& state, AppHandle& handle, std::string_view channel) {
    return check_update(state, handle, channel, UpdateConfig::load(), CheckEndpoints{});
}

UpdateStatus check_update(AppState& state, AppHandle& handle, std::string_view channel, const UpdateConfig& config,
                          const CheckEndpoints& endpoints) {
    // Held until the function returns, network time included; download_update and discard_update
    // open with the same hold.
    const BusyHold busy(state.updates);

    // The word becomes part of the manifest address and the content of the channel file, so only
    // the two exact words may pass.
    if (!is_channel(channel)) throw invalid("Unknown update channel");
    if (!config.configured()) throw invalid("Signed updates have not been configured for this build");
    {
        // The files on disk belong to the release now kept, which a new check would replace, so
        // even a check of the same channel is refused. The lock ends before the network is used.
        std::lock_guard lock(state.updates.downloaded_path_mutex);
        if (state.updates.downloaded_path) throw invalid("Discard the downloaded update before changing channels");
    }
    const std::string address = manifest_address(config.base_url, channel);

    // Starts from an empty record, so the version, notes and size of an earlier check do not
    // linger on the page.
    UpdateStatus working;
    working.configured = true;
    working.channel = std::string(channel);
    working.target = config.target();
    working.stage = "checking";
    publish(state, handle, working);

    try {
        FeedRequest request;
        request.endpoint = address;
        request.target = working.target;
        request.current_version = std::string(config::version);
        request.ca_bundle = endpoints.ca_bundle;
        std::optional<ReleaseRecord> release = fetch_release(request);

        // Reached only when the fetch did not throw, so a failed fetch is not counted, while a
        // release that fails validation below still is. A plain http feed on the loopback address
        // sends no count.
        if (!config.base_url.starts_with("http://127.0.0.1:")) send_usage_ping(state, config, channel, endpoints);
        // Waits for an answer: a failed fetch leaves the earlier release available, but from here
        // on it is gone even if the new one proves invalid.
        clear_checked(state);

        if (!release) {
            working.stage = "current";
            working.message = "No newer compatible release is available in this channel.";
        } else {
            ReleaseContract contract = read_contract(release->manifest, working.target);
            validate_contract(config, channel, release->version, contract);
            working.version = release->version;
            working.notes = release->notes.value_or("");
            working.size = download_size(config, contract);
            working.stage = "available";
            working.message = "A compatible signed update is available.";
            // The configuration is stored too, so the download uses the signer key this check
            // used. The status took its copies above because the release and contract are moved
            // from here.
            auto checked = std::make_shared<const CheckedUpdate>(CheckedUpdate{std::move(*release), std::move(contract), config});
            // This lock ends with the block, before the handler below may call clear_checked,
            // which locks the same mutex.
            std::lock_guard lock(state.updates.checked_mutex);
            state.updates.checked = std::move(checked);
        }

        try {
            write_channel(state.paths.raza_dir, channel);
        } catch (...) {
            // The channel on record must be the one a kept release belongs to.
            clear_checked(state);
            throw;
        }
    } catch (const AppError& e) {
        working.stage = "error";
        working.message = e.display();
        publish(state, handle, working);
        throw;
    }
    // Comes after the release is kept and the channel written, so "available" is not announced for
    // a check that fails at its last step.
    publish(state, handle, working);
    return working;
}

void send_usage_ping(AppState& state, const UpdateConfig& config, std::string_view channel,
                     const CheckEndpoints& endpoints) {
    try {
        if (!state::lock(state.settings)->anonymous_update_count) return;
        const std::string version(config::version);
        const std::string target = config.target();
        // One unsuitable value drops the whole count; nothing is trimmed or replaced.
        if (!plain_count_value(version) || !plain_count_value(target) || !plain_count_value(channel)) return;
        const auto url = with_query(endpoints.usage_count_url, "v=" + form_value(version) + "&t=" + form_value(target) +
                                                                   "&c=" + form_value(channel));
        if (!url) return;
        downloads::ClientOptions options;
        options.max_redirects = 0;
        options.total_timeout = kCountTimeout;
        options.connect_timeout = kCountTimeout;
        options.ca_bundle = endpoints.ca_bundle;
        // Never awaited and never reported: the answer or the failure is dropped.
        std::thread([url = *url, options] {
            // An exception leaving a thread function would end the program, and the outer handler
            // cannot catch it. The thread owns copies of the address and options because it can
            // outlive this call.
            try {
                downloads::secure_client(options)->get_body({url, {}, {}}, 64 * 1024);
            } catch (...) {
            }
        }).detach();
    } catch (...) {
    }
}

}  // namespace quellora::updates
