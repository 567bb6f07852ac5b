// The engine's standard output: one JSON message per line, written whole by any thread.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace standin {

class LineWriter {
public:
    // Writes {"data": data, "type": type} and a line feed. A job message carries its job id.
    void send(std::string_view type, nlohmann::json data);
    // Writes the same message `copies` times, in large writes.
    void repeat(std::string_view type, const nlohmann::json& data, std::uint64_t copies);
    // Writes the bytes as they are, followed by a line feed (for deliberately broken lines).
    void raw_line(std::string_view bytes);
    // Closes standard output while the process lives on.
    void close_output();

private:
    void write_all(std::string_view bytes);

    std::mutex mutex_;
    bool closed_ = false;
};

// Appends every received line to a file, when asked to.
class ReceiveLog {
public:
    explicit ReceiveLog(const std::string& path);
    ~ReceiveLog();
    ReceiveLog(const ReceiveLog&) = delete;
    ReceiveLog& operator=(const ReceiveLog&) = delete;
    void record(std::string_view line);

private:
    std::FILE* file_ = nullptr;
};

}  // namespace standin
