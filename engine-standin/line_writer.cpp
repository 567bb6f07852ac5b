/*
 * Turns messages into single lines and writes them to standard output under one mutex, so lines
 * from different threads never mix. The three sending methods all end in write_all, which falls
 * silent once closed_ is set, either by close_output or by a failed write. ReceiveLog stands
 * apart: it appends lines to an optional file and takes no lock of its own.
 */
#include "line_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace standin {

void LineWriter::send(std::string_view type, nlohmann::json data) {
    nlohmann::json message = {{"type", std::string(type)}, {"data", std::move(data)}};
    // Paths may hold bytes that are not UTF-8; they go out replaced rather than failing the line.
    std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    write_all(line);
}

void LineWriter::repeat(std::string_view type, const nlohmann::json& data, std::uint64_t copies) {
    nlohmann::json message = {{"type", std::string(type)}, {"data", data}};
    std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::string batch;
    std::lock_guard lock(mutex_);
    for (std::uint64_t i = 0; i < copies; ++i) {
        batch += line;
        // A 400-byte line goes out 164 copies at a time, the first count to reach 65536 bytes; the
        // last copy flushes the remainder.
        if (batch.size() >= 65536 || i + 1 == copies) {
            write_all(batch);
            batch.clear();
        }
    }
}

void LineWriter::raw_line(std::string_view bytes) {
    std::string line(bytes);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    write_all(line);
}

void LineWriter::close_output() {
    std::lock_guard lock(mutex_);
    if (!closed_) {
        ::close(STDOUT_FILENO);
        closed_ = true;
    }
}

// The caller must hold mutex_, since closed_ is read and changed here.
void LineWriter::write_all(std::string_view bytes) {
    if (closed_) return;
    while (!bytes.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // The host has gone; nothing more can reach it.
            closed_ = true;
            return;
        }
        // A pipe may accept only part of the bytes; the loop sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

ReceiveLog::ReceiveLog(const std::string& path) {
    if (!path.empty()) {
        file_ = std::fopen(path.c_str(), "ab");
        if (file_ == nullptr) std::perror(("quellora-worker: cannot open " + path).c_str());
    }
}

ReceiveLog::~ReceiveLog() {
    if (file_ != nullptr) std::fclose(file_);
}

void ReceiveLog::record(std::string_view line) {
    if (file_ == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    // Flushing each line keeps the log complete up to an abrupt exit.
    std::fflush(file_);
}

}  // namespace standin
