/*
 * Runs download_one and its helper rules against a fixture HTTPS server, checking the error text,
 * the files left on disk, the Range headers sent and the progress reports. Transfer ties one
 * download together: it derives digest and sizes from a body, builds a client that accepts the
 * fixture's certificate and turns a thrown AppError into a string. Routes and planted files must
 * be in place before the call, since existing files decide what is requested. The last two tests
 * call the install, range, naming and space rules directly.
 */
#include "delivery/models/downloads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "delivery/models/model_files.hpp"
#include "support/file_text.hpp"
#include "support/https_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using downloads::FileTransfer;
using test_support::HttpsFixture;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Repeats every 23 bytes, 'a' to 'w' by default. With the same seed a shorter result is a prefix
// of a longer one, so bytes_of(250) starts with bytes_of(200); another seed gives equal length but
// different content.
std::string bytes_of(std::size_t n, char seed = 'a') {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i % 23);
    return out;
}

std::string digest_of(const std::string& bytes) {
    TempDir dir;
    write_file(dir / "f", bytes);
    return catalog::sha256_file(dir / "f");
}

// A transfer of `body` from /file into `dir`/model.bin, with pauses of a millisecond.
struct Transfer {
    HttpsFixture& server;
    TempDir dir;
    std::string body;
    FileTransfer file;
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::vector<std::uint64_t> reports;
    std::shared_ptr<downloads::HttpsClient> client;

    Transfer(HttpsFixture& s, std::string b) : server(s), body(std::move(b)) {
        file.url = server.url("/file");
        file.destination = dir / "model.bin";
        file.sha256 = digest_of(body);
        file.size = body.size();
        file.total = body.size();
        downloads::ClientOptions options;
        options.ca_bundle = server.ca_bundle();
        // A second of near silence ends an attempt, so the stall test gets through its four
        // attempts long before its handler's 30 second wait is over.
        options.low_speed_time = std::chrono::seconds(1);
        client = downloads::secure_client(options);
    }
    fs::path partial() const { return dir / "model.bin.part"; }
    // The error text, "" on success.
    std::string run() {
        // Only AppError becomes text; an exception of another type leaves run() and fails the
        // test.
        try {
            downloads::download_one(
                *client, file, cancel,
                [&](std::uint64_t done, std::uint64_t) {
                    std::lock_guard lock(mutex);
                    reports.push_back(done);
                },
                downloads::TransferTiming{std::chrono::milliseconds(1)});
            return "";
        } catch (const AppError& e) {
            return e.display();
        }
    }
};

// The resume offset asked for, from a Range header ("bytes=150-" → 150; none → 0).
std::size_t offset_of(const httplib::Request& req) {
    // The value starts with the six characters `bytes=`, and stoul stops at the dash, so
    // `bytes=150-` is cut to `150-` and gives 150.
    const auto range = req.get_header_value("Range");
    return range.empty() ? 0 : std::stoul(range.substr(6));
}

// One row: the state before the call, the server's script and what must hold afterwards. In
// `ranges`, {""} means one request without a Range header, while {} means that no request was
// made.
struct Scenario {
    std::string name;
    std::string partial_before;  // bytes of the partial file before the call; "" for none
    // Scripts /file given the whole body and how many requests came before this one.
    std::function<void(const httplib::Request&, httplib::Response&, const std::string& body, std::size_t n)> serve;
    std::string error;            // "" for success
    long partial_after;           // length of the partial file after the call; -1 when absent
    std::vector<std::string> ranges;  // Range header of each request
    // A 200 byte body is far below the 4 MiB reporting step, so a success gives just the final
    // {200} and a failure gives nothing.
    std::vector<std::uint64_t> progress;
};

