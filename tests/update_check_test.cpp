// The update check against a local HTTPS server with a throwaway authority: the refusals that
// publish nothing, the answers "current", "available" and "error", the channel file, the kept
// release, and the anonymous count at its own endpoint.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "delivery/updates/update_check.hpp"
#include "delivery/updates/update_status.hpp"
#include "support/command_state.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/https_fixture.hpp"

namespace quellora::updates {
namespace {

namespace fs = std::filesystem;
using test_support::EngineHostFixture;
using test_support::HttpsFixture;
using test_support::eventually;
using test_support::read_file;

constexpr const char* kTarget = "linux-x86_64-cuda-native";
// Sixty-four characters, the length of a SHA-256 digest in hex.
const std::string kDigest(64, 'c');

// `engine` is pasted in as raw JSON, so the default gives a literal null and a test can pass a
// whole object. Doubled braces in the format come out as single ones.
std::string contract_json(const std::string& channel, const std::string& engine_id, const std::string& engine = "null") {
    return fmt::format(R"({{"channel":"{}","backend":"cuda","kind":"native","protocol":1,"engine_id":"{}","size":1000,)"
                       R"("unpacked_size":5000,"sha256":"{}","engine":{}}})",
                       channel, engine_id, kDigest, engine);
}

// `entry` is the inside of the platforms object, a quoted target with its value, because the
// braces around it are already in the format.
std::string manifest(const std::string& version, const std::string& entry) {
    return fmt::format(R"({{"version":"{}","notes":"Faster tiles.","pub_date":"2026-12-01T00:00:00Z","platforms":{{{}}}}})",
                       version, entry);
}

std::string entry(const std::string& contract) {
    return fmt::format(R"("{}":{{"url":"https://127.0.0.1/app","signature":"c2ln","quellora":{}}})", kTarget, contract);
}

// Tests script the feed with `serve`, run a check through `run` and then look at the traces it
// leaves: the events on the handle, the channel file and the kept release.
class UpdateCheck : public ::testing::Test {
protected:
    // The base address stops short of the channel: a check for beta asks for /feed/beta.json.
    UpdateConfig config() const {
        return {"a2V5", server.url("/feed"), "cuda", "engine-a", "native"};
    }
    // The query is there to be replaced; the count test checks that none of it is sent.
    CheckEndpoints endpoints() const { return {server.ca_bundle(), server.url("/ping/update-check?from=config")}; }

    // Captures status and body by value, since the handler answers after this call has returned. A
    // second call for the same path replaces the answer, which the case loops rely on.
    void serve(const std::string& path, int status, const std::string& body) {
        server.route(path, [status, body](const httplib::Request&, httplib::Response& res) {
            HttpsFixture::answer(res, status, body);
        });
    }
    void count_route() { serve("/ping/update-check", 200, "ok"); }

    // The status or the error text of one check.
    std::string run(std::string_view channel, const UpdateConfig& cfg) {
        // Success comes back as compact JSON and an AppError as its display text, so one string
        // carries either outcome.
        try {
            return json::compact(check_update(*f.state, *f.handle, channel, cfg, endpoints()));
        } catch (const AppError& e) {
            return e.display();
        }
    }
    std::string run(std::string_view channel) { return run(channel, config()); }

    // Copies the pointer under the mutex; the shared ownership keeps the release alive after the
    // lock is gone.
    std::shared_ptr<const CheckedUpdate> checked() {
        std::lock_guard lock(f.state->updates.checked_mutex);
        return f.state->updates.checked;
    }
    fs::path channel_file() const { return f.state->paths.raza_dir / "update-channel.json"; }
    // Other events on the handle are skipped, so a test can compare the whole sequence of stages.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& e : f.handle->events()) {
            if (e.name == "update-status") out.push_back(json::parse(e.payload)["stage"].get<std::string>());
        }
        return out;
    }

