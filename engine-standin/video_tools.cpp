/*
 * Finds the ffmpeg and ffprobe programs, runs them as child processes and reads what they print.
 * run() is the core: it forks, reads both output pipes in one loop and always collects the exit
 * status of a child it started. probe() is built on it, gathering the JSON that ffprobe prints and
 * reducing it to a VideoFacts. Nothing is shared between calls, and run() blocks its caller until
 * the child has ended, calling on_line and should_abort on the caller's thread.
 */
#include "video_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace standin::video_tools {
namespace {

// The regular-file test matters because directories pass the X_OK check as well.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> on_search_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string all(path);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string dir = all.substr(start, end - start);
        // Empty entries are skipped rather than read as the current directory: "/a::/b" tries /a
        // and then /b.
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// "30000/1001" gives about 29.97 and "25" gives 25. "0/0", which ffprobe prints for an unknown
// rate, gives 0 and lets the caller try another field.
double parse_rate(const std::string& text) {
    auto slash = text.find('/');
    double num = std::atof(text.substr(0, slash).c_str());
    if (slash == std::string::npos) return num;
    double den = std::atof(text.substr(slash + 1).c_str());
    return den > 0 ? num / den : 0.0;
}

// ffprobe writes some numbers as JSON strings, such as "duration": "10.010000", so both forms are
// read. A missing field gives 0, which probe() treats as unknown.
double number_field(const nlohmann::json& object, const char* key) {
    if (!object.contains(key)) return 0.0;
    const auto& v = object.at(key);
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return std::atof(v.get<std::string>().c_str());
    return 0.0;
}

}  // namespace

std::optional<std::string> find_ffmpeg(const std::string& preferred) {
    // Tests of the no-video paths must not depend on what the machine has installed.
    if (const char* none = std::getenv("STANDIN_NO_FFMPEG"); none != nullptr && std::string(none) == "1") {
        return std::nullopt;
    }
    if (is_executable_file(preferred)) return preferred;
    if (const char* external = std::getenv("QUELLORA_EXTERNAL_FFMPEG")) {
        if (is_executable_file(external)) return std::string(external);
    }
    return on_search_path("ffmpeg");
}

std::optional<std::string> find_ffprobe(const std::string& ffmpeg) {
    auto slash = ffmpeg.rfind('/');
    if (slash != std::string::npos) {
        // The slash is kept in the prefix: /opt/tools/ffmpeg leads to /opt/tools/ffprobe.
        std::string sibling = ffmpeg.substr(0, slash + 1) + "ffprobe";
        if (is_executable_file(sibling)) return sibling;
    }
    return on_search_path("ffprobe");
}

