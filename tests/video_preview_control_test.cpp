// Playback copies: which files need one, the cache key, the request protocol, and conversions run
// by a scripted converter (progress lines, junk, exit codes, limits, escaped helpers, exit).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "core/error.hpp"
#include "media/video_preview.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quellora::media {
namespace {

using namespace std::chrono_literals;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The converter: behaves as CONVERTER_MODE says; the last argument is the output path.
constexpr const char* kConverter = R"SH(#!/bin/bash
out="${@: -1}"
echo $$ > "$CONVERTER_PID_FILE"
case "$CONVERTER_MODE" in
  ok)
    printf '{"stage":"converting","frame":1,"total":2}\n'
    printf 'not json\n\n'
    printf '\xff\xfe{}\n'
    printf '[1,2]\n42\n"text"\n'
    printf 'null\n'
    printf '{"stage":"done","frame":2,"request_id":"from-helper"}'
    printf 'video' > "$out" ;;
  fail) printf '\n   the codec said no \n\n' >&2; exit 1 ;;
  padded) printf 'a%.0s' $(seq 8191) >&2; printf '\xc3\xa9 tail' >&2; exit 2 ;;
  empty) : > "$out" ;;
  nothing) ;;
  sleep) exec sleep 30 ;;
  escaped) setsid sleep 8 & printf 'video' > "$out" ;;
  sparse) truncate -s 5000 "$(dirname "$out")/partial"; exec sleep 30 ;;
esac
)SH";

// Runs the script above as the converter and tells whether its process still exists. `dir` comes
// first because `script` and `pid_file` are built from it. The `sleep` and `sparse` modes use
// `exec`, so the recorded pid stays that of the sleeping process.
struct Converter {
    TempDir dir;
    std::filesystem::path script = dir / "converter.sh";
    std::filesystem::path pid_file = dir / "converter.pid";
    Converter() {
        write_file(script, kConverter);
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    util::Command command(const std::string& mode) const {
        util::Command c{"/bin/bash", {script.native()}, std::nullopt, {}};
        c.set_env("CONVERTER_MODE", mode);
        c.set_env("CONVERTER_PID_FILE", pid_file.native());
        return c;
    }
    // Signal 0 sends nothing and only tests that the pid exists. A child that ended but was not
    // reaped still exists, so false after a run means it was reaped too. Empty text counts as not
    // alive and never reaches `std::stoi`, which would throw on it.
    bool converter_alive() const {
        auto text = read_file(pid_file);
        return !text.empty() && ::kill(std::stoi(text), 0) == 0;
    }
};

// The short poll and reader grace keep each run quick. The 20 s limit lies below the 30 s the
// script sleeps, so a converter that is not stopped otherwise meets the limit before it ends by
// itself.
PlaybackLimits quick_limits() {
    PlaybackLimits limits;
    limits.poll = 5ms;
    limits.reader_grace = 200ms;
    limits.time_limit = 20s;
    return limits;
}

// A call that does not throw gives "(no error)", so comparing with an expected message fails
// visibly. Only `AppError` is caught; another exception leaves this function, and inside a test's
// thread it would end the program.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const AppError& e) {
        return e.display();
    }
    return "(no error)";
}

// Member order matters: `work` and `source` are built from `dir`, and `control` is destroyed
// before `dir`, whose folder holds its cache.
struct Conversions {
    TempDir dir;
    Converter converter;
    VideoPreviewControl control{quick_limits()};
    std::filesystem::path work = dir / "raza" / "work";
    std::filesystem::path source = dir / "clip.mkv";
    std::vector<json::Value> progress;
    std::mutex progress_mutex;

    Conversions() { write_file(source, "source bytes"); }

    // Without a flag the run gets a fresh one that is not set. Progress is appended under the
    // mutex, so the callback may come from another thread than the caller's; tests read `progress`
    // after this returns.
    std::filesystem::path convert(const std::string& mode, const CancelFlag& flag = nullptr) {
        auto cancel = flag ? flag : std::make_shared<std::atomic<bool>>(false);
        return control.convert(source, work, converter.command(mode), cancel, [this](json::Value v) {
            std::lock_guard lock(progress_mutex);
            progress.push_back(std::move(v));
        });
    }
};

