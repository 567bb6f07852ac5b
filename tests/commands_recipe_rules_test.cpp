// What a recipe may hold: name cleaning, tasks, output settings and stage lists.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/error.hpp"
#include "commands/recipe_rules.hpp"

namespace quellora::commands {
namespace {

using types::Recipe;
using types::RecipeStage;

// A recipe that passes every rule, as the "base" row confirms, so a refusal in another row comes
// from that row's change alone.
Recipe base() {
    Recipe r;
    r.id = "r1";
    r.name = "Portraits";
    r.task = "upscale";
    r.model_id = "m";
    return r;
}

// Takes the recipe by reference because the check also cleans it in place, and the name test reads
// the cleaned value afterwards. A refusal is turned into its text so that both outcomes compare as
// strings.
std::string verdict(Recipe& r) {
    try {
        clean_and_check_recipe(r);
        return "ok";
    } catch (const AppError& e) {
        return e.display();
    }
}

// Every stage gets a non-blank model and no fidelity, so only the kinds and their order can decide
// the verdict.
std::vector<RecipeStage> stages(std::initializer_list<const char*> kinds) {
    std::vector<RecipeStage> out;
    for (const char* k : kinds) out.push_back({k, "model", std::nullopt});
    return out;
}

constexpr const char* kName = "recipe name or task is invalid";
constexpr const char* kOutput = "recipe contains unsupported output settings";
// List faults are reported ahead of order faults: the "four stages" row breaks both rules, with
// its repeated face_restore, and expects this text.
constexpr const char* kList = "recipe contains an invalid or unbounded stage list";
constexpr const char* kOrder = "recipe stages do not match the selected task or stage order";

TEST(RecipeRules, Table) {
    struct Case {
        const char* what;
        std::function<void(Recipe&)> change;
        std::string expected;
    };
    // Limits are probed on both sides: crf 0 and 51 pass while 52 fails, and fidelity 1.0 passes
    // while 1.5 and -0.1 fail. NaN needs its own row because every ordering comparison with it is
    // false, so a test for "below 0 or above 1" would let it through. The blank name includes
    // U+3000, so trimming has to know more than ASCII blanks.
    const std::vector<Case> cases = {
        {"base", [](Recipe&) {}, "ok"},
        {"blank name", [](Recipe& r) { r.name = " \t\u3000"; }, kName},
        {"task edit", [](Recipe& r) { r.task = "edit"; }, kName},
        {"task Upscale", [](Recipe& r) { r.task = "Upscale"; }, kName},
        {"task empty", [](Recipe& r) { r.task = ""; }, kName},
        {"format jpeg", [](Recipe& r) { r.output_format = "jpeg"; }, kOutput},
        {"format PNG", [](Recipe& r) { r.output_format = "PNG"; }, kOutput},
        {"format empty", [](Recipe& r) { r.output_format = ""; }, "ok"},
        {"jpeg 0", [](Recipe& r) { r.jpeg_quality = 0; }, kOutput},
        {"jpeg 101", [](Recipe& r) { r.jpeg_quality = 101; }, kOutput},
        {"crf 0", [](Recipe& r) { r.video_crf = 0; }, "ok"},
        {"crf 51", [](Recipe& r) { r.video_crf = 51; }, "ok"},
        {"crf 52", [](Recipe& r) { r.video_crf = 52; }, kOutput},
        {"deflicker 0", [](Recipe& r) { r.deflicker_window = 0; }, kOutput},
        {"deflicker 10", [](Recipe& r) { r.deflicker_window = 10; }, kOutput},
        {"codec h265", [](Recipe& r) { r.video_codec = "h265"; }, kOutput},
        {"restore upscale face", [](Recipe& r) { r.stages = stages({"restore", "upscale", "face_restore"}); }, "ok"},
        {"deblock upscale", [](Recipe& r) { r.stages = stages({"deblock", "upscale"}); }, "ok"},
        {"upscale face", [](Recipe& r) { r.stages = stages({"upscale", "face_restore"}); }, "ok"},
        {"upscale restore", [](Recipe& r) { r.stages = stages({"upscale", "restore"}); }, kOrder},
        {"face upscale", [](Recipe& r) { r.stages = stages({"face_restore", "upscale"}); }, kOrder},
        {"upscale twice", [](Recipe& r) { r.stages = stages({"upscale", "upscale"}); }, kOrder},
        {"four stages", [](Recipe& r) { r.stages = stages({"restore", "upscale", "face_restore", "face_restore"}); },
         kList},
        {"unknown kind", [](Recipe& r) { r.stages = stages({"sharpen"}); }, kList},
        {"blank model", [](Recipe& r) { r.stages = {{"upscale", "  ", std::nullopt}}; }, kList},
        {"fidelity 1.0", [](Recipe& r) { r.stages = {{"upscale", "m", 1.0}}; }, "ok"},
        {"fidelity 1.5", [](Recipe& r) { r.stages = {{"upscale", "m", 1.5}}; }, kList},
        {"fidelity -0.1", [](Recipe& r) { r.stages = {{"upscale", "m", -0.1}}; }, kList},
        {"fidelity NaN", [](Recipe& r) { r.stages = {{"upscale", "m", std::nan("")}}; }, kList},
        {"video video", [](Recipe& r) { r.task = "video"; r.stages = stages({"video"}); }, "ok"},
        {"video video face", [](Recipe& r) { r.task = "video"; r.stages = stages({"video", "face_restore"}); }, "ok"},
        {"video video upscale", [](Recipe& r) { r.task = "video"; r.stages = stages({"video", "upscale"}); }, kOrder},
        {"denoise restore", [](Recipe& r) { r.task = "denoise"; r.stages = stages({"restore"}); }, "ok"},
        {"denoise upscale", [](Recipe& r) { r.task = "denoise"; r.stages = stages({"upscale"}); }, kOrder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each row, since both the change and the check modify the recipe.
        Recipe r = base();
        c.change(r);
        EXPECT_EQ(verdict(r), c.expected);
    }
}

TEST(RecipeRules, NameIsTrimmedAndCutToSixtyCharacters) {
    Recipe r = base();
    std::string long_name(59, 'a');
    r.name = "  ";
    // Between the blanks stand 59 letters and two accented ones, 61 characters in 63 bytes.
    // Counting bytes would cut at a different place from counting characters.
    r.name.append(long_name).append("\u00e9\u00e9 ");
    ASSERT_EQ(verdict(r), "ok");
    // Trimming has to come before cutting. Cutting first would spend two of the sixty characters
    // on the leading blanks and leave 58 letters with no accented one.
    EXPECT_EQ(r.name, long_name.append("\u00e9"));
}

}  // namespace
}  // namespace quellora::commands
