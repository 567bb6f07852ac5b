/*
 * Pins the exact JSON text a runtime status record turns into. One test compares a fresh record
 * with a full literal, so adding, renaming or reordering a field means changing that literal too;
 * the other sets extreme values and looks for their printed form.
 */
#include <gtest/gtest.h>

#include "types/runtime_status.hpp"

using namespace quellora;

TEST(RuntimeStatus, FreshRecordWritesAllKeysWithDefaults) {
    EXPECT_EQ(json::compact(types::RuntimeStatus{}),
              R"({"video_memory":null,"worker":"starting","active_job_id":"","status_title":"Starting",)"
              R"("status_detail":"Opening the isolated inference engine.","progress":0.0,"last_output_path":"",)"
              R"("result_preview_data_url":"","comparison_media_id":"","comparison_output_path":"",)"
              R"("comparison_preview_data_url":"","comparison_error":"","download_model_id":"",)"
              R"("download_progress":0.0,"elapsed_seconds":0.0,"estimated_remaining_seconds":0.0,)"
              R"("throughput":0.0,"throughput_unit":"","active_tile_size":0,"device_free_memory":0,)"
              R"("device_allocated_memory":0,"live_system_ram_available":0,"live_memory_pressure_percent":0.0,)"
              R"("thermal_status":"Not exposed by this backend",)"
              R"("run":{"written":0,"failed":0,"first_failed_name":"","first_failure":"","last_job_id":"","ended":true}})");
}

TEST(RuntimeStatus, StoredVideoMemoryIsWrittenUnchanged) {
    types::RuntimeStatus status;
    status.video_memory = json::parse(R"({"peak":12,"stage":"dit","ratio":0.5})");
    status.progress = 100.0;
    // The largest unsigned 64-bit value: passing through a double would round it up to
    // 18446744073709551616 and change the last digit.
    status.device_free_memory = 18446744073709551615ull;
    // JSON has no NaN, so the field has to come out as null.
    status.live_memory_pressure_percent = std::nan("");
    auto v = json::parse(json::compact(status));
    // The nested run object counts as one key.
    EXPECT_EQ(v.size(), 25u);
    EXPECT_EQ(v["video_memory"], json::parse(R"({"peak":12,"stage":"dit","ratio":0.5})"));
    // Searched as text because parsing would hide whether 100 was written as 100.0.
    const std::string text = json::compact(status);
    EXPECT_NE(text.find(R"("progress":100.0)"), std::string::npos);
    EXPECT_NE(text.find(R"("device_free_memory":18446744073709551615)"), std::string::npos);
    EXPECT_NE(text.find(R"("live_memory_pressure_percent":null)"), std::string::npos);
}
