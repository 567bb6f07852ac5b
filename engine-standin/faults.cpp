/*
 * Produces faults on demand: invalid output lines, a flood on standard error, a child that goes on
 * holding standard output, and abrupt exits. No state is kept between calls. The bad lines are
 * built in memory and sent through the LineWriter, while the exits bypass normal cleanup
 * altogether.
 */
#include "faults.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace standin::faults {
namespace {

constexpr std::size_t kHugeLineBytes = 100u * 1000u * 1000u;
constexpr int kDeepNesting = 100000;

std::string huge_line() {
    // A well-formed message whose only fault is its length.
    const std::string head = R"({"data":{"padding":")";
    const std::string tail = R"("},"type":"engine_status"})";
    std::string line;
    line.reserve(kHugeLineBytes);
    line += head;
    // The padding fills what head and tail leave: 100,000,000 - 20 - 26 = 99,999,954 characters,
    // so the line is exactly kHugeLineBytes long.
    line.append(kHugeLineBytes - head.size() - tail.size(), 'x');
    line += tail;
    return line;
}

std::string deep_line() {
    // Well-formed JSON whose only fault is its depth.
    std::string line = R"({"data":)";
    line.append(kDeepNesting, '[');
    line.append(kDeepNesting, ']');
    line += R"(,"type":"engine_status"})";
    return line;
}

}  // namespace

void write_bad_lines(LineWriter& out, const std::vector<std::string>& kinds) {
    for (const auto& kind : kinds) {
        if (kind == "non_json") {
            out.raw_line("stand-in engine: this line is deliberately not JSON");
        } else if (kind == "non_utf8") {
            // The bytes 0xff and 0xfe can't occur in UTF-8, and 0xc3 opens a two-byte sequence
            // that the quote then breaks off.
            out.raw_line("{\"data\":{\"message\":\"\xff\xfe\xc3\"},\"type\":\"warning\"}");
        } else if (kind == "huge") {
            out.raw_line(huge_line());
        } else if (kind == "deep") {
            out.raw_line(deep_line());
        } else if (kind == "empty") {
            out.raw_line("");
        }
    }
}

void flood_stderr(std::uint64_t bytes) {
    std::uint64_t written = 0;
    char line[64];
    for (std::uint64_t n = 0; written < bytes; ++n) {
        int len = std::snprintf(line, sizeof line, "stand-in stderr flood line %012llu\n",
                                static_cast<unsigned long long>(n));
        // A full line is 40 bytes and the last one is cut to fit: for 100 bytes the writes are 40,
        // 40 and 20.
        std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(len), bytes - written);
        std::fwrite(line, 1, static_cast<std::size_t>(take), stderr);
        written += take;
    }
    std::fflush(stderr);
}

void leave_child_holding_stdout(int seconds) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child keeps only standard output (and error) open; it stays in the engine's process
        // group, so killing the group ends it too.
        ::close(STDIN_FILENO);
        // sleep() returns the seconds left when a signal interrupts it, so the loop goes back for
        // the rest. _Exit then skips the exit handlers and stdio buffers inherited from the
        // parent.
        for (int left = seconds; left > 0;) left = static_cast<int>(::sleep(static_cast<unsigned>(left)));
        std::_Exit(0);
    }
    if (pid < 0) std::perror("quellora-worker: fork");
}

void exit_now(int code, const char* where) {
    std::fprintf(stderr, "quellora-worker (stand-in): exiting with %d %s as requested\n", code, where);
    std::fflush(stderr);
    std::_Exit(code);
}

void exit_on_probe_of(const std::string& marker, const std::string& path) {
    // find() reports an empty string as present in any path, so an empty marker is ruled out
    // first.
    if (!marker.empty() && path.find(marker) != std::string::npos) exit_now(3, "while probing a file");
}

}  // namespace standin::faults
