// Stopping playback-copy conversions at exit: the running conversion is cancelled and waited for,
// then the cache of copies is deleted.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "media/video_preview.hpp"
#include "support/temp_dir.hpp"

namespace quellora::media {
namespace {

TEST(VideoPreviewShutdown, CancelsAndWaitsForTheRunningConversionThenDeletesTheCache) {
    test_support::TempDir dir;
    VideoPreviewControl control;
    auto cache = dir.path() / "playback-abc";
    std::filesystem::create_directories(cache);
    std::ofstream(cache / "copy.mp4") << "video";
    control.cache_root = cache;

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    control.active_request = ActiveConversion{"req-1", cancel};
    std::atomic<bool> holding{false}, stopped{false};
    // A conversion: holds the conversion lock until it sees its cancel flag.
    std::thread conversion([&] {
        std::lock_guard lock(control.conversion_lock);
        holding = true;
        while (!cancel->load()) std::this_thread::yield();
        // Still busy for a moment after noticing the cancel.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stopped = true;
    });
    while (!holding) std::this_thread::yield();

    control.shutdown();
    EXPECT_TRUE(stopped.load());  // returned only after the conversion let go
    EXPECT_TRUE(control.shutting_down.load());
    EXPECT_FALSE(control.cache_root.has_value());
    EXPECT_FALSE(std::filesystem::exists(cache));
    conversion.join();
}

TEST(VideoPreviewShutdown, WithNothingRunningOnlyRaisesTheFlag) {
    VideoPreviewControl control;
    control.shutdown();
    EXPECT_TRUE(control.shutting_down.load());
    EXPECT_FALSE(control.cache_root.has_value());
    control.shutdown();  // a second call is harmless
}

}  // namespace
}  // namespace quellora::media
