/*
 * Arithmetic in compute_window_fit turns one geometry snapshot into a size and position;
 * fit_main_window reads that snapshot and applies the result, size before position. The frame,
 * outer minus inner size, is held constant while the inner size shrinks, and the resulting outer
 * window is centred in the work area.
 */
#include "app/window_fit.hpp"

#include <algorithm>
#include <limits>

namespace quellora {

namespace {

std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) noexcept { return a > b ? a - b : 0; }

std::int32_t centred(std::int32_t start, std::uint32_t available, std::uint64_t used) noexcept {
    // The used extent is 64-bit because inner size plus frame can exceed 32 bits. A window larger
    // than the area gets slack 0 and starts at the area's own origin.
    const std::int64_t slack = used >= available ? 0 : static_cast<std::int64_t>(available - used);
    const std::int64_t position = static_cast<std::int64_t>(start) + slack / 2;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(position, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::optional<WindowFit> compute_window_fit(const WindowGeometry& g) noexcept {
    if (g.outer_width <= g.work_width && g.outer_height <= g.work_height) return std::nullopt;
    const std::uint32_t frame_w = saturating_sub(g.outer_width, g.inner_width);
    const std::uint32_t frame_h = saturating_sub(g.outer_height, g.inner_height);
    // A work area smaller than the frame would otherwise ask for a zero-sized window.
    const std::uint32_t floor_w = std::max<std::uint32_t>(g.min_inner_width, 1);
    const std::uint32_t floor_h = std::max<std::uint32_t>(g.min_inner_height, 1);
    // The floor is applied last, so the minimum wins over the work area. With work width 1000,
    // outer 1220 and inner 1200, the frame is 20, the new width 980 and the slack 0.
    const std::uint32_t new_w = std::max(std::min(saturating_sub(g.work_width, frame_w), g.inner_width), floor_w);
    const std::uint32_t new_h = std::max(std::min(saturating_sub(g.work_height, frame_h), g.inner_height), floor_h);
    return WindowFit{new_w, new_h,
                     centred(g.work_x, g.work_width, static_cast<std::uint64_t>(new_w) + frame_w),
                     centred(g.work_y, g.work_height, static_cast<std::uint64_t>(new_h) + frame_h)};
}

void fit_main_window(AppHandle& handle) noexcept {
    try {
        auto geometry = handle.main_window_geometry();
        if (!geometry) return;
        auto fit = compute_window_fit(*geometry);
        if (!fit) return;
        handle.set_main_window_inner_size(fit->inner_width, fit->inner_height);
        handle.set_main_window_outer_position(fit->outer_x, fit->outer_y);
    } catch (...) {
        // The window keeps its size; fitting is a convenience.
    }
}

}  // namespace quellora
