/*
 * Converts between raw engine lines and WorkerEnvelope values and builds the host's own messages.
 * Incoming text goes through parse_envelope, which throws rather than return a partly filled
 * envelope, and write_envelope turns an envelope back into text. Requests take another path:
 * request builds a plain JSON value, and request_line makes it a line.
 */
#include "worker/envelope.hpp"

#include "types/engine.hpp"
#include "util/utf8.hpp"

namespace quellora::worker {

WorkerEnvelope parse_envelope(std::string_view line) {
    if (!utf8::is_valid(line)) throw json::Error("stream did not contain valid UTF-8");
    json::Value value = json::parse_for_records(line, kMaxEngineLineDepth);
    if (!value.is_object()) throw json::Error("expected a JSON object");
    WorkerEnvelope envelope;
    bool has_type = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::string_view key = it.key();
        // A repeated key arrives as an entry whose name carries the mark prefix. A repeated type
        // or data is refused, while a repeat of an ignored key is skipped.
        if (json::is_duplicate_mark(key)) {
            key.remove_prefix(json::kDuplicateMark.size());
            if (key == "type" || key == "data") throw json::Error("duplicate field `" + std::string(key) + "`");
            continue;
        }
        if (key == "type") {
            if (!it.value().is_string()) throw json::Error("invalid type: expected a string");
            envelope.type = it.value().get<std::string>();
            has_type = true;
        } else if (key == "data") {
            // Repeated keys inside the payload do not fail the line; their marks are removed here.
            envelope.data = json::without_marks(it.value());
        }
    }
    // Tracked by a flag because an empty string is accepted as a type.
    if (!has_type) throw json::Error("missing field `type`");
    return envelope;
}

// Uses the writer because a json::Value object orders its keys, which would put data before type.
std::string write_envelope(const WorkerEnvelope& envelope) {
    json::Writer w;
    w.begin_object();
    w.key("type");
    w.string(envelope.type);
    w.key("data");
    w.value(envelope.data);
    w.end_object();
    return w.take();
}

json::Value request(std::string_view type, json::Value data) {
    json::Value v = json::Value::object();
    v["type"] = std::string(type);
    v["data"] = std::move(data);
    return v;
}

std::string request_line(const json::Value& request) { return json::to_compact(request); }

json::Value handshake_request() {
    return request("handshake_request", {{"client_name", "Quellora"},
                                         {"client_version", QUELLORA_VERSION},
                                         {"protocol_version", types::kProtocolVersion}});
}

json::Value capabilities_request() { return request("capabilities_request"); }

json::Value shutdown_request() { return request("shutdown_request"); }

json::Value preview_request(const std::string& image_path) {
    return request("preview_request", {{"image_path", image_path}, {"max_dimension", 2048}});
}

WorkerEnvelope invalid_response_warning() {
    return {"warning", json::Value{{"message", "The inference engine sent an invalid response."}}};
}

}  // namespace quellora::worker
