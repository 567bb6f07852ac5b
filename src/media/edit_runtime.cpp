#include "media/edit_runtime.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "delivery/engines/installed_engines.hpp"
#include "util/utf8.hpp"

namespace quellora::editing {

namespace fs = std::filesystem;

namespace {
constexpr const char* kProgram = "sd-cli";
}

std::string find_runtime(const RuntimeSearch& search) noexcept {
    try {
        std::vector<fs::path> candidates;
        if (search.override_path) candidates.emplace_back(*search.override_path);
        if (search.engine_executable) {
            const fs::path e = search.engine_executable->parent_path();
            candidates.push_back(e / "_internal/edit" / kProgram);
            candidates.push_back(e / "edit" / kProgram);
        }
        if (search.resource_dir) {
            candidates.push_back(*search.resource_dir / "engine/_internal/edit" / kProgram);
            candidates.push_back(*search.resource_dir / "engine/edit" / kProgram);
        }
        // Beside the executable only the bundled layout counts.
        if (search.program_path && search.program_path->has_parent_path()) {
            candidates.push_back(search.program_path->parent_path() / "engine/_internal/edit" / kProgram);
        }
        for (const fs::path& candidate : candidates) {
            std::error_code ec;
            if (!candidate.empty() && fs::is_regular_file(candidate, ec)) return utf8::decode_lossy(candidate.native());
        }
    } catch (...) {
        // Nothing found is the answer for every failure here.
    }
    return {};
}

std::string runtime_path(const AppHandle& handle, const AppPaths& paths) noexcept {
    RuntimeSearch search;
    try {
        if (const char* value = std::getenv("QUELLORA_EDIT_RUNTIME")) search.override_path = value;
        search.engine_executable = updates::active_engine(paths);
        fs::path resources = handle.resource_dir();
        if (!resources.empty()) search.resource_dir = resources;
        std::error_code ec;
        fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) search.program_path = self;
    } catch (...) {
        // A failing source adds no candidate.
    }
    return find_runtime(search);
}

}  // namespace quellora::editing
