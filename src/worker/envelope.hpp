#pragma once
// The frame of every engine message, both directions: {"type": text, "data": any}.
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace quellora::worker {

struct WorkerEnvelope {
    std::string type;
    json::Value data;  // null when absent
};

// Nesting allowed in an engine line; deeper lines are invalid.
inline constexpr std::size_t kMaxEngineLineDepth = json::kDefaultMaxDepth;

// Reads one engine line: exactly one JSON object (white space around it allowed) with a string
// `type` and any `data`; other keys are ignored. Throws json::Error for anything else, including
// text that is not UTF-8 and a repeated `type` or `data`.
WorkerEnvelope parse_envelope(std::string_view line);

// The "worker-message" payload: compact, `type` first, `data` as received.
std::string write_envelope(const WorkerEnvelope& envelope);

// A request for the engine: {"data": data, "type": type} (keys in byte order).
json::Value request(std::string_view type, json::Value data = json::Value::object());
// The compact line (without line feed) of a request value.
std::string request_line(const json::Value& request);

json::Value handshake_request();
json::Value capabilities_request();
json::Value shutdown_request();
// The request for the preview picture of an output file.
json::Value preview_request(const std::string& image_path);

// The host's own message for an engine line that is not a valid envelope.
WorkerEnvelope invalid_response_warning();

}  // namespace quellora::worker