TEST(PlaybackCopies, NeedConversionByExtension) {
    struct Case {
        const char* path;
        bool needs;
    };
    // The extension is what `std::filesystem` takes it to be: "/v/.mp4" is a name without one, and
    // "/v/a.mp4.part" has ".part", so both need a copy. Letter case does not matter.
    const Case cases[] = {
        {"/v/a.mp4", false}, {"/v/a.MOV", false}, {"/v/a.M4v", false}, {"/v/a.webm", true}, {"/v/a.mkv", true},
        {"/v/a.", true},     {"/v/a", true},      {"/v/.mp4", true},   {"/v/a.mp4.part", true},
        {"/v/a.\xff", true},
    };
    for (const Case& c : cases) EXPECT_EQ(video_preview::needs_conversion(c.path), c.needs) << c.path;
}

TEST(PlaybackCopies, CacheKeyFollowsPathSizeAndTime) {
    TempDir dir;
    auto a = dir / "a.mkv";
    write_file(a, "12345");
    const auto key = video_preview::cache_key(a);
    // 64 characters of key followed by the five of ".webm".
    EXPECT_EQ(key.size(), 64u + 5u);
    EXPECT_TRUE(key.ends_with(".webm"));
    EXPECT_EQ(video_preview::cache_key(a), key);
    // Path and size stay the same here, so only the time can change the key.
    std::filesystem::last_write_time(a, std::filesystem::last_write_time(a) + 1s);
    EXPECT_NE(video_preview::cache_key(a), key);  // touched: converted again
    // Names that differ only in bytes that are not UTF-8 never share a copy.
    auto b = dir / "\xff.mkv", c = dir / "\xfe.mkv";
    write_file(b, "same");
    write_file(c, "same");
    // Size is equal already; with equal times too, the names are the only difference left.
    std::filesystem::last_write_time(c, std::filesystem::last_write_time(b));
    EXPECT_NE(video_preview::cache_key(b), video_preview::cache_key(c));
    EXPECT_THROW(video_preview::cache_key(dir / "missing.mkv"), AppError);
}

TEST(PlaybackCopies, RequestsCancelTheirPredecessorAndOnlyTheirOwnId) {
    VideoPreviewControl control;
    EXPECT_EQ(error_of([&] { control.begin(""); }), "invalid playback request");
    EXPECT_EQ(error_of([&] { control.begin(std::string(129, 'r')); }), "invalid playback request");
    // 128 characters is the longest id accepted; the 129 above are refused.
    auto first = control.begin(std::string(128, 'r'));
    auto second = control.begin("second");
    EXPECT_TRUE(first->load());
    EXPECT_FALSE(second->load());
    control.cancel("other");
    EXPECT_FALSE(second->load());
    control.cancel("second");
    EXPECT_TRUE(second->load());
    control.shutdown();
    // After `shutdown` even a well-formed id is refused, with the same message as a malformed one.
    EXPECT_EQ(error_of([&] { control.begin("third"); }), "invalid playback request");
}

TEST(PlaybackCopies, ConvertsOnceAndForwardsOnlyObjectLines) {
    Conversions s;
    auto copy = s.convert("ok");
    EXPECT_EQ(read_file(copy), "video");
    // The copy lies at work/playback-…/name, so two steps up lead back to the work folder.
    EXPECT_EQ(copy.parent_path().parent_path(), s.work);
    EXPECT_TRUE(copy.parent_path().filename().native().starts_with("playback-"));
    // The script prints nine lines. Six are dropped without ending the run: the plain text, the
    // blank line, the bytes that are not UTF-8, the array, the number and the string.
    ASSERT_EQ(s.progress.size(), 3u);  // the object, null as {}, the unterminated last object
    EXPECT_EQ(s.progress[0]["frame"], 1);
    EXPECT_EQ(s.progress[1], json::Value::object());
    EXPECT_EQ(s.progress[2]["stage"], "done");
    // A cached copy needs no converter.
    EXPECT_EQ(s.convert("fail"), copy);
    // Nothing but the copy (and the owner mark) is left in the cache.
    std::size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(copy.parent_path())) entries += e.path() != copy;
    EXPECT_EQ(entries, 1u);
}

