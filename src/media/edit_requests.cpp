#include "media/edit_requests.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/error.hpp"
#include "util/utf8.hpp"

namespace quellora::editing {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPromptCharacters = 4000;
constexpr std::uint32_t kMaxSteps = 60;
constexpr std::uint32_t kMaxSeed = 2147483647;

bool prompt_ok(std::string_view prompt) {
    return !utf8::trim(prompt).empty() && utf8::count_scalars(prompt) <= kMaxPromptCharacters &&
           prompt.find('\0') == std::string_view::npos;
}

bool numbers_ok(const StartEditInput& input) {
    const bool size_ok = input.max_dimension == 512 || input.max_dimension == 768 || input.max_dimension == 1024;
    return size_ok && input.steps >= 1 && input.steps <= kMaxSteps && input.seed <= kMaxSeed;
}

bool device_ok(std::string_view device) {
    return device == "mps" || device == "cuda" || device.starts_with("cuda:");
}

}  // namespace

std::optional<std::string> validate(const StartEditInput& input, bool terms_acceptance_required,
                                    bool installed) {
    if (!prompt_ok(input.prompt)) return "Describe the edit in 1\u20134000 characters.";
    if (!numbers_ok(input)) return "Invalid edit size, step count, or seed.";
    if (!device_ok(input.device)) return "Select Apple Silicon Metal or a CUDA/ROCm GPU for editing.";
    if (terms_acceptance_required && !input.accepted_terms) return "Review and accept the editing model's license first.";
    if (!installed) return "Download all components of the editing model first.";
    return std::nullopt;
}

bool remove_bundle(const AppPaths& paths, std::string_view model_id) {
    const std::vector<EditModel> models = catalog(paths);
    auto target = std::find_if(models.begin(), models.end(), [&](const EditModel& m) { return m.model_id == model_id; });
    if (target == models.end()) return false;

    std::set<std::string, std::less<>> keep;
    for (const EditModel& other : models) {
        if (other.model_id == target->model_id || other.family != target->family || !other.installed) continue;
        for (const auto& file : other.files) keep.insert(file.filename);
    }

    const fs::path folder = paths.models_dir / target->family;
    for (const auto& file : target->files) {
        if (keep.contains(file.filename)) continue;
        const fs::path path = folder / file.filename;
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) continue;
        // Removes a link itself, never its target.
        if (!fs::remove(path, ec) && ec) throw AppError::io(ec);
    }
    return true;
}

}  // namespace quellora::editing
