#pragma once
// Writes the engine request of one batch item: "job_request" for a still image,
// "video_job_request" for a video (frame by frame, or with a temporal video model). Free JSON
// values, so every object's keys come out in ascending byte order.
#include <filesystem>
#include <string>

#include "commands/model_selection.hpp"
#include "json/json.hpp"
#include "types/batch_input.hpp"
#include "types/media_item.hpp"

namespace quellora::commands {

json::Value build_job_message(const std::string& job_id, const std::filesystem::path& output_path,
                              const types::MediaItem& media, const std::filesystem::path& work_dir,
                              const types::StartBatchInput& input, const ModelSelection& selection);

}  // namespace quellora::commands