// Answers as a server that supports resuming. For 200 bytes and offset 100 it sends the last 100
// as 206 with `bytes 100-199/200`; the end is inclusive, hence size minus one. Offset 0 gets a
// plain 200.
void honour_range(const httplib::Request& req, httplib::Response& res, const std::string& body) {
    const std::size_t from = offset_of(req);
    if (from == 0) return HttpsFixture::answer(res, 200, body);
    HttpsFixture::answer(res, 206, body.substr(from));
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                        std::to_string(body.size()));
}

const std::string kFourAttempts = "download did not complete after four attempts: ";

// The rows show what becomes of the partial file. A refused range reply leaves its 100 bytes for
// the next attempt, an overlong body empties it so that the next request has no Range, and an HTTP
// error status creates none. A partial of the full size is checked against the digest without a
// request and removed when it doesn't match. A fresh server and folder per row keep request logs
// and leftovers apart.
TEST(DownloadOne, ScenarioTable) {
    const std::string body = bytes_of(200);
    const std::string head100 = body.substr(0, 100);
    const std::vector<Scenario> scenarios = {
        {"fresh download", "", [](auto& req, auto& res, auto& b, auto) { honour_range(req, res, b); }, "", -1, {""}, {200}},
        {"range honoured with 206 appends", head100,
         [](auto& req, auto& res, auto& b, auto) { honour_range(req, res, b); }, "", -1, {"bytes=100-"}, {200}},
        {"range ignored with 200 starts over", head100,
         [](auto&, auto& res, auto& b, auto) { HttpsFixture::answer(res, 200, b); }, "", -1, {"bytes=100-"}, {200}},
        {"206 without Content-Range", head100,
         [](auto&, auto& res, auto& b, auto) { HttpsFixture::answer(res, 206, b.substr(100)); },
         kFourAttempts + "model server returned an invalid resume range", 100,
         {"bytes=100-", "bytes=100-", "bytes=100-", "bytes=100-"}, {}},
        {"206 with a range from the wrong start", head100,
         [](auto&, auto& res, auto& b, auto) {
             // Sends everything from offset 0 though 100 was asked for. Appending it would give
             // 300 bytes with the first half doubled, so the partial must stay at 100.
             HttpsFixture::answer(res, 206, b);
             res.set_header("Content-Range", "bytes 0-199/200");
         },
         kFourAttempts + "model server returned an invalid resume range", 100,
         {"bytes=100-", "bytes=100-", "bytes=100-", "bytes=100-"}, {}},
        {"one byte too many", "",
         [](auto&, auto& res, auto& b, auto) { HttpsFixture::answer(res, 200, b + "!"); },
         kFourAttempts + "model server sent more data than expected", 0, {"", "", "", ""}, {}},
        {"a short body, then a resumed attempt", "",
         [](auto& req, auto& res, auto& b, auto n) {
             // The reply ends normally but is 50 bytes short, so the size comparison has to notice
             // it; the 150 bytes are kept and resumed from.
             if (n == 0) return HttpsFixture::answer(res, 200, b.substr(0, 150));
             honour_range(req, res, b);
         },
         "", -1, {"", "bytes=150-"}, {200}},
        {"a connection cut part-way, then a resumed attempt", "",
         [](auto& req, auto& res, auto& b, auto n) {
             if (n == 0) return HttpsFixture::answer_cut(res, 200, b, 120);
             honour_range(req, res, b);
         },
         "", -1, {"", "bytes=120-"}, {200}},
        {"404 four times", "", [](auto&, auto& res, auto&, auto) { HttpsFixture::answer(res, 404, "gone"); },
         kFourAttempts + "model server returned HTTP 404 Not Found", -1, {"", "", "", ""}, {}},
        {"a redirect to http is not followed", "",
         [](auto&, auto& res, auto&, auto) { HttpsFixture::redirect(res, 301, "http://127.0.0.1:9/file"); },
         kFourAttempts + "model server returned HTTP 301 Moved Permanently", -1, {"", "", "", ""}, {}},
        {"partial of the declared size with wrong content", bytes_of(200, 'A'),
         [](auto&, auto& res, auto& b, auto) { HttpsFixture::answer(res, 200, b); },
         "download checksum mismatch; the untrusted partial file was removed", -1, {}, {}},
        {"an oversized partial is dropped and fetched again", bytes_of(250),
         [](auto& req, auto& res, auto& b, auto) { honour_range(req, res, b); }, "", -1, {""}, {200}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        HttpsFixture server;
        Transfer t(server, body);
        // Atomic because handlers run on the server's threads. The post-increment hands the script
        // 0 on the first request, which the rows with a special first reply test for.
        std::atomic<std::size_t> served{0};
        server.route("/file", [&](const httplib::Request& req, httplib::Response& res) {
            s.serve(req, res, body, served++);
        });
        if (!s.partial_before.empty()) write_file(t.partial(), s.partial_before);

        EXPECT_EQ(t.run(), s.error);
        if (s.error.empty()) {
            EXPECT_EQ(read_file(t.file.destination), body);
        }
        if (s.partial_after < 0) {
            EXPECT_FALSE(fs::exists(t.partial()));
        } else {
            EXPECT_EQ(fs::file_size(t.partial()), static_cast<std::uintmax_t>(s.partial_after));
            // What is kept has to be a true prefix of the body, or a later resume would append to
            // wrong bytes and fail the digest check.
            EXPECT_EQ(read_file(t.partial()), body.substr(0, s.partial_after));
        }
        EXPECT_EQ(server.ranges("/file"), s.ranges);
        EXPECT_EQ(t.reports, s.progress);
    }
}

// The outcome is the same for each planted entry: it is dropped, the body is fetched from offset 0
// and a regular file is installed, while a link's target keeps its bytes. Even a link to the
// complete file isn't taken as a finished download.
TEST(DownloadOne, SomethingPlantedAtThePartialNameIsNeverWrittenThroughNorInstalled) {
    const std::string body = bytes_of(200);
    struct Case {
        std::string name;
        std::string outside;  // the target of a link planted at the partial name; "" plants a folder
        bool honour_range;
    };
    const std::vector<Case> cases = {
        {"link to a prefix, range honoured", body.substr(0, 100), true},
        {"link to a prefix, range ignored", body.substr(0, 100), false},
        {"link to the complete file", body, true},
        {"link to another file of the declared size", bytes_of(200, 'A'), false},
        {"link to a longer file", bytes_of(300), true},
        {"an empty folder", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsFixture server;
        Transfer t(server, body);
        server.route("/file", [&](const httplib::Request& req, httplib::Response& res) {
            if (c.honour_range) return honour_range(req, res, body);
            HttpsFixture::answer(res, 200, body);
        });
        TempDir elsewhere;
        const fs::path outside = elsewhere / "outside.bin";
        if (c.outside.empty()) {
            fs::create_directory(t.partial());
        } else {
            write_file(outside, c.outside);
            fs::create_symlink(outside, t.partial());
        }

        EXPECT_EQ(t.run(), "");
        // symlink_status looks at the entry itself; fs::status would follow an installed link and
        // report its target as a regular file.
        EXPECT_EQ(fs::symlink_status(t.file.destination).type(), fs::file_type::regular);
        EXPECT_EQ(read_file(t.file.destination), body);
        if (!c.outside.empty()) {
            EXPECT_EQ(read_file(outside), c.outside);
        }
        EXPECT_EQ(server.ranges("/file"), std::vector<std::string>{""});  // the link's bytes were not counted
        // A plain exists() on the path would also be false for a dangling link; this form shows
        // that no entry is left.
        EXPECT_FALSE(fs::exists(fs::symlink_status(t.partial())));
    }

    // A folder with content is refused, and nothing is installed.
    HttpsFixture server;
    Transfer t(server, body);
    server.route("/file", [&](const auto&, auto& res) { HttpsFixture::answer(res, 200, body); });
    write_file(t.partial() / "kept", "x");
    EXPECT_EQ(t.run().rfind(kFourAttempts + "I/O error: ", 0), 0u);
    EXPECT_EQ(read_file(t.partial() / "kept"), "x");
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.file.destination)));
}

