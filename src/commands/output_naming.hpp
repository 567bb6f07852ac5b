#pragma once
// Where batch and edit outputs go: the output folder, and file names that collide neither with
// existing files nor with outputs promised to other jobs.
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <unordered_set>

#include "core/paths.hpp"
#include "types/batch_input.hpp"

namespace quellora::commands {

// The canonical, existing output folder: the requested text unless blank, else the default.
std::filesystem::path prepare_output_directory(const AppPaths& paths, const std::string& requested);

// Refuses a folder this process cannot enter or create files in (a read-only mount, a folder
// shown but not searchable), before any job is stored for it.
void ensure_output_folder_writable(const std::filesystem::path& folder);

// Output names handed out in this call or promised to jobs that are still in flight. Names are
// compared case-folded: on FAT and exFAT (SD cards, USB sticks) names that differ only in case
// are one file, and one result would replace the other.
class ReservedOutputs {
public:
    bool contains(const std::filesystem::path& path) const;
    void insert(const std::filesystem::path& path);

private:
    std::unordered_set<std::string> folded_;
};

// Reads a candidate's own metadata (links not followed): no error means something is there.
using NameProbe = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code probe_name(const std::filesystem::path& candidate);

// "{stem}{tail}.{extension}" in `folder`, else the first free "{stem}{tail}_{n}.{extension}" (n
// from 1): a name that neither exists nor is reserved. Records it in `reserved`. A stem too long
// for the folder's name limit is shortened on a character boundary; the tail, counter and
// extension are kept. Any probe error other than "no such file" ends the search with a refusal.
std::filesystem::path free_output_path(const std::filesystem::path& folder, const std::string& stem,
                                       const std::string& tail, const std::string& extension,
                                       ReservedOutputs& reserved, const NameProbe& probe = probe_name);

// A name in `folder` that neither exists nor is reserved; records it in `reserved`.
std::filesystem::path unique_output_path(const std::filesystem::path& folder, const std::string& media_path,
                                         const types::StartBatchInput& input, ReservedOutputs& reserved);

}  // namespace quellora::commands
