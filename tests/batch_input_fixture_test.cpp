// The page's start input (written by the interface's tests as a fixture) must be read by the
// native reader as it stands: every key known, none missing, values carried over unchanged.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "json/json.hpp"
#include "json/record.hpp"
#include "support/file_text.hpp"
#include "types/batch_input.hpp"

namespace quellora {
namespace {

// The source directory is joined in at compile time, so the test does not depend on the directory
// it is run from.
std::string read_fixture() {
    return test_support::read_file(QUELLORA_SOURCE_DIR "/tests/fixtures/start_batch_input.json");
}

TEST(StartBatchInputFixture, PageInputHasExactlyTheReaderKeys) {
    const std::string text = read_fixture();
    ASSERT_FALSE(text.empty());
    const json::Value value = json::parse(text);
    // Sets make the order of the keys irrelevant; a key found on one side only still fails the
    // comparison, whichever side lacks it.
    std::set<std::string> page_keys;
    for (const auto& item : value.items()) page_keys.insert(item.key());

    std::set<std::string> reader_keys;
    // The expected keys come from the schema table itself, so a field added there fails this test
    // until the page's fixture has it too.
    for (const auto& field : json::Schema<types::StartBatchInput>::fields) reader_keys.insert(std::string(field.key));
    // The count fails even when both sides change together, and a key listed twice in the table
    // would shrink the set below it.
    EXPECT_EQ(reader_keys.size(), 31u);
    EXPECT_EQ(page_keys, reader_keys);
}

TEST(StartBatchInputFixture, NativeReaderReadsThePageInput) {
    const auto input = json::from_text<types::StartBatchInput>(read_fixture());
    // These values mirror the fixture, so new fixture values need new expectations here. 25 of the
    // 31 keys are compared by value; the test above covers the others by name.
    EXPECT_EQ(input.media_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(input.batch_mode);
    EXPECT_EQ(input.task, "upscale");
    EXPECT_EQ(input.model_id, "hat_s_x4");
    EXPECT_EQ(input.video_model_id, "frame_by_frame");
    EXPECT_EQ(input.preprocess_model_id, "fbcnn_color");
    EXPECT_EQ(input.output_directory, "/home/user/Desktop");
    EXPECT_EQ(input.output_format, "png");
    EXPECT_EQ(input.output_scale, 4u);
    EXPECT_TRUE(input.preserve_metadata);
    EXPECT_EQ(input.jpeg_quality, 98u);
    EXPECT_EQ(input.device, "cpu");
    EXPECT_EQ(input.tile_size, 256u);
    EXPECT_EQ(input.halo, 32u);
    EXPECT_EQ(input.precision, "fp32");
    EXPECT_EQ(input.deflicker_window, 3u);
    EXPECT_EQ(input.video_container, "mp4");
    EXPECT_EQ(input.video_codec, "av1");
    EXPECT_EQ(input.video_hdr_mode, "tone_map");
    EXPECT_EQ(input.video_crf, 18u);
    EXPECT_TRUE(input.neural_engine);
    EXPECT_TRUE(input.enable_face_model);
    EXPECT_EQ(input.face_fidelity, 70u);
    EXPECT_TRUE(input.enable_live_preview);
    EXPECT_FALSE(input.allow_unsafe_pickle_model);
}

}  // namespace
}  // namespace quellora
