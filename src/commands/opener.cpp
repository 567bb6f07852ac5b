/*
 * Passes the target to the app handle and replaces any standard exception with the error that
 * `failure` builds from its text.
 */
#include "commands/opener.hpp"

namespace quellora::commands {

void open_with_default(AppHandle& handle, const std::string& target,
                       const std::function<AppError(const std::string& reason)>& failure) {
    try {
        handle.open_with_default(target);
    } catch (const std::exception& e) {
        throw failure(e.what());
    }
}

}  // namespace quellora::commands
