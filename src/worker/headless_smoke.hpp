#pragma once
// `--headless-smoke-test`: find the installed engine, complete the protocol handshake with it,
// stop it and report, without a window or shared state.
#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "json/json.hpp"
#include "types/engine.hpp"

namespace quellora::headless_smoke {

// Success with the engine's identity, or the failure text.
using HandshakeResult = std::variant<types::EngineInfo, std::string>;

// Runs the whole smoke test; returns the process exit code (0 passed, 1 otherwise).
int run();

// Starts the engine, completes the handshake, asks it to stop and waits until it has ended (or
// was killed). Also the update installation's check of a new engine.
HandshakeResult run_worker_handshake(const std::filesystem::path& engine, std::chrono::nanoseconds timeout);

// Empty on success, else the failure text.
std::string validate_engine_info(const types::EngineInfo& info);

// The time-out from QUELLORA_SMOKE_TIMEOUT_SECONDS (given its value, or nothing when unset).
std::chrono::seconds timeout_from(const char* value);
// The stop limit for a time-out: a tenth of it, between 15 and 120 seconds.
std::chrono::seconds stop_limit(std::chrono::seconds timeout);

// The report of a run, as a free value (keys in byte order).
json::Value report(const HandshakeResult& result, const std::optional<std::filesystem::path>& worker_path);

// Creates the parent folder and writes the value indented, without a final line feed. Throws
// std::system_error or std::filesystem::filesystem_error.
void write_report(const std::filesystem::path& path, const json::Value& value);

// The compile-time architecture name the reports carry.
std::string_view architecture() noexcept;

}  // namespace quellora::headless_smoke
