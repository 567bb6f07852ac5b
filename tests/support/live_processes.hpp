#pragma once
// Whether processes still run, read from /proc: an ended process that nobody has collected yet
// (a zombie) does not count.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quellora::test_support {

struct ProcessStat {
    char state = 0;
    pid_t group = 0;
};

// The state letter and process group of `pid`; state 0 once it is gone.
inline ProcessStat process_stat(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 2));
    ProcessStat stat;
    pid_t parent = 0;
    fields >> stat.state >> parent >> stat.group;
    return stat;
}

inline bool running(pid_t pid) {
    const char state = process_stat(pid).state;
    return state != 0 && state != 'Z' && state != 'X';
}

// Whether any process of group `group` still runs.
inline bool group_running(pid_t group) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (process_stat(pid).group == group && running(pid)) return true;
    }
    return false;
}

}  // namespace quellora::test_support
