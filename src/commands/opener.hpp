#pragma once
// Handing an address or a path to the desktop's default handler from a command: a handler that
// cannot be started becomes the command's error, worded by the command.
#include <functional>
#include <string>

#include "core/app_handle.hpp"
#include "core/error.hpp"

namespace quellora::commands {

// Opens `target`; when the shell reports that no handler could be started, throws what `failure`
// makes of the system's text.
void open_with_default(AppHandle& handle, const std::string& target,
                       const std::function<AppError(const std::string& reason)>& failure);

}  // namespace quellora::commands
