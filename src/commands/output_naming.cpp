/*
 * Prepares the output folder and picks file names in it that are not yet taken. A name is built
 * from the source's stem, a suffix for the task, a counter if needed and the extension, and is
 * then tested against the reserved names and the disk. No output file is created here, so calls
 * that must not collide have to share one ReservedOutputs.
 */
#include "commands/output_naming.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>

#include "core/error.hpp"
#include "util/utf8.hpp"

namespace quellora::commands {

namespace fs = std::filesystem;

namespace {

// Room for the longest counter, "_4294967295".
constexpr std::size_t kCounterRoom = 11;

// A temporal model with a target of 1080 gives "_video_1080px"; frame by frame, or with a target
// of 0, a scale of 4 gives "_video_4x".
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

std::size_t name_limit(const fs::path& folder) {
    // pathconf gives -1 both on an error and when there is no fixed limit; NAME_MAX stands in for
    // either.
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// The stem cut so that the name with the longest counter fits the folder's name limit.
std::string shortened_stem(const fs::path& folder, const std::string& stem, std::size_t fixed, std::size_t limit) {
    std::string cut;
    // With a limit of 255, "_upscaled_4x" and "png" make fixed 12 + 1 + 3 = 16, leaving 255 - 16 -
    // 11 = 228 bytes for the stem. The test comes first because the unsigned subtraction would
    // otherwise wrap round.
    if (fixed + kCounterRoom < limit) cut = utf8::cut_bytes(stem, limit - fixed - kCounterRoom);
    if (cut.empty()) {
        throw AppError::validation(fmt::format("the output file name is too long for the output folder {}",
                                               utf8::decode_lossy(folder.native())));
    }
    return cut;
}

}  // namespace

fs::path prepare_output_directory(const AppPaths& paths, const std::string& requested) {
    // Blank text selects the default folder; other text is used untrimmed, since spaces may belong
    // to the name.
    const fs::path folder = utf8::trim(requested).empty() ? paths.default_output_dir : fs::path(requested);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw AppError::io(ec);
    // Has to follow the creation, because canonical fails on a path that does not exist.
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

void ensure_output_folder_writable(const fs::path& folder) {
    // Creating a file in a folder takes both write and search permission on it.
    if (::access(folder.c_str(), W_OK | X_OK) == 0) return;
    const std::error_code ec(errno, std::generic_category());
    throw AppError::validation(fmt::format("cannot write to the output folder {}: {}",
                                           utf8::decode_lossy(folder.native()), ec.message()));
}

// Names are compared in lower case, so "A.png" and "a.png" collide here even where the file system
// would keep them apart.
bool ReservedOutputs::contains(const fs::path& path) const { return folded_.contains(utf8::to_lower(path.native())); }

void ReservedOutputs::insert(const fs::path& path) { folded_.insert(utf8::to_lower(path.native())); }

// No error means that the name is taken. Links are not followed, so a dangling one gives no error
// either.
std::error_code probe_name(const fs::path& candidate) {
    std::error_code ec;
    (void)fs::symlink_status(candidate, ec);
    return ec;
}

fs::path free_output_path(const fs::path& folder, const std::string& stem, const std::string& tail,
                          const std::string& extension, ReservedOutputs& reserved, const NameProbe& probe) {
    const std::size_t limit = name_limit(folder);
    const std::size_t fixed = tail.size() + 1 + extension.size();
    std::string short_stem;  // made only for a name over the limit
    // The counter is 64 bits wide so that it can pass the 32-bit maximum and end the loop; a
    // 32-bit one would wrap to 0.
    for (std::uint64_t n = 0; n <= std::numeric_limits<std::uint32_t>::max(); ++n) {
        const std::string counter = n == 0 ? "" : fmt::format("_{}", n);
        // With a limit of 255 and fixed at 16, a 239-byte stem just fits without a counter. "_1"
        // would make 257, so the stem is cut to 228 and the name has 246 bytes.
        const bool fits = stem.size() + counter.size() + fixed <= limit;
        if (!fits && short_stem.empty()) short_stem = shortened_stem(folder, stem, fixed, limit);
        fs::path candidate = folder / fmt::format("{}{}{}.{}", fits ? stem : short_stem, tail, counter, extension);
        if (reserved.contains(candidate)) continue;
        // Only a name that does not exist at all is free; a dangling link is taken. Any other
        // error would repeat for every counter, so it ends the search at once.
        const std::error_code ec = probe(candidate);
        if (!ec) continue;
        if (ec != std::errc::no_such_file_or_directory) {
            throw AppError::validation(fmt::format("cannot choose an output file name in {}: {}",
                                                   utf8::decode_lossy(folder.native()), ec.message()));
        }
        // Reserved before any file exists, so the next call with the same set moves on to another
        // counter.
        reserved.insert(candidate);
        return candidate;
    }
    throw AppError::validation("no free output file name is left in the output folder");
}

fs::path unique_output_path(const fs::path& folder, const std::string& media_path, const types::StartBatchInput& input,
                            ReservedOutputs& reserved) {
    // Drops only the last extension: "a.tar.gz" keeps "a.tar".
    std::string stem = fs::path(media_path).stem().native();
    if (stem.empty() || !utf8::is_valid(stem)) stem = "output";
    const std::string& ext = input.task == "video" ? input.video_container : input.output_format;
    return free_output_path(folder, stem, output_suffix(input), ext, reserved);
}

}  // namespace quellora::commands