// With /r9 answering 200, a start at /r0 takes nine hops, the last from /r8 to /r9, and passes.
// Registering /r9 again as a redirect adds a tenth hop, which isn't followed: its 302 becomes the
// error and /r10 gets no request.
TEST(DownloadOne, NineRedirectsAreFollowedAndTheTenthFailsTheAttempt) {
    HttpsFixture server;
    const std::string body = bytes_of(64);
    for (int n = 0; n < 10; ++n) {
        server.route("/r" + std::to_string(n), [&server, n](const auto&, auto& res) {
            HttpsFixture::redirect(res, 302, server.url("/r" + std::to_string(n + 1)));
        });
    }
    server.route("/r10", [&](const auto&, auto& res) { HttpsFixture::answer(res, 200, body); });
    server.route("/r9", [&](const auto&, auto& res) { HttpsFixture::answer(res, 200, body); });

    Transfer nine(server, body);
    nine.file.url = server.url("/r0");
    EXPECT_EQ(nine.run(), "");

    server.route("/r9", [&](const auto&, auto& res) { HttpsFixture::redirect(res, 302, server.url("/r10")); });
    Transfer ten(server, body);
    ten.file.url = server.url("/r0");
    EXPECT_EQ(ten.run(), kFourAttempts + "model server returned HTTP 302 Found");
    EXPECT_EQ(server.request_count("/r10"), 0u);
}

