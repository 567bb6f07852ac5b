#pragma once
// Where batch outputs go: the output folder, and file names that collide neither with existing
// files nor with outputs promised to other jobs.
#include <filesystem>
#include <set>
#include <string>

#include "core/paths.hpp"
#include "types/batch_input.hpp"

namespace quellora::commands {

// The canonical, existing output folder: the requested text unless blank, else the default.
std::filesystem::path prepare_output_directory(const AppPaths& paths, const std::string& requested);

// Output names handed out in this batch or promised to jobs that are still in flight.
using ReservedOutputs = std::set<std::filesystem::path>;

// "{base}.{extension}" in `folder`, else the first free "{base}_{n}.{extension}" (n from 1): a
// name that neither exists nor is reserved. Records it in `reserved`.
std::filesystem::path free_output_path(const std::filesystem::path& folder, const std::string& base,
                                       const std::string& extension, ReservedOutputs& reserved);

// A name in `folder` that neither exists nor is reserved; records it in `reserved`.
std::filesystem::path unique_output_path(const std::filesystem::path& folder, const std::string& media_path,
                                         const types::StartBatchInput& input, ReservedOutputs& reserved);

}  // namespace quellora::commands