TEST(PlaybackCopies, ConverterFailuresGiveTheirMessages) {
    struct Case {
        const char* mode;
        std::string message;
    };
    // Error text is trimmed at both ends, as `fail` shows. `empty` and `nothing` both exit with 0,
    // so the output file itself must be checked. `padded` writes 8191 + 2 + 5 = 8198 bytes; the
    // first 8192 end after one byte of the two-byte character, which becomes U+FFFD, and " tail"
    // is lost.
    const Case cases[] = {
        {"fail", "Could not create a compatible playback copy: the codec said no"},
        {"empty", "Playback converter produced no video."},
        {"nothing", "Playback converter produced no video."},
        // The kept 8 KiB end inside a character: the text is kept, the cut marked.
        {"padded", "Could not create a compatible playback copy: " + std::string(8191, 'a') + "\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        // Fresh for each mode, so no copy or work folder of an earlier case is found.
        Conversions s;
        EXPECT_EQ(error_of([&] { s.convert(c.mode); }), c.message) << c.mode;
        // The work folder is gone; the source untouched.
        for (auto& cache : std::filesystem::directory_iterator(s.work))
            for (auto& e : std::filesystem::directory_iterator(cache))
                EXPECT_FALSE(e.path().filename().native().starts_with("converting-")) << c.mode;
        EXPECT_EQ(read_file(s.source), "source bytes");
    }
}

TEST(PlaybackCopies, OneLimitWinsPerPoll) {
    struct Case {
        const char* name;
        bool cancelled;
        std::chrono::milliseconds time_limit;
        bool over_disk;
        std::string message;
    };
    // Each case drops the condition that won the one before, which fixes the order: cancel, then
    // time, then disk. A limit of 0 ms is used up at the first poll.
    const Case cases[] = {
        {"all three", true, 0ms, true, "Playback conversion cancelled."},
        {"time and disk", false, 0ms, true,
         "Playback conversion exceeded 30 minutes. Open the saved video in an external player."},
        {"disk", false, 20s, true, "Playback copy exceeded its disk budget. Open the saved video in an external player."},
    };
    for (const Case& c : cases) {
        Converter converter;
        TempDir work;
        if (c.over_disk) {
            std::ofstream big(work / "partial");
            // Seeking to 4999 and writing one byte gives a length of 5000, over the limit of 4000.
            big.seekp(4999);
            big.put('x');  // sparse: length counts, not blocks
        }
        PlaybackLimits limits = quick_limits();
        limits.time_limit = c.time_limit;
        limits.copy_disk_limit = 4000;
        std::atomic<bool> cancel{c.cancelled};
        EXPECT_EQ(error_of([&] {
                      video_preview::run_conversion(converter.command("sleep"), work.path(), cancel, [](json::Value) {},
                                                    limits);
                  }),
                  c.message)
            << c.name;
        EXPECT_FALSE(converter.converter_alive()) << c.name;
    }
    // A converter growing its work folder past the limit is stopped.
    Converter converter;
    TempDir work;
    PlaybackLimits limits = quick_limits();
    limits.copy_disk_limit = 4000;
    std::atomic<bool> cancel{false};
    util::Command growing = converter.command("sparse");
    // `run_conversion` is called directly, so the arguments are added here. The output path must
    // be last: the script takes its folder from it and grows `partial` there to 5000 bytes.
    growing.args.insert(growing.args.end(), {"--video-playback-preview", "in.mkv", (work / "preview.webm").native()});
    EXPECT_EQ(error_of([&] { video_preview::run_conversion(growing, work.path(), cancel, [](json::Value) {}, limits); }),
              "Playback copy exceeded its disk budget. Open the saved video in an external player.");
}

TEST(PlaybackCopies, CacheBudgetCountsTheReserve) {
    Conversions s;
    PlaybackLimits limits = quick_limits();
    // A new conversion starts only while the bytes in the cache plus the reserve fit the budget:
    // 60 + 40 = 100 passes, 65 + 40 = 105 does not.
    limits.cache_budget = 100;
    limits.copy_reserve = 40;
    VideoPreviewControl control(limits);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Leaves the five bytes of "video" in the cache, the 5 in the sum below.
    auto cached = control.convert(s.source, s.work, s.converter.command("ok"), flag, [](json::Value) {});
    const auto cache = cached.parent_path();
    write_file(cache / "filler", std::string(55, 'f'));  // 5 + 55 = 60: exactly at the limit
    write_file(s.dir / "b.mkv", "b");
    EXPECT_NO_THROW(control.convert(s.dir / "b.mkv", s.work, s.converter.command("ok"), flag, [](json::Value) {}));
    // 65 now: full for a new file, while a cached one is still handed out.
    write_file(s.dir / "c.mkv", "c");
    EXPECT_EQ(error_of([&] { control.convert(s.dir / "c.mkv", s.work, s.converter.command("ok"), flag, [](json::Value) {}); }),
              "Playback cache is full. Restart Quellora to clear temporary playback copies; saved exports remain "
              "available.");
    // The lookup comes before the budget check, so a full cache does not block a copy already
    // made.
    EXPECT_EQ(control.convert(s.source, s.work, s.converter.command("fail"), flag, [](json::Value) {}), cached);
}

TEST(PlaybackCopies, ASecondRequestCancelsTheRunningConversion) {
    Conversions s;
    auto first = s.control.begin("first");
    std::string first_error;
    // The loop below waits for the script's pid, so the cancel meets a running converter and not a
    // conversion yet to start.
    std::thread running([&] { first_error = error_of([&] { s.convert("sleep", first); }); });
    while (!s.converter.converter_alive()) std::this_thread::sleep_for(5ms);
    auto second = s.control.begin("second");
    // `first_error` is written by the thread and may be read only after the join.
    running.join();
    EXPECT_EQ(first_error, "Playback conversion cancelled.");
    EXPECT_FALSE(s.converter.converter_alive());
    // The second request's flag is untouched by the cancel of the first, and the same control
    // converts again.
    EXPECT_EQ(read_file(s.convert("ok", second)), "video");
}

TEST(PlaybackCopies, AHelperHoldingTheOutputPipeDoesNotHoldTheConversion) {
    Conversions s;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_file(s.convert("escaped")), "video");
    // The `setsid` helper inherits the output pipe and keeps it open for 8 s after the script
    // exits. Waiting for the end of the pipe would take that long; the 200 ms reader grace cuts it
    // short, and 4 s tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(PlaybackCopies, ExitDuringAConversionLeavesNoChildAndNoCache) {
    Conversions s;
    auto flag = s.control.begin("req");
    std::string error;
    std::thread running([&] { error = error_of([&] { s.convert("sleep", flag); }); });
    while (!s.converter.converter_alive()) std::this_thread::sleep_for(5ms);
    s.control.shutdown();
    // Checked before the join on purpose: `shutdown` itself must return only once the converter is
    // gone, since the program may end right after it.
    EXPECT_FALSE(s.converter.converter_alive());
    running.join();
    EXPECT_EQ(error, "Playback conversion cancelled.");
    EXPECT_TRUE(std::filesystem::is_empty(s.work));
    // The flag is new and not set, so the refusal comes from the control having been shut down.
    EXPECT_EQ(error_of([&] { s.convert("ok", std::make_shared<std::atomic<bool>>(false)); }),
              "Playback conversion cancelled.");
}

TEST(PlaybackCopies, StaleCachesOfEarlierRunsAreRemovedLiveOnesKept) {
    Conversions s;
    auto live = s.convert("ok").parent_path();
    // This folder has the cache prefix but no owner mark, as a run that died would leave it.
    // `other` lacks the prefix and must survive.
    write_file(s.work / "playback-Crash1" / "old.webm", "old");
    write_file(s.work / "other" / "keep", "keep");
    video_preview::remove_stale_caches(s.work);
    EXPECT_FALSE(std::filesystem::exists(s.work / "playback-Crash1"));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(s.work / "other" / "keep"));
}

}  // namespace
}  // namespace quellora::media
