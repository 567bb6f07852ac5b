#include "commands/output_naming.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "core/error.hpp"
#include "util/utf8.hpp"

namespace quellora::commands {

namespace fs = std::filesystem;

namespace {

std::string output_suffix(const types::StartBatchInput& input) {
    if (input.task == "denoise") return "_denoised";
    if (input.task == "video") {
        if (input.video_model_id != "frame_by_frame" && input.video_target_resolution != 0) {
            return fmt::format("_video_{}px", input.video_target_resolution);
        }
        return fmt::format("_video_{}x", input.output_scale);
    }
    return fmt::format("_upscaled_{}x", input.output_scale);
}

// Only a name that does not exist at all is free; a dangling link or an unreadable entry is not.
bool name_is_free(const fs::path& candidate) {
    std::error_code ec;
    (void)fs::symlink_status(candidate, ec);
    return ec == std::errc::no_such_file_or_directory;
}

}  // namespace

fs::path prepare_output_directory(const AppPaths& paths, const std::string& requested) {
    const fs::path folder = utf8::trim(requested).empty() ? paths.default_output_dir : fs::path(requested);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw AppError::io(ec);
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) throw AppError::io(ec);
    if (!fs::is_directory(canonical, ec)) throw AppError::validation("output path is not a directory");
    // Output names are stored and sent as text; a folder that is not UTF-8 would become another.
    if (!utf8::is_valid(canonical.native())) {
        throw AppError::validation(
            fmt::format("output folder path is not valid UTF-8: {}", utf8::decode_lossy(canonical.native())));
    }
    return canonical;
}

fs::path free_output_path(const fs::path& folder, const std::string& base, const std::string& extension,
                          ReservedOutputs& reserved) {
    for (std::uint64_t n = 0; n <= std::numeric_limits<std::uint32_t>::max(); ++n) {
        const std::string counter = n == 0 ? "" : fmt::format("_{}", n);
        fs::path candidate = folder / fmt::format("{}{}.{}", base, counter, extension);
        if (!reserved.contains(candidate) && name_is_free(candidate)) {
            reserved.insert(candidate);
            return candidate;
        }
    }
    throw AppError::validation("no free output file name is left in the output folder");
}

fs::path unique_output_path(const fs::path& folder, const std::string& media_path, const types::StartBatchInput& input,
                            ReservedOutputs& reserved) {
    std::string stem = fs::path(media_path).stem().native();
    if (stem.empty() || !utf8::is_valid(stem)) stem = "output";
    const std::string& ext = input.task == "video" ? input.video_container : input.output_format;
    return free_output_path(folder, stem + output_suffix(input), ext, reserved);
}

}  // namespace quellora::commands
