/*
 * Checks the path a worker message takes: a text line becomes an envelope, travels through a
 * channel, is passed or dropped by a rate gate, and is read into display text. Most checks are
 * tables of inputs with expected results, so a new rule usually means a new row. The gate takes
 * the current time as an argument, which lets the tests place messages nanoseconds apart without
 * sleeping. The channel tests depend on object lifetime, because destroying one end is what the
 * other end observes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "worker/channel.hpp"
#include "worker/envelope.hpp"
#include "worker/event_gate.hpp"
#include "worker/readers.hpp"

namespace quellora::worker {
namespace {

using namespace std::chrono_literals;

TEST(WorkerEnvelope, ReadsOnlyOneObjectWithAStringType) {
    struct Case {
        std::string line;
        bool valid;
    };
    // Unknown members such as "extra" are tolerated, but a repeated "type" or "data" is refused,
    // as is a second object on the same line. The \xff row is not valid UTF-8, and the last row
    // nests 200 arrays; both must end in json::Error, since another exception type would escape
    // the catch below.
    const Case cases[] = {
        {R"({"type":"progress","data":{"a":1},"extra":true})", true},
        {R"(  {"type":"worker_ready"}  )", true},
        {R"({"data":{}})", false},
        {R"({"type":5})", false},
        {"[1,2]", false},
        {"", false},
        {R"({"type":"a","type":"b"})", false},
        {R"({"type":"a","data":1,"data":2})", false},
        {R"({"type":"a"}{"type":"b"})", false},
        {"{\"type\":\"a\",\"data\":\"\xff\"}", false},
        {std::string(200, '[') + std::string(200, ']'), false},
    };
    for (const auto& c : cases) {
        bool ok = true;
        try {
            parse_envelope(c.line);
        } catch (const json::Error&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.valid) << c.line;
    }
    // A missing "data" is read as null and written out explicitly, so parsing and writing back
    // need not reproduce the input bytes.
    WorkerEnvelope ready = parse_envelope(R"({"type":"worker_ready"})");
    EXPECT_TRUE(ready.data.is_null());
    EXPECT_EQ(write_envelope(ready), R"({"type":"worker_ready","data":null})");
}

// Compares exact bytes: request_line puts "data" before "type", while write_envelope keeps "type"
// first.
TEST(WorkerEnvelope, HostRequestsGoOutWithSortedKeys) {
    EXPECT_EQ(request_line(shutdown_request()), R"({"data":{},"type":"shutdown_request"})");
    EXPECT_EQ(request_line(handshake_request()),
              R"({"data":{"client_name":"Quellora","client_version":"0.3.0-beta","protocol_version":1},"type":"handshake_request"})");
    EXPECT_EQ(write_envelope(invalid_response_warning()),
              R"({"type":"warning","data":{"message":"The inference engine sent an invalid response."}})");
}

TEST(Channel, DrainsQueuedItemsBeforeReportingClosed) {
    auto [tx, rx] = make_channel<std::string>();
    {
        // Moving tx into this block makes both senders die at its end. A sender still alive would
        // keep the channel open, and the third recv could not report the end.
        Sender<std::string> sender = std::move(tx);
        Sender<std::string> copy = sender;
        EXPECT_TRUE(sender.send("a"));
        EXPECT_TRUE(copy.send("b"));
    }
    EXPECT_EQ(rx.recv(), "a");
    EXPECT_EQ(rx.recv(), "b");
    EXPECT_EQ(rx.recv(), std::nullopt);
    std::string out;
    EXPECT_EQ(rx.recv_for(1ms, out), Receiver<std::string>::Wait::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<int>();
    int out = 0;
    // With tx still alive an empty channel reports Timeout, not Closed, so a caller can tell
    // waiting from finished.
    EXPECT_EQ(rx.recv_for(1ms, out), Receiver<int>::Wait::Timeout);
    { Receiver<int> gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

WorkerEnvelope msg(std::string type, json::Value data = json::Value::object()) { return {std::move(type), std::move(data)}; }

// Sends the same message twice through a gate, the second time after the given gap. The first must
// pass; the gap and the data decide the second.
TEST(WorkerEventGate, IntervalsPassAtTheirBoundaryAndDropJustBelow) {
    struct Case {
        std::string type;
        json::Value data;
        std::chrono::nanoseconds gap;
        bool second_passes;
    };
    const json::Value pic{{"jpeg_base64", "AAAA"}, {"phase", "completed"}};
    // Final counts bypass the interval: 4 of 4 passes after 1ms. The same counts as 4.0 do not,
    // nor does a total of 0. A picture changes the limit too: a completed tile_update carrying one
    // waits 80ms, while one without it passes after 1ms.
    const Case cases[] = {
        {"progress", json::Value::object(), 100ms, true},
        {"progress", json::Value::object(), 99'900us, false},
        {"progress", {{"completed_tiles", 4}, {"total_tiles", 4}}, 1ms, true},
        {"progress", {{"completed_tiles", 4.0}, {"total_tiles", 4.0}}, 1ms, false},
        {"progress", {{"completed_tiles", 4}, {"total_tiles", 0}}, 1ms, false},
        {"tile_update", pic, 80ms, true},
        {"tile_update", pic, 79ms, false},
        {"tile_update", {{"phase", "completed"}}, 1ms, true},
        {"tile_update", {{"phase", "started"}}, 0ms, true},
        {"benchmark_progress", json::Value::object(), 99ms, false},
        {"benchmark_progress", {{"completed_frames", 3}, {"total_frames", 3}}, 1ms, true},
        {"video_frame_started", json::Value::object(), 119'999'999ns, false},
        {"video_frame_started", json::Value::object(), 120ms, true},
        {"video_frame_completed", {{"jpeg_base64", "AA=="}}, 149'999'999ns, false},
        {"video_frame_completed", {{"jpeg_base64", "AA=="}}, 150ms, true},
        {"video_frame_completed", json::Value::object(), 99ms, false},
        {"video_tile_progress", {{"frames_processed", 10}, {"total_frames", 10}}, 1ms, true},
        {"live_preview_frame", json::Value::object(), 0ms, true},
        {"job_started", json::Value::object(), 0ms, true},
    };
    // A fixed start, distinct from a default-constructed time_point.
    const auto t0 = Clock::time_point{} + 1h;
    for (const auto& c : cases) {
        // A fresh gate per row keeps one row's timers from affecting the next.
        WorkerEventGate gate;
        EXPECT_TRUE(gate.should_forward(msg(c.type, c.data), t0)) << c.type;
        EXPECT_EQ(gate.should_forward(msg(c.type, c.data), t0 + c.gap), c.second_passes)
            << c.type << " " << c.data.dump() << " after " << c.gap.count() << "ns";
    }
}

TEST(WorkerEventGate, DropsUnwantedKindsAndRestartsTimersPerJob) {
    // One gate serves the whole test, so the order of the calls below matters.
    WorkerEventGate gate;
    const auto t0 = Clock::time_point{} + 1h;
    for (auto type : {"stage_progress", "benchmark_stage_progress"}) EXPECT_FALSE(gate.should_forward(msg(type), t0));
    EXPECT_FALSE(gate.should_forward(msg("tile_update"), t0));
    EXPECT_FALSE(gate.should_forward(msg("tile_update", {{"phase", "queued"}}), t0));

    EXPECT_TRUE(gate.should_forward(msg("progress", {{"job_id", "A"}}), t0));
    // Another job restarts every timer.
    EXPECT_TRUE(gate.should_forward(msg("progress", {{"job_id", "B"}}), t0 + 1ms));
    // Only 1ms after job B's first progress, well inside the 100ms interval.
    EXPECT_FALSE(gate.should_forward(msg("progress", {{"job_id", "B"}}), t0 + 2ms));
    // A terminal message empties the job, so the same job's late progress passes again.
    EXPECT_TRUE(gate.should_forward(msg("job_failed", {{"job_id", "B"}}), t0 + 3ms));
    // Passes just 3ms after B's last forwarded progress, because job_failed came between them.
    EXPECT_TRUE(gate.should_forward(msg("progress", {{"job_id", "B"}}), t0 + 4ms));
    // Messages without a job id keep the timers.
    EXPECT_FALSE(gate.should_forward(msg("progress"), t0 + 5ms));
}

TEST(WorkerReaders, LenientMembersAndTexts) {
    // The readers return an empty string or zero on a type mismatch instead of throwing. integer
    // also gives 0 for 3.0 and for -2, so a negative never wraps to a huge unsigned value.
    const json::Value d{{"s", "x"}, {"n", -2}, {"f", 3.0}, {"u", 7}, {"b", true}};
    EXPECT_EQ(string(d, "s"), "x");
    EXPECT_EQ(string(d, "n"), "");
    EXPECT_EQ(number(d, "n"), -2.0);
    EXPECT_EQ(number(d, "s"), 0.0);
    EXPECT_EQ(integer(d, "u"), 7u);
    EXPECT_EQ(integer(d, "f"), 0u);
    EXPECT_EQ(integer(d, "n"), 0u);
    EXPECT_EQ(integer(json::Value(), "u"), 0u);

    // Empty input still yields the bare prefix. A character outside the base64 alphabet, or
    // padding followed by more text, yields an empty string.
    EXPECT_EQ(jpeg_data_url(""), "data:image/jpeg;base64,");
    EXPECT_EQ(jpeg_data_url("/9j/AA=="), "data:image/jpeg;base64,/9j/AA==");
    EXPECT_EQ(jpeg_data_url("AA\"onload=x"), "");
    EXPECT_EQ(jpeg_data_url("A=A"), "");

    // Seconds are rounded before the format is chosen: 59.5 becomes 60 and prints 1:00, and 3599.6
    // becomes 3600 and prints 1h 0m. Larger formats cut off the smaller units, so 3725 (1h 2m 5s)
    // prints 1h 2m. The test for a positive value precedes rounding, which is why 0.3 shows 0s but
    // 0 shows nothing.
    const std::pair<double, std::string> etas[] = {
        {0, ""}, {-3, ""}, {std::nan(""), ""}, {INFINITY, ""},
        {0.3, " · ETA 0s"}, {59.4, " · ETA 59s"}, {59.5, " · ETA 1:00"}, {65, " · ETA 1:05"},
        {3599.6, " · ETA ≈ 1h 0m"}, {3725, " · ETA ≈ 1h 2m"}, {86399.5, " · ETA ≈ 1d 0h"}, {90061, " · ETA ≈ 1d 1h"},
    };
    for (const auto& [x, text] : etas) EXPECT_EQ(eta_suffix(x), text) << x;

    EXPECT_EQ(stage_label("face_restore"), "Restoring faces");
    EXPECT_EQ(stage_label("deblock"), "Removing JPEG artifacts");
    // An empty stage name gets a general label rather than blank text.
    EXPECT_EQ(stage_label(""), "Processing");
}

}  // namespace
}  // namespace quellora::worker