RunResult run(const std::vector<std::string>& argv, const std::function<void(const std::string&)>& on_line,
              const std::function<bool()>& should_abort) {
    RunResult result;
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps these descriptors out of executed programs. The copies that dup2 makes in
    // the child lose the flag, so its standard streams stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return result;
    }
    // Built before the fork because allocating memory in the child of a multithreaded process can
    // deadlock. The pointers refer to the strings in argv, which outlive their use.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        // A helper never outlives the engine, however the engine ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null_in = ::open("/dev/null", O_RDONLY);
        ::dup2(null_in, STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::execv(args[0], args.data());
        // _Exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise be written twice. 127 is the shell's code for a command that could not be run,
        // and is looked for below.
        std::_Exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (pid < 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }
    result.started = true;

    std::string pending;
    std::string error_text;
    bool out_open = true;
    bool err_open = true;
    char buffer[8192];
    // Both pipes are drained together, since a child blocked on a full standard error would never
    // finish its standard output. The parent has closed its write ends, so the end of the child's
    // output shows up as end of file.
    while (out_open || err_open) {
        if (should_abort && should_abort()) {
            ::kill(pid, SIGKILL);
            result.aborted = true;
            break;
        }
        // poll ignores negative descriptors, so a finished pipe drops out. revents starts at 0, so
        // nothing is read after a timeout or an interrupted call.
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        int ready = ::poll(fds, 2, 50);
        if (ready < 0 && errno != EINTR) break;
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
            if (n <= 0) {
                out_open = false;
            } else {
                pending.append(buffer, static_cast<std::size_t>(n));
                // A read can end in the middle of a line. The unfinished part waits in pending
                // until its newline arrives: "fra" and then "me=10\n" give one line, "frame=10".
                for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                    std::string line = pending.substr(0, nl);
                    pending.erase(0, nl + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (on_line) on_line(line);
                }
            }
        }
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
            if (n <= 0) {
                err_open = false;
            } else {
                error_text.append(buffer, static_cast<std::size_t>(n));
                // Bounds the memory used by a talkative program: at 24192 bytes the first 16000 go
                // and the last 8192 stay.
                if (error_text.size() > 16384) error_text.erase(0, error_text.size() - 8192);
            }
        }
    }
    // The last line may lack a newline. After an abort it may be cut short, so it is dropped.
    if (!pending.empty() && on_line && !result.aborted) on_line(pending);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);

    int status = 0;
    // Waiting also removes the dead child from the process table, and a signal that interrupts the
    // wait must not end it early.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A failed execv leaves no text of its own, so the program is named here.
    if (result.exit_code == 127 && error_text.empty()) error_text = "could not run " + argv[0];
    result.error_tail = error_text.size() > 2000 ? error_text.substr(error_text.size() - 2000) : error_text;
    // The cast is required because isspace is undefined for negative char values, which bytes of
    // UTF-8 text can be.
    while (!result.error_tail.empty() && std::isspace(static_cast<unsigned char>(result.error_tail.back()))) {
        result.error_tail.pop_back();
    }
    return result;
}

std::optional<VideoFacts> probe(const std::string& ffprobe, const std::string& path, std::string& error) {
    std::string output;
    // The "--" keeps a path that begins with a dash from being read as an option. run() strips the
    // newlines, so they are put back.
    RunResult r = run(
        {ffprobe, "-v", "error", "-print_format", "json", "-show_streams", "-show_format", "--", path},
        [&](const std::string& line) { output += line + "\n"; }, nullptr);
    if (!r.started || r.exit_code != 0) {
        error = r.error_tail.empty() ? "ffprobe could not read the video" : r.error_tail;
        return std::nullopt;
    }
    // With exceptions switched off, malformed JSON comes back as a discarded value and is handled
    // as an ordinary error.
    nlohmann::json doc = nlohmann::json::parse(output, nullptr, false);
    if (doc.is_discarded() || !doc.contains("streams")) {
        error = "ffprobe gave no stream information";
        return std::nullopt;
    }
    VideoFacts facts;
    bool found_video = false;
    for (const auto& stream : doc["streams"]) {
        std::string kind = stream.value("codec_type", "");
        if (kind == "audio") facts.has_audio = true;
        // Audio is noted before this test, so sound is found wherever it stands, while later video
        // streams are ignored.
        if (kind != "video" || found_video) continue;
        found_video = true;
        facts.width = stream.value("width", 0);
        facts.height = stream.value("height", 0);
        facts.fps = parse_rate(stream.value("avg_frame_rate", "0/0"));
        if (facts.fps <= 0) facts.fps = parse_rate(stream.value("r_frame_rate", "0/0"));
        facts.frame_count = static_cast<std::uint64_t>(number_field(stream, "nb_frames"));
        facts.duration_seconds = number_field(stream, "duration");
        std::string transfer = stream.value("color_transfer", "");
        if (transfer == "smpte2084") facts.hdr_format = "PQ";
        if (transfer == "arib-std-b67") facts.hdr_format = "HLG";
    }
    if (!found_video) {
        error = "the file holds no video stream";
        return std::nullopt;
    }
    if (facts.duration_seconds <= 0 && doc.contains("format")) {
        facts.duration_seconds = number_field(doc["format"], "duration");
    }
    // Not every container stores a frame count. It is then estimated: 10.01 seconds at 30000/1001
    // gives 300. If the rate is unknown too, the count stays 0.
    if (facts.frame_count == 0 && facts.fps > 0) {
        facts.frame_count = static_cast<std::uint64_t>(std::llround(facts.duration_seconds * facts.fps));
    }
    return facts;
}

}  // namespace standin::video_tools