    // Declared before `f`, so the application state is torn down while the server still exists.
    HttpsFixture server;
    EngineHostFixture f;
};

TEST_F(UpdateCheck, RefusalsPublishNothingAndTouchNothing) {
    count_route();
    serve("/feed/beta.json", 204, "");
    UpdateConfig unconfigured = config();
    // An empty engine id is enough to make the build count as unconfigured.
    unconfigured.engine_id.clear();
    EXPECT_EQ(run("Stable"), "Unknown update channel");
    // With an unknown channel and an unconfigured build together the channel error wins, so the
    // channel is checked first.
    EXPECT_EQ(run("nightly", unconfigured), "Unknown update channel");
    EXPECT_EQ(run("beta", unconfigured), "Signed updates have not been configured for this build");
    EXPECT_EQ(run("beta", UpdateConfig::load()), "Signed updates have not been configured for this build");
    // From here the configuration is valid and one piece of blocking state is set at a time. Each
    // is undone before the next step, so that a refusal has a single cause.
    f.state->updates.downloaded_path = f.state->paths.raza_dir / "updates";
    EXPECT_EQ(run("beta"), "Discard the downloaded update before changing channels");
    f.state->updates.downloaded_path.reset();
    f.state->updates.busy.store(true);
    EXPECT_EQ(run("beta"), "An update operation is already running");
    EXPECT_TRUE(f.state->updates.busy.load());  // the running operation still holds it
    f.state->updates.busy.store(false);

    // Checked once for all the refusals above: a stray event, file or request from any of them
    // would show here.
    EXPECT_EQ(f.handle->events().size(), 0u);
    EXPECT_FALSE(fs::exists(channel_file()));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(UpdateCheck, NoNewerReleaseIsCurrentAndWritesTheChannel) {
    count_route();
    const std::string current = "No newer compatible release is available in this channel.";
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // The running version is 0.3.0-beta, so an equal version and the lower 0.2.9 both give the
    // same answer as an empty 204.
    const Case cases[] = {
        {"204", 204, ""},
        {"same version", 200, manifest("0.3.0-beta", entry(contract_json("stable", "engine-a")))},
        {"older version", 200, manifest("0.2.9", entry(contract_json("stable", "engine-a")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The events and the file of the previous round go first, otherwise they could satisfy the
        // checks of this one.
        f.handle->clear();
        fs::remove(channel_file());
        serve("/feed/stable.json", c.status, c.body);
        const auto status = json::parse(run("stable"));
        ASSERT_TRUE(status.is_object()) << status;
        EXPECT_EQ(status["stage"], "current");
        EXPECT_EQ(status["message"], current);
        EXPECT_EQ(status["channel"], "stable");
        EXPECT_EQ(status["target"], kTarget);
        EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "current"}));
        EXPECT_EQ(read_file(channel_file()), "stable");
        EXPECT_EQ(checked(), nullptr);
        EXPECT_FALSE(f.state->updates.busy.load());
    }
    // The component asks for JSON with its own agent.
    const auto request = server.requests().front();
    // The first entry in the log is the feed request of the first case, since the count goes out
    // only for an answered check.
    EXPECT_EQ(request.headers.find("Accept")->second, "application/json");
    EXPECT_EQ(request.user_agent, "Quellora/0.3.0-beta");
}

TEST_F(UpdateCheck, NewerCompatibleReleaseIsKeptWithItsDownloadSize) {
    count_route();
    const auto file = [](const char* name, int size) {
        return fmt::format(R"({{"name":"{}","url":"https://127.0.0.1/f","size":{},"sha256":"{}","signature":"c2ln"}})",
                           name, size, kDigest);
    };
    const std::string engine_b = fmt::format(R"({{"id":"engine-b","manifest":{},"parts":[{},{}]}})",
                                             file("engine.manifest", 10), file("part-0", 200), file("part-1", 300));
    struct Case {
        const char* name;
        std::string contract;
        std::uint64_t size;
    };
    // The installed engine is engine-a. A release that keeps it counts the application's 1000
    // bytes alone, even when a package is listed; one that needs engine-b adds the package's
    // manifest and parts: 1000 + 10 + 200 + 300 = 1510.
    const Case cases[] = {
        {"own engine", contract_json("beta", "engine-a"), 1000},
        {"own engine with a package", contract_json("beta", "engine-a", R"({"id":"engine-a","manifest":)" +
                                                                            file("m", 10) + R"(,"parts":[]})"),
         1000},
        {"other engine", contract_json("beta", "engine-b", engine_b), 1510},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The beta channel takes a pre-release; the failure cases below show the same version
        // refused on stable.
        serve("/feed/beta.json", 200, manifest("0.4.0-rc.1", entry(c.contract)));
        const std::string answer = run("beta");
        const auto status = json::parse(answer);
        ASSERT_TRUE(status.is_object()) << status;
        EXPECT_EQ(status["stage"], "available");
        EXPECT_EQ(status["version"], "0.4.0-rc.1");
        EXPECT_EQ(status["notes"], "Faster tiles.");
        EXPECT_EQ(status["size"], c.size);
        EXPECT_EQ(status["message"], "A compatible signed update is available.");
        ASSERT_NE(checked(), nullptr);
        EXPECT_EQ(checked()->release.download_url, "https://127.0.0.1/app");
        EXPECT_EQ(checked()->release.signature, "c2ln");
        EXPECT_EQ(checked()->config.engine_id, "engine-a");
        // A later status query gives the same text, so the result is stored and not just returned.
        EXPECT_EQ(json::compact(update_status(*f.state, config())), answer);
    }
    // A check that then finds nothing drops the kept release.
    serve("/feed/beta.json", 204, "");
    EXPECT_EQ(json::parse(run("beta"))["stage"], "current");
    EXPECT_EQ(checked(), nullptr);
}

TEST_F(UpdateCheck, FailuresAfterTheRequestEndInError) {
    count_route();
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string message;
    };
    // An empty `message` leaves the wording open; the loop then only checks that the event and the
    // returned error agree.
    const std::vector<Case> cases = {
        {"server error", 500, "{}", "Could not fetch a valid release manifest: 500 Internal Server Error"},
        {"not JSON", 200, "<html>", ""},
        {"newer without this target", 200, manifest("0.4.0", R"("linux-x86_64-rocm-native":{"url":"u","signature":"s"})"),
         "the release manifest has no entry for the target linux-x86_64-cuda-native"},
        {"target without the contract", 200,
         manifest("0.4.0", fmt::format(R"("{}":{{"url":"https://127.0.0.1/app","signature":"c2ln"}})", kTarget)), ""},
        {"pre-release on stable", 200, manifest("0.4.0-rc.1", entry(contract_json("stable", "engine-a"))),
         "This release does not match the installed backend, channel or worker protocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.handle->clear();
        // The file starts on beta while the check asks for stable, so a write by a failed check
        // would be visible.
        write_channel(f.state->paths.raza_dir, "beta");
        serve("/feed/stable.json", c.status, c.body);
        const std::string error = run("stable");
        if (!c.message.empty()) {
            EXPECT_EQ(error, c.message);
        }
        const auto last = json::parse(f.handle->events().back().payload);
        EXPECT_EQ(last["stage"], "error");
        EXPECT_EQ(last["message"], error);
        EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "error"}));
        EXPECT_EQ(read_file(channel_file()), "beta");  // a failed check never changes the channel
        EXPECT_EQ(checked(), nullptr);
        EXPECT_FALSE(f.state->updates.busy.load());
    }
    // A target entry without the contract fails as a JSON error, of which only the prefix is
    // compared. The `run` after << is evaluated only when the expectation fails, to print the
    // text.
    serve("/feed/stable.json", 200, manifest("0.4.0", fmt::format(R"("{}":{{"url":"u","signature":"s"}})", kTarget)));
    EXPECT_TRUE(run("stable").starts_with("invalid JSON: ")) << run("stable");
}

TEST_F(UpdateCheck, AChannelFileThatCannotBeWrittenKeepsNoRelease) {
    count_route();
    // The feed offers a release that would otherwise be kept, so the empty `checked()` at the end
    // comes from the failed write.
    serve("/feed/beta.json", 200, manifest("0.4.0", entry(contract_json("beta", "engine-a"))));
    fs::create_directory(channel_file());  // something in the way
    EXPECT_EQ(run("beta"), "I/O error: Is a directory");
    EXPECT_EQ(json::parse(f.handle->events().back().payload)["stage"], "error");
    EXPECT_EQ(checked(), nullptr);
}

TEST_F(UpdateCheck, AddressFromTheBaseAndItsPlaceholders) {
    count_route();
    serve("/feed/beta.json", 204, "");
    serve("/linux-x86_64-cuda-native/0.3.0-beta/x86_64/beta.json", 204, "");
    UpdateConfig slashes = config();
    // Trailing slashes are dropped before the channel file is added: /feed/// still asks for
    // /feed/beta.json.
    slashes.base_url += "///";
    EXPECT_EQ(json::parse(run("beta", slashes))["stage"], "current");
    UpdateConfig placeholders = config();
    // The three placeholders are spelled with plain braces, upper-case escapes and lower-case
    // escapes; each form must be filled in. The request counts below confirm the exact resulting
    // paths.
    placeholders.base_url = server.url("/{{target}}/%7B%7Bcurrent_version%7D%7D/%7b%7barch%7d%7d");
    EXPECT_EQ(json::parse(run("beta", placeholders))["stage"], "current");
    EXPECT_EQ(server.request_count("/feed/beta.json"), 1u);
    EXPECT_EQ(server.request_count("/linux-x86_64-cuda-native/0.3.0-beta/x86_64/beta.json"), 1u);

    UpdateConfig plain = config();
    // The message shows the channel file already joined to the base, so the scheme is judged on
    // the full address.
    plain.base_url = "http://127.0.0.1:1/feed";
    EXPECT_EQ(run("beta", plain), "The update endpoint must use https: http://127.0.0.1:1/feed/beta.json");
    plain.base_url = "not a url";
    EXPECT_TRUE(run("beta", plain).starts_with("Invalid update URL: ")) << run("beta", plain);
}

TEST_F(UpdateCheck, ASecondCheckWhileOneRunsIsRefused) {
    count_route();
    std::promise<void> release;
    // A shared future can be copied, which std::function asks of the handler that captures it.
    auto released = release.get_future().share();
    server.route("/feed/beta.json", [released](const httplib::Request&, httplib::Response& res) {
        released.wait();
        HttpsFixture::answer(res, 204, "");
    });
    auto first = std::async(std::launch::async, [this] { return run("beta"); });
    // The request is logged on arrival, before the handler answers, so from here the first check
    // is known to be waiting.
    ASSERT_TRUE(eventually([&] { return server.request_count("/feed/beta.json") == 1; }));
    EXPECT_EQ(run("stable"), "An update operation is already running");
    // The refused call has left the status of the running check alone and, as the last line shows,
    // has added no event.
    EXPECT_EQ(update_status(*f.state, config()).stage, "checking");
    // Must come before `first.get()`, which would otherwise wait on an answer that the handler
    // still holds back.
    release.set_value();
    EXPECT_EQ(json::parse(first.get())["stage"], "current");
    EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "current"}));
}

