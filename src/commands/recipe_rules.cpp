/*
 * Checks a recipe in a fixed order: name and task, output settings, then stages. The first failing
 * rule throws, so later ones are not reached. The stage check tests each stage by itself, collects
 * the kinds, and lets kinds_fit_task judge their order against the task.
 */
#include "commands/recipe_rules.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "util/utf8.hpp"

namespace quellora::commands {

namespace {

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool optional_within(const std::optional<std::uint32_t>& value, std::uint32_t low, std::uint32_t high) {
    // An absent value passes; both bounds are inclusive, so a jpeg_quality of 1 or 100 is accepted
    // and 0 is not.
    return !value || (*value >= low && *value <= high);
}

void validate_output_settings(const types::Recipe& r) {
    const bool ok = one_of(r.output_format, {"", "png", "jpg", "tif", "webp"}) &&
                    one_of(r.video_container, {"", "mp4", "mkv"}) &&
                    one_of(r.video_codec, {"", "av1", "vp9", "auto", "ffv1", "h264", "hevc"}) &&
                    optional_within(r.jpeg_quality, 1, 100) && optional_within(r.video_crf, 0, 51) &&
                    optional_within(r.deflicker_window, 1, 9);
    if (!ok) throw AppError::validation("recipe contains unsupported output settings");
}

bool kinds_fit_task(const std::string& task, const std::vector<std::string_view>& kinds) {
    using Kinds = std::vector<std::string_view>;
    if (task == "video") return kinds == Kinds{"video"} || kinds == Kinds{"video", "face_restore"};
    if (task == "denoise") return kinds == Kinds{"restore"};
    if (task != "upscale") return false;
    // "upscale" once, first or second; before it "deblock" or "restore"; after it at most one
    // "face_restore".
    const auto upscale = std::find(kinds.begin(), kinds.end(), "upscale");
    if (upscale == kinds.end() || std::count(kinds.begin(), kinds.end(), "upscale") != 1) return false;
    // For restore, upscale, face_restore, before is 1 and after is 3 - 1 - 1 = 1, which fits. For
    // upscale, restore, before is 0 and after is 1, but the follower is not face_restore, so the
    // list is refused.
    const auto before = upscale - kinds.begin();
    if (before > 1) return false;
    if (before == 1 && kinds[0] != "deblock" && kinds[0] != "restore") return false;
    const auto after = kinds.end() - upscale - 1;
    return after == 0 || (after == 1 && *(upscale + 1) == "face_restore");
}

}  // namespace

void validate_recipe_stages(const types::Recipe& recipe) {
    // A recipe without stages is accepted here, whatever its task; kinds_fit_task would refuse an
    // empty list.
    if (recipe.stages.empty()) return;
    if (recipe.stages.size() > 3) throw AppError::validation("recipe contains an invalid or unbounded stage list");
    std::vector<std::string_view> kinds;
    for (const types::RecipeStage& stage : recipe.stages) {
        // An absent fidelity passes, while NaN fails both comparisons and is refused.
        const bool ok = !utf8::trim(stage.model_id).empty() &&
                        one_of(stage.kind, {"video", "deblock", "restore", "upscale", "face_restore"}) &&
                        (!stage.fidelity || (*stage.fidelity >= 0.0 && *stage.fidelity <= 1.0));
        if (!ok) throw AppError::validation("recipe contains an invalid or unbounded stage list");
        kinds.push_back(stage.kind);
    }
    // kinds holds views, not copies, so the stages must stay unchanged until this call returns.
    if (!kinds_fit_task(recipe.task, kinds)) {
        throw AppError::validation("recipe stages do not match the selected task or stage order");
    }
}

void clean_and_check_recipe(types::Recipe& recipe) {
    // Changes the caller's recipe. Trimming comes first, so outer blanks do not use up the 60
    // characters, and a name of blanks alone becomes empty and is refused below.
    recipe.name = std::string(utf8::cut_scalars(utf8::trim(recipe.name), kMaxRecipeNameChars));
    if (recipe.name.empty() || !one_of(recipe.task, {"video", "upscale", "denoise"})) {
        throw AppError::validation("recipe name or task is invalid");
    }
    validate_output_settings(recipe);
    validate_recipe_stages(recipe);
}

}  // namespace quellora::commands