TEST(DownloadOne, AStallFailsAsANetworkAttemptAndCancelEndsItWithinASecond) {
    HttpsFixture server;
    const std::string body = bytes_of(200);
    // Sends 50 bytes and then nothing while keeping the connection open.
    server.route("/file", [&](const auto&, auto& res) {
        res.status = 200;
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            // The handler ignores Range and replies 200, so each retry starts over and ends with
            // the same 50 bytes. That is why the later requests all ask for `bytes=50-` and not
            // for a growing offset.
            sink.write(body.data(), 50);
            server.wait_while_running(std::chrono::seconds(30));
            return false;
        });
    });

    Transfer stalled(server, body);
    const std::string error = stalled.run();
    EXPECT_EQ(error.rfind(kFourAttempts + "network error: ", 0), 0u) << error;
    EXPECT_EQ(read_file(stalled.partial()), body.substr(0, 50));  // kept for the next call
    EXPECT_EQ(server.ranges("/file"), (std::vector<std::string>{"", "bytes=50-", "bytes=50-", "bytes=50-"}));

    server.clear_requests();
    Transfer cancelled(server, body);
    std::thread canceller([&] {
        // Leaves time for the 50 bytes to arrive but stays short of the one second speed limit, so
        // the cancel and not a timeout ends the request.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled.cancel.store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(cancelled.run(), "download cancelled");
    // The cancel comes at about 300 ms and may take up to a second to be noticed: 300 + 1000 =
    // 1300.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1300));
    // Joined before `cancelled` goes out of scope, as the thread holds a reference to it.
    canceller.join();
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(fs::file_size(cancelled.partial()), 50u);
}

// A full 5 second pause would break the 2 second limit, so passing shows that the flag is looked
// at while waiting. download_one is called directly because run() fixes the pause at one
// millisecond.
TEST(DownloadOne, CancelDuringThePauseBetweenAttemptsStopsAtOnce) {
    HttpsFixture server;
    server.route("/file", [](const auto&, auto& res) { HttpsFixture::answer(res, 503, "busy"); });
    Transfer t(server, bytes_of(10));
    std::thread canceller([&] {
        while (server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Set once the server has logged a request, so the cancel can't come before the first
        // attempt.
        t.cancel.store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    try {
        downloads::download_one(*t.client, t.file, t.cancel, {}, downloads::TransferTiming{std::chrono::seconds(5)});
    } catch (const AppError& e) {
        error = e.display();
    }
    canceller.join();
    EXPECT_EQ(error, "download cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(server.request_count(), 1u);
}

// Progress starts from 1000 bytes of earlier files plus 3 MiB on disk. The first report is due at
// 3 + 4 = 7 MiB; the next step would be 11 MiB, past the end, so the second report is the final
// one at 10 MiB.
TEST(DownloadOne, ReportsEveryFourMebibytesFromTheResumeOffsetPlusEarlierFiles) {
    HttpsFixture server;
    const std::string body = bytes_of(10u << 20);
    server.route("/file", [&](const auto& req, auto& res) { honour_range(req, res, body); });
    Transfer t(server, body);
    t.file.completed = 1000;
    t.file.total = 1000 + body.size();
    write_file(t.partial(), body.substr(0, 3u << 20));
    EXPECT_EQ(t.run(), "");
    // The first report comes once 4 MiB have been written since the resume offset (within the
    // chunk that crossed the line).
    ASSERT_EQ(t.reports.size(), 2u);
    EXPECT_GE(t.reports[0], 1000u + (7u << 20));
    EXPECT_LT(t.reports[0], 1000u + (7u << 20) + 65536);
    EXPECT_EQ(t.reports[1], 1000u + (10u << 20));
}

// A destination that already matches ends the call before the network, the partial file or the
// callback is used. Bad metadata is refused before the destination's folder is created.
TEST(DownloadOne, AVerifiedDestinationNeedsNoRequestAndBadMetadataTouchesNothing) {
    HttpsFixture server;
    const std::string body = bytes_of(100);
    Transfer t(server, body);
    write_file(t.file.destination, body);
    write_file(t.partial(), "left alone");
    t.file.sha256 = digest_of(body);
    for (auto& c : t.file.sha256) c = static_cast<char>(std::toupper(c));  // either case passes
    EXPECT_EQ(t.run(), "");
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(read_file(t.partial()), "left alone");
    EXPECT_TRUE(t.reports.empty());

    const std::string good = t.file.url;
    const std::string digest = t.file.sha256;
    struct Bad {
        std::string url;
        std::uint64_t size;
        std::string sha256;
        std::string error;
    };
    // Each row breaks one thing, so the message shows which check fired. A password with an empty
    // user name still counts as credentials, and the last digest has 63 characters instead of 64.
    const Bad cases[] = {
        {"not a url", 100, digest, "model catalog contains an invalid URL"},
        {"http://127.0.0.1/file", 100, digest, "model downloads require HTTPS"},
        {"https://user@127.0.0.1/file", 100, digest, "model download URLs must not contain credentials"},
        {"https://:secret@127.0.0.1/file", 100, digest, "model download URLs must not contain credentials"},
        {good, 0, digest, "model catalog is missing a valid size or SHA-256 digest"},
        {good, 100, digest.substr(1), "model catalog is missing a valid size or SHA-256 digest"},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.url);
        TempDir dir;
        FileTransfer file{bad.url, dir / "sub" / "m.bin", bad.sha256, bad.size, 0, bad.size};
        std::atomic<bool> cancel{false};
        try {
            downloads::download_one(*t.client, file, cancel, {});
            ADD_FAILURE() << "accepted";
        } catch (const AppError& e) {
            EXPECT_EQ(e.display(), bad.error);
        }
        EXPECT_FALSE(fs::exists(dir / "sub"));
    }
}

TEST(DownloadOne, InstallReplacesTheDestinationInOneStepAndDropsAnOrphanedCopy) {
    TempDir dir;
    write_file(dir / "m.bin", "old");
    write_file(dir / "m.bin.part", "new");
    write_file(dir / "m.bin.replaced", "orphan of an older run");
    downloads::install_atomically(dir / "m.bin.part", dir / "m.bin");
    EXPECT_EQ(read_file(dir / "m.bin"), "new");
    EXPECT_FALSE(fs::exists(dir / "m.bin.part"));
    EXPECT_FALSE(fs::exists(dir / "m.bin.replaced"));

    // A link is never renamed into place, even one to a file with the right bytes.
    write_file(dir / "elsewhere", "new");
    fs::create_symlink(dir / "elsewhere", dir / "l.bin.part");
    write_file(dir / "l.bin", "old");
    EXPECT_THROW(downloads::install_atomically(dir / "l.bin.part", dir / "l.bin"), AppError);
    EXPECT_EQ(fs::symlink_status(dir / "l.bin").type(), fs::file_type::regular);
    EXPECT_EQ(read_file(dir / "l.bin"), "old");

    // Something in the way of the rename: the old destination stays as it was.
    fs::create_directories(dir / "d.bin" / "child");
    write_file(dir / "d.bin.part", "new");
    // A file can't be renamed onto a folder that has content, so the install throws; the partial
    // stays, and the finished download isn't lost.
    EXPECT_THROW(downloads::install_atomically(dir / "d.bin.part", dir / "d.bin"), AppError);
    EXPECT_TRUE(fs::is_directory(dir / "d.bin" / "child"));
    EXPECT_EQ(read_file(dir / "d.bin.part"), "new");
}

TEST(DownloadRules, ContentRangePartialNamesAndFreeSpace) {
    struct Range {
        std::string header;
        bool valid;
    };
    // Checked for a resume at 100 of 200 bytes: the start must be 100, the total 200 and the end
    // from 100 to 199, so 149 passes though it stops short. Plus signs are accepted; an upper-case
    // unit, a second space, the total `*` and a number too large for 64 bits are not.
    const Range ranges[] = {
        {"bytes 100-199/200", true},  {"bytes 100-149/200", true},  {"bytes +100-+199/+200", true},
        {"bytes 0-199/200", false},   {"bytes 100-199/*", false},   {"bytes 100-200/200", false},
        {"bytes 100-99/200", false},  {"Bytes 100-199/200", false}, {"bytes 100-199/201", false},
        {"bytes  100-199/200", false}, {"bytes 100-199", false},    {"bytes 100-99999999999999999999/200", false},
    };
    for (const auto& r : ranges) EXPECT_EQ(downloads::valid_content_range(r.header, 100, 200), r.valid) << r.header;

    EXPECT_EQ(downloads::partial_path("/m/x.safetensors"), "/m/x.safetensors.part");
    // Without an extension, `.download` goes in front of `.part`. For std::filesystem a leading
    // dot starts no extension, so `.hidden` is treated the same way.
    EXPECT_EQ(downloads::partial_path("/m/x"), "/m/x.download.part");
    EXPECT_EQ(downloads::partial_path("/m/.hidden"), "/m/.hidden.download.part");
    EXPECT_EQ(downloads::appended_path("/m/x.safetensors", ".replaced"), "/m/x.safetensors.replaced");

    // The need is the bytes still to fetch plus 15 percent: (1000 - 400) MB * 1.15 = 690 MB. A
    // partial larger than the file counts as nothing, giving the full 1150 MB. At the largest size
    // the result stays at the maximum, where adding the margin would wrap round to a smaller
    // number.
    EXPECT_EQ(downloads::space_needed(1'000'000'000, std::nullopt), 1'150'000'000u);
    EXPECT_EQ(downloads::space_needed(1'000'000'000, 400'000'000), 690'000'000u);
    EXPECT_EQ(downloads::space_needed(1'000'000'000, 1'000'000'001), 1'150'000'000u);
    EXPECT_EQ(downloads::space_needed(UINT64_MAX, std::nullopt), UINT64_MAX);
    try {
        downloads::require_space(1'150'000'000, 600'000'000);
        ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
        EXPECT_EQ(e.display(), "not enough disk space: need about 1150 MB more, but only 600 MB is free");
    }
    // Exactly enough space passes; a shortfall throws.
    EXPECT_NO_THROW(downloads::require_space(600'000'000, 600'000'000));
}

}  // namespace
}  // namespace quellora
