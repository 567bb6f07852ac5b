/*
 * Checks how the application's folders are derived from a user environment passed in as a value,
 * so the tests do not depend on the real home folder. AppPaths::discover picks the data root,
 * creates the folders below it and takes the default output folder from the desktop entry in
 * user-dirs.dirs, or home when there is none. The line parser behind that entry is also tested
 * alone, on text.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "support/temp_dir.hpp"

using namespace quellora;
namespace fsys = std::filesystem;

namespace {

// The home path is set but its folder is not created here, so discover has to cope with a home
// that does not exist yet.
struct Profile {
    test_support::TempDir dir;
    UserEnvironment env;
    Profile() { env.home = (dir / "home").string(); }
    fsys::path home() const { return dir / "home"; }
    void write_user_dirs(const std::string& text) {
        fsys::create_directories(home() / ".config");
        // The temporary stream closes at the end of the statement, so the text is on file before
        // discover reads it.
        std::ofstream(home() / ".config" / "user-dirs.dirs") << text;
    }
};

}  // namespace

TEST(AppPaths, AbsoluteXdgDataHomeHoldsTheProfile) {
    Profile p;
    p.env.xdg_data_home = (p.dir / "x").string();
    AppPaths paths = AppPaths::discover(p.env);
    const fsys::path root = p.dir / "x" / "Quellora";
    EXPECT_EQ(paths.raza_dir, root / "raza");
    EXPECT_EQ(paths.models_dir, root / "models");
    EXPECT_EQ(paths.database_path, root / "raza" / "queue.sqlite3");
    EXPECT_EQ(paths.settings_path, root / "raza" / "settings.json");
    EXPECT_EQ(paths.benchmark_path, root / "raza" / "benchmark-latest.json");
    EXPECT_EQ(paths.work_dir, root / "raza" / "work");
    EXPECT_EQ(paths.legacy_settings_path, root / "settings.json");
    EXPECT_EQ(paths.default_output_dir, p.home());
    EXPECT_TRUE(fsys::is_directory(paths.work_dir));
    EXPECT_TRUE(fsys::is_directory(paths.models_dir));
    // Folders are created up front, but the settings file is merely named.
    EXPECT_FALSE(fsys::exists(paths.settings_path));
}

TEST(AppPaths, UnsetOrRelativeXdgDataHomeFallsBackToLocalShare) {
    // Unset, relative and empty values are all treated alike.
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{"rel/x"},
                                             std::optional<std::string>{""}}) {
        Profile p;
        p.env.xdg_data_home = value;
        EXPECT_EQ(AppPaths::discover(p.env).raza_dir, p.home() / ".local/share/Quellora/raza");
    }
}

TEST(AppPaths, NoHomeIsAConfigErrorAndCreatesNothing) {
    UserEnvironment env;
    // A usable absolute data path is given, so the missing home is the sole cause of the error. It
    // must be noticed before any folder is made.
    env.xdg_data_home = "/nonexistent-quellora-test";
    try {
        AppPaths::discover(env);
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Config);
        EXPECT_EQ(e.display(), "home directory unavailable");
    }
    EXPECT_FALSE(fsys::exists("/nonexistent-quellora-test"));
}

TEST(AppPaths, AFileInTheWayIsAnIoError) {
    Profile p;
    fsys::create_directories(p.home() / ".local/share");
    std::ofstream(p.home() / ".local/share/Quellora").close();
    try {
        AppPaths::discover(p.env);
        FAIL();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Io);
    }
}

TEST(AppPaths, DiscoverTwiceGivesEqualRecords) {
    Profile p;
    AppPaths first = AppPaths::discover(p.env);
    // Creating or removing an entry in the folder would change its time, so an equal stamp shows
    // that the second call added nothing there.
    auto stamp = fsys::last_write_time(first.raza_dir);
    EXPECT_EQ(AppPaths::discover(p.env), first);
    EXPECT_EQ(fsys::last_write_time(first.raza_dir), stamp);
}

TEST(AppPaths, DesktopFromUserDirsFile) {
    Profile p;
    p.write_user_dirs("# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(AppPaths::discover(p.env).default_output_dir, p.home() / "Schreibtisch");

    p.env.xdg_config_home = (p.dir / "cfg").string();  // the file now lives elsewhere
    EXPECT_EQ(AppPaths::discover(p.env).default_output_dir, p.home());
}

TEST(AppPaths, UserDirsLines) {
    const fsys::path home = "/home/u";
    struct Case {
        const char* text;
        std::optional<fsys::path> desktop;
    } cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", fsys::path("/home/u/Desktop")},
        {"XDG_DESKTOP_DIR=\"/srv/desk\"", fsys::path("/srv/desk")},
        {"  XDG_DESKTOP_DIR = \"$HOME/My\\ Desk\"  ", fsys::path("/home/u/My Desk")},
        {"XDG_DESKTOP_DIR=\"$HOME/\"", std::nullopt},  // pointing at home disables it
        {"XDG_DESKTOP_DIR=\"relative\"", std::nullopt},
        {"XDG_DESKTOP_DIR=$HOME/Desktop", std::nullopt},  // only the quoted form is written
        {"#XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"", fsys::path("/home/u/B")},
        {"XDG_MUSIC_DIR=\"$HOME/Music\"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(xdg::parse_user_dir(c.text, "DESKTOP", home), c.desktop) << c.text;
}
