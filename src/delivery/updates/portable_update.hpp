#pragma once
// The portable installation: only the program file of the unpacked package replaces the running
// executable, through a swap that can be undone. The new file is staged beside the old one, the
// old one is moved aside, the new one takes its place and must pass "--headless-smoke-test";
// otherwise the old file is put back.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "delivery/updates/update_download.hpp"

namespace quellora::updates {

inline constexpr std::string_view kPortableExecutable = "quellora-next";
inline constexpr std::string_view kPreviousExecutable = ".quellora-before-update";
// Followed by a version 4 UUID: the new program file before the swap.
inline constexpr std::string_view kPortableStagingPrefix = ".quellora-update-";

// The three files of one swap, all in the application directory so the renames stay on one file
// system.
struct PortablePlan {
    std::filesystem::path current;   // the running program's file
    std::filesystem::path staging;   // ".quellora-update-{uuid}": the new file before the swap
    std::filesystem::path previous;  // ".quellora-before-update": the old file during the self-test
};

struct SelfTestTiming {
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds limit{60'000};
};

// Unpacks updates_dir/`package` (within `unpacked_size`), swaps `current` for its "quellora-next"
// and self-tests it. A swap left unfinished by an earlier run is rolled back first. On failure
// the old file is back at `current` and what this made is gone again (the staging copy, the
// unpacked folder). Throws AppError.
void install_portable(const std::filesystem::path& updates_dir, std::string_view package, std::uint64_t unpacked_size,
                      const std::filesystem::path& current, const SelfTestTiming& timing = {});

// Puts back the program file that a swap moved aside and never finished with (the process ended
// during the self-test): the unproven file at `current` goes, the old one returns. A swap whose
// installing process still lives (it holds a lock on the file aside until its self-test is
// decided) is left alone. True when something was restored. Throws AppError Io.
bool recover_portable(const std::filesystem::path& current);

}  // namespace quellora::updates
