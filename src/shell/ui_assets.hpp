#pragma once
// The built web interface compiled into the executable, keyed by "/path" (generated at build time).
#include <span>

#include "util/embedded.hpp"

namespace quellora::embedded {

std::span<const File> ui_assets();

}  // namespace quellora::embedded
