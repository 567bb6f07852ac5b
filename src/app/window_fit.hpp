#pragma once
// Shrinks and re-centres the main window when it does not fit its monitor's work area.
#include <cstdint>
#include <optional>

#include "core/app_handle.hpp"

namespace quellora {

struct WindowFit {
    std::uint32_t inner_width, inner_height;
    std::int32_t outer_x, outer_y;
    bool operator==(const WindowFit&) const = default;
};

// The new inner size and outer position, or nothing when the outer size already fits. The window
// never grows, never goes below its minimum inner size (and never to zero), and the position is
// clamped to the 32-bit range.
std::optional<WindowFit> compute_window_fit(const WindowGeometry& geometry) noexcept;

// Applies compute_window_fit to the window "main"; every failure is ignored.
void fit_main_window(AppHandle& handle) noexcept;

}  // namespace quellora
