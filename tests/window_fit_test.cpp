/*
 * Checks how the main window is fitted to the monitor's work area, first as a calculation on
 * made-up geometries, then through a fake handle that records the calls it gets. The fit gives an
 * inner size and an outer position, so the frame, outer minus inner size, must be taken off the
 * work area first. A window that already fits gives no result and causes no calls.
 */
#include <gtest/gtest.h>

#include "app/window_fit.hpp"
#include "support/fake_app_handle.hpp"

using namespace quellora;

namespace {
WindowGeometry geometry(std::int32_t wx, std::int32_t wy, std::uint32_t ww, std::uint32_t wh, std::uint32_t iw,
                        std::uint32_t ih, std::uint32_t ow, std::uint32_t oh, std::uint32_t min_w = 880,
                        std::uint32_t min_h = 640) {
    WindowGeometry g;
    g.work_x = wx;
    g.work_y = wy;
    g.work_width = ww;
    g.work_height = wh;
    g.inner_width = iw;
    g.inner_height = ih;
    g.outer_width = ow;
    g.outer_height = oh;
    g.min_inner_width = min_w;
    g.min_inner_height = min_h;
    return g;
}
}  // namespace

TEST(WindowFit, ShrinksAndCentresOnlyWhenTooBig) {
    // First case: the frame is 1037 - 1000 = 37 high, so 736 - 37 = 699 remains. Second: x is
    // (1920 - 1200) / 2 = 360. Last: 2147483000 + (3000 - 1380) / 2 = 2147483810 exceeds the range
    // and is clamped to 2147483647.
    struct Case {
        WindowGeometry g;
        std::optional<WindowFit> fit;
    } cases[] = {
        {geometry(0, 32, 1366, 736, 1400, 1000, 1400, 1037), WindowFit{1366, 699, 0, 32}},
        {geometry(0, 0, 1920, 800, 1200, 900, 1200, 937), WindowFit{1200, 763, 360, 0}},
        {geometry(0, 0, 1920, 1080, 1380, 860, 1380, 897), std::nullopt},
        // A work area smaller than the frame never yields a zero-sized window.
        {geometry(0, 0, 20, 20, 1380, 860, 1400, 900), WindowFit{880, 640, 0, 0}},
        {geometry(0, 0, 20, 20, 1380, 860, 1400, 900, 0, 0), WindowFit{1, 1, 0, 0}},
        // Far-off monitors: the position stays in the 32-bit range.
        {geometry(2147483000, -2147483600, 3000, 700, 1380, 860, 1380, 860), WindowFit{1380, 700, 2147483647, -2147483600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.g.work_width);
        EXPECT_EQ(compute_window_fit(c.g), c.fit);
    }
}

TEST(WindowFit, AppliesThroughTheHandle) {
    quellora::testing::FakeAppHandle handle;
    fit_main_window(handle);  // no window: nothing happens
    EXPECT_TRUE(handle.calls().empty());
    handle.geometry_ = geometry(0, 32, 1366, 736, 1400, 1000, 1400, 1037);
    fit_main_window(handle);
    EXPECT_EQ(handle.calls(), (std::vector<std::string>{"inner_size:1366x699", "outer_position:0,32"}));
    // Without this the calls recorded above would hide whether the fitting window caused new ones.
    handle.clear();
    handle.geometry_ = geometry(0, 0, 1920, 1080, 1380, 860, 1380, 897);
    fit_main_window(handle);
    EXPECT_TRUE(handle.calls().empty());
}