TEST_F(UpdateCheck, TheCountIsSentOncePerAnsweredCheckWhenAllowed) {
    // The handler runs on a server thread, so it and the test thread both take this mutex to reach
    // `counted`.
    std::mutex mutex;
    std::vector<std::string> counted;  // request targets as sent
    server.route("/ping/update-check", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        counted.push_back(req.target);
        HttpsFixture::answer(res, 200, "ok");
    });
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return counted.size();
    };
    serve("/feed/beta.json", 204, "");
    serve("/feed/stable.json", 500, "");
    EXPECT_EQ(json::parse(run("beta"))["stage"], "current");
    run("stable");  // no answer from the endpoint: nothing counted
    run("Beta");    // refused before the request
    // The count may arrive after the check has returned, hence the wait. The pause that follows
    // gives a surplus count time to show up before the exact comparison.
    ASSERT_TRUE(eventually([&] { return count() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard lock(mutex);
        // The endpoint's own query is replaced; "+" would be sent as %2B.
        EXPECT_EQ(counted, (std::vector<std::string>{"/ping/update-check?v=0.3.0-beta&t=linux-x86_64-cuda-native&c=beta"}));
    }
    const auto pings = server.requests();
    // `path` carries no query, unlike the `target` compared above.
    const auto ping = std::find_if(pings.begin(), pings.end(), [](const auto& r) { return r.path == "/ping/update-check"; });
    ASSERT_NE(ping, pings.end());
    EXPECT_EQ(ping->user_agent, "Quellora/0.3.0-beta");

    // First the setting alone holds the count back; then it is on again and the odd target alone
    // does. Both checks must leave the total at 1, from the first beta check.
    state::lock(f.state->settings)->anonymous_update_count = false;
    EXPECT_EQ(json::parse(run("beta"))["stage"], "current");
    UpdateConfig odd = config();
    odd.backend = "cu da";  // a target with a space is not sent
    state::lock(f.state->settings)->anonymous_update_count = true;
    run("beta", odd);
    // No request is expected, so there is no condition to wait for, only a fixed time in which a
    // wrong one could arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count(), 1u);
}

}  // namespace
}  // namespace quellora::updates
