/*
 * Checks how command-line words become a launch intent and mode flags, which folder counts as the
 * working folder, and how the intent is written as JSON. The parser gets its base folder from the
 * caller and ignores unusable words and values, so an earlier usable value stays. The test that
 * changes the process's folder moves it back before comparing.
 */
#include <gtest/gtest.h>

#include "core/launch.hpp"
#include "json/record.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace quellora;

namespace {
const std::filesystem::path home = "/home/u";
ParsedArguments parse(std::vector<std::string> args) { return launch::parse_arguments(args, home); }
}  // namespace

TEST(LaunchArguments, FilesAndOptions) {
    // BEST is lowered to best, and an unknown preset such as fast is ignored, leaving an earlier
    // quick in place. Recipe names are trimmed, and a blank one does not clear Old. After a
    // free-standing -- the words are files, so --auto-start becomes /home/u/--auto-start. An
    // option at the end without its value does nothing. File names keep a leading space, but blank
    // ones are dropped.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> files;
        std::optional<std::string> preset;
        std::optional<std::string> recipe;
        bool auto_start;
    } cases[] = {
        {{"a.png", "--preset", "BEST", "b.jpg"}, {"/home/u/a.png", "/home/u/b.jpg"}, "best", std::nullopt, false},
        {{"--preset", "fast"}, {}, std::nullopt, std::nullopt, false},
        {{"--preset", "quick", "--preset", "fast"}, {}, "quick", std::nullopt, false},
        {{"--recipe", "   "}, {}, std::nullopt, std::nullopt, false},
        {{"--recipe", "Old", "--recipe", " \t "}, {}, std::nullopt, "Old", false},
        {{"--recipe", "  Portraits  "}, {}, std::nullopt, "Portraits", false},
        {{"--", "-x.png", "--auto-start"}, {"/home/u/-x.png", "/home/u/--auto-start"}, std::nullopt, std::nullopt, false},
        {{"-x.png", "-psn_0_1234", "--unknown", ""}, {}, std::nullopt, std::nullopt, false},
        {{"photo.png", "--recipe"}, {"/home/u/photo.png"}, std::nullopt, std::nullopt, false},
        {{"--preset"}, {}, std::nullopt, std::nullopt, false},
        {{" photo.png", "/abs/x.png", "  "}, {"/home/u/ photo.png", "/abs/x.png"}, std::nullopt, std::nullopt, false},
        {{"--auto-start"}, {}, std::nullopt, std::nullopt, true},
        // "--" is the preset's (unusable) value, so c.png is a plain file.
        {{"--preset", "--", "c.png"}, {"/home/u/c.png"}, std::nullopt, std::nullopt, false},
        {{"--gapplication-service", "a.png"}, {"/home/u/a.png"}, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto parsed = parse(c.args);
        EXPECT_EQ(parsed.intent.files, c.files);
        EXPECT_EQ(parsed.intent.preset, c.preset);
        EXPECT_EQ(parsed.intent.recipe, c.recipe);
        EXPECT_EQ(parsed.intent.auto_start, c.auto_start);
    }
}

TEST(LaunchArguments, RecipeNameIsCutToSixtyCharacters) {
    std::string name;
    // This letter is two bytes in UTF-8, so the name is 140 bytes long. A limit counted in bytes
    // would keep 30 characters instead of 60.
    for (int i = 0; i < 70; ++i) name += "é";
    auto parsed = parse({"--recipe", name});
    ASSERT_TRUE(parsed.intent.recipe);
    EXPECT_EQ(*parsed.intent.recipe, name.substr(0, 120));  // 60 two-byte characters
}

TEST(LaunchArguments, ModeFlagsLaterOneWins) {
    // Install and uninstall share one field, so the later flag replaces the earlier; the two
    // smoke-test flags are separate and both stay set. None of the four makes the intent
    // non-empty.
    auto parsed = parse({"--smoke-test", "--install-integrations", "--headless-smoke-test", "--uninstall-integrations"});
    EXPECT_TRUE(parsed.smoke_test);
    EXPECT_TRUE(parsed.headless_smoke_test);
    EXPECT_EQ(parsed.integration_action, IntegrationAction::Uninstall);
    EXPECT_TRUE(parsed.intent.empty());
    EXPECT_EQ(parse({}).integration_action, IntegrationAction::None);
}

TEST(LaunchArguments, FileListStopsAtTenThousand) {
    std::vector<std::string> args;
    // f0 to f10000 is one name more than the limit, and the surplus f10000 is dropped, not an
    // earlier name.
    for (int i = 0; i < 10001; ++i) args.push_back("f" + std::to_string(i));
    auto parsed = parse(args);
    ASSERT_EQ(parsed.intent.files.size(), 10000u);
    EXPECT_EQ(parsed.intent.files.back(), "/home/u/f9999");
}

TEST(LaunchArguments, InvalidUtf8BecomesReplacementCharacter) {
    auto parsed = launch::parse_os_arguments({std::string("bad\xff.png")}, home);
    ASSERT_EQ(parsed.intent.files.size(), 1u);
    EXPECT_EQ(parsed.intent.files[0], "/home/u/bad\xEF\xBF\xBD.png");
}

TEST(LaunchWorkingDirectory, TheProcessFolderElseTheCallersAbsolutePwd) {
    // The process folder wins when there is one. Otherwise pwd counts if it is absolute; a
    // relative, empty or null one ends at ".".
    const struct {
        std::optional<std::filesystem::path> current;
        const char* pwd;
        std::filesystem::path expected;
    } cases[] = {
        {"/srv/photos", "/elsewhere", "/srv/photos"},
        {std::nullopt, "/srv/photos", "/srv/photos"},
        {std::nullopt, "photos", "."},
        {std::nullopt, "", "."},
        {std::nullopt, nullptr, "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launch::working_directory(c.current, c.pwd), c.expected) << c.pwd;
    }
}

// A start from a folder deleted under the caller and made again: the name it had still resolves.
TEST(LaunchWorkingDirectory, ADeletedWorkingFolderFallsBackToPwd) {
    test_support::TempDir dir;
    const auto folder = dir / "photos";
    std::filesystem::create_directory(folder);
    // Taken first, because current_path() cannot answer once the folder is gone, and the process
    // must be moved back afterwards.
    const auto before = std::filesystem::current_path();
    test_support::ScopedEnv env;
    env.set("PWD", folder.string());
    std::filesystem::current_path(folder);
    // The process still stands in the removed folder. The one created next has the same name but
    // is a different folder, so the lookup of the current folder fails and PWD has to answer.
    std::filesystem::remove(folder);
    std::filesystem::create_directory(folder);
    const auto found = launch::working_directory();
    std::filesystem::current_path(before);
    EXPECT_EQ(found, folder);
}

TEST(LaunchIntentJson, WritesEveryKeyInOrder) {
    LaunchIntent intent;
    intent.files = {"/a.png"};
    // An absent preset or recipe is written as null, so a reader finds the same four keys in both
    // cases.
    EXPECT_EQ(json::compact(intent), R"({"files":["/a.png"],"preset":null,"recipe":null,"auto_start":false})");
    intent.preset = "best";
    intent.recipe = "R";
    intent.auto_start = true;
    EXPECT_EQ(json::compact(intent), R"({"files":["/a.png"],"preset":"best","recipe":"R","auto_start":true})");
}
