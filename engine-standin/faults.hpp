// Deliberate misbehaviour for tests of the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "line_writer.hpp"

namespace standin::faults {

// Writes each requested invalid line: "non_json", "non_utf8", "huge" (a 100 MB line), "deep" (JSON
// nested 100,000 deep) and "empty".
void write_bad_lines(LineWriter& out, const std::vector<std::string>& kinds);

// Writes about that many bytes of text to standard error.
void flood_stderr(std::uint64_t bytes);

// Starts a child process that keeps standard output open for the given seconds after this
// process has gone.
void leave_child_holding_stdout(int seconds);

// Ends the process at once with the code, as a crash would.
[[noreturn]] void exit_now(int code, const char* where);

// Ends the process (code 3) when `path` contains `marker`, as a file that crashes the reader would;
// an empty marker never matches.
void exit_on_probe_of(const std::string& marker, const std::string& path);

}  // namespace standin::faults
