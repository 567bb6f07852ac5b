// Desktop integrations on a temporary profile: the files written, their modes, the refusals,
// removal of exactly what was installed, and the quoting of awkward program paths.
#include "delivery/integrations/integrations.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/embedded.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using integrations::Places;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

constexpr auto kInstalled =
    "Desktop, Dolphin, Nautilus, and the optional quellora-next command are installed for this account.";
constexpr auto kNotInstalled = "Optional file-manager actions are not installed.";

// The mask drops the file type bits and keeps the permission bits with setuid, setgid and sticky.
// A path that cannot be examined gives 0, so a missing file fails a comparison with 0755 instead
// of passing by chance.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every file and folder below `root`, as relative paths.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> entries;
    // The iterator does not descend into links to folders, and only names are collected. Two equal
    // sets therefore prove that nothing was added or removed, but not that the contents are the
    // same.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        entries.insert(fs::relative(it->path(), root).string());
    }
    return entries;
}

// A made-up account for one test: a home folder, a data folder setting below it and a program
// outside the home. The temporary folder is the first member, so it is destroyed last.
struct Profile {
    TempDir dir;
    UserEnvironment env;
    fs::path target;
    Places places;

    explicit Profile(const std::string& program_name = "quellora-raza") {
        env.home = (dir.path() / "home").string();
        env.xdg_data_home = (dir.path() / "home" / "data").string();
        // Only the home is created here. The data folder is left out so that a test can tell
        // whether an installation got as far as creating it.
        fs::create_directories(*env.home);
        target = dir.path() / "app" / program_name;
        write_file(target, "#!/bin/sh\n");
        // The places are worked out from the environment, so both paths in it must be set before
        // this call.
        places = Places::discover(env);
    }
};

TEST(Integrations, InstallWritesEveryFileWithItsModeAndStatusFollows) {
    Profile p;
    EXPECT_FALSE(integrations::status(p.env).installed);
    const auto status = integrations::install(p.env, p.target);
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.summary, kInstalled);
    EXPECT_EQ(status.platform, "linux");
    EXPECT_EQ(status.command_name, "quellora-next");

    // The launcher is a symbolic link, and reading the link compares the path stored in it without
    // following it to the program.
    EXPECT_EQ(fs::read_symlink(p.places.launcher()), p.target);
    EXPECT_EQ(mode_of(p.places.picker_script()), 0755u);
    EXPECT_EQ(mode_of(p.places.nautilus_script()), 0755u);
    for (const auto& menu : p.places.service_menus()) {
        EXPECT_EQ(mode_of(menu), 0755u) << menu;
        // Each service menu gets the same text, and it needs two paths: the program and the
        // installed picker script.
        EXPECT_EQ(read_file(menu), integrations::linux_service_menu(p.target, p.places.picker_script()));
    }
    EXPECT_EQ(read_file(p.places.desktop_entry()), integrations::linux_desktop_entry(p.target));
    EXPECT_EQ(read_file(p.places.icon(1024)), *embedded::resource("quellora-raza.png"));
    // The entries name the icon as it is installed, so the desktop finds it.
    EXPECT_NE(read_file(p.places.desktop_entry()).find("\nIcon=quellora-raza\n"), std::string::npos);
    EXPECT_NE(read_file(p.places.service_menus()[0]).find("\nX-KDE-Icon=quellora-raza\n"), std::string::npos);
    // The scripts start the picker that was installed.
    EXPECT_NE(read_file(p.places.nautilus_script()).find(integrations::shell_quote(p.places.picker_script())),
              std::string::npos);

    // A second installation replaces the link and rewrites every file.
    write_file(p.places.desktop_entry(), "stale");
    EXPECT_TRUE(integrations::install(p.env, p.target).installed);
    EXPECT_EQ(read_file(p.places.desktop_entry()), integrations::linux_desktop_entry(p.target));
    EXPECT_EQ(fs::read_symlink(p.places.launcher()), p.target);
}

// A theme looks only in the size folders its index lists; Debian 12's hicolor theme lists 256x256
// and 512x512 but not 1024x1024. Each installed icon is a PNG of its folder's size.
TEST(Integrations, TheIconIsInstalledAtSizesTheIconThemeLists) {
    Profile p;
    integrations::install(p.env, p.target);
    const fs::path hicolor = p.places.data / "icons" / "hicolor";
    for (const unsigned edge : {256u, 512u, 1024u}) {
        SCOPED_TRACE(edge);
        const fs::path folder = hicolor / (std::to_string(edge) + "x" + std::to_string(edge)) / "apps";
        EXPECT_EQ(p.places.icon(edge), folder / "quellora-raza.png");
        const std::string icon = read_file(folder / "quellora-raza.png");
        // The size reads below go up to byte 23, so a shorter file has to stop the test here.
        ASSERT_GT(icon.size(), 24u);
        EXPECT_EQ(icon.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
        // PNG stores numbers with the highest byte first. Going through unsigned char keeps bytes
        // from 0x80 up from turning negative. The bytes 00 00 02 00, for example, give 2 << 8,
        // which is 512.
        auto be32 = [&](std::size_t at) {
            const auto* b = reinterpret_cast<const unsigned char*>(icon.data() + at);
            return (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | unsigned(b[3]);
        };
        // The width starts at byte 16, after the 8-byte signature and the 4-byte length and 4-byte
        // type of the first chunk; the height follows it at byte 20.
        EXPECT_EQ(be32(16), edge);  // IHDR width
        EXPECT_EQ(be32(20), edge);  // IHDR height
    }
    integrations::uninstall(p.env);
    // The profile had no hicolor folder before, so removing the icons must take the emptied
    // folders along.
    EXPECT_FALSE(fs::exists(hicolor));
}

TEST(Integrations, UninstallLeavesTheProfileAsItWas) {
    Profile p;
    // Folders that existed before stay, with what else they hold.
    write_file(p.places.data / "applications" / "other.desktop", "x");
    fs::create_directories(p.places.data / "unrelated" / "keep");
    // The snapshot is taken after the setup above, so the applications folder counts as there
    // before, while folders that only the installation makes must be gone afterwards.
    const auto before = tree(p.dir.path());

    integrations::install(p.env, p.target);
    const auto status = integrations::uninstall(p.env);
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(status.summary, kNotInstalled);
    EXPECT_EQ(tree(p.dir.path()), before);

    // Removing when nothing is installed succeeds and touches nothing.
    EXPECT_FALSE(integrations::uninstall(p.env).installed);
    EXPECT_EQ(tree(p.dir.path()), before);
}

TEST(Integrations, UninstallKeepsWhatItDidNotWrite) {
    Profile p;
    integrations::install(p.env, p.target);
    // The user put a file of their own in a folder the installation made, and a folder at one of
    // the entry paths: neither is removed, nor their folders.
    write_file(p.places.scripts_folder() / "mine.sh", "mine");
    // The installed file has to go first, because a folder cannot be created where a regular file
    // is.
    fs::remove(p.places.service_menus()[1]);
    fs::create_directories(p.places.service_menus()[1] / "inner");
    integrations::uninstall(p.env);
    EXPECT_EQ(read_file(p.places.scripts_folder() / "mine.sh"), "mine");
    EXPECT_TRUE(fs::is_directory(p.places.service_menus()[1] / "inner"));
    // The two obstacles do not end the removal early: the other installed files still go.
    EXPECT_FALSE(fs::exists(p.places.picker_script()));
    EXPECT_FALSE(fs::exists(p.places.desktop_entry()));
}

TEST(Integrations, AFileAtTheLauncherPathStopsTheInstallBeforeAnyFileIsWritten) {
    Profile p;
    // A regular file at this path is treated differently from a link: a second installation
    // replaces its own link, but a file belongs to the user.
    write_file(p.places.launcher(), "user's own command");
    const auto before = tree(p.dir.path());
    try {
        integrations::install(p.env, p.target);
        FAIL() << "installed over a regular file";
    } catch (const AppError& error) {
        EXPECT_EQ(error.kind(), AppError::Kind::Config);
        EXPECT_EQ(error.display(), "refusing to overwrite the existing file " + p.places.launcher().string());
    }
    // Not a file nor a folder more: no record of folders either.
    EXPECT_EQ(tree(p.dir.path()), before);
    // Removal leaves that file alone and goes on.
    integrations::uninstall(p.env);
    EXPECT_EQ(read_file(p.places.launcher()), "user's own command");
}

TEST(Integrations, LegacyScriptCountsAsInstalledAndIsRemoved) {
    Profile p;
    // Nothing else is installed here, so the old script alone must be enough for the status to say
    // installed.
    write_file(p.places.legacy_nautilus_script(), "#!/bin/sh\n");
    EXPECT_TRUE(integrations::status(p.env).installed);
    integrations::uninstall(p.env);
    EXPECT_FALSE(fs::exists(p.places.legacy_nautilus_script()));
    EXPECT_FALSE(integrations::status(p.env).installed);

    // The old script is also cleared away by an installation, not only by a removal.
    write_file(p.places.legacy_nautilus_script(), "#!/bin/sh\n");
    integrations::install(p.env, p.target);
    EXPECT_FALSE(fs::exists(p.places.legacy_nautilus_script()));
}

TEST(Integrations, NoHomeIsRefused) {
    UserEnvironment env;
    // The plus sign turns each lambda into a plain function pointer. Without it the three would
    // have three different types, and the braced list could not be looped over.
    for (auto call : {+[](const UserEnvironment& e) { integrations::status(e); },
                      +[](const UserEnvironment& e) { integrations::uninstall(e); },
                      +[](const UserEnvironment& e) { integrations::install(e, "/bin/true"); }}) {
        try {
            call(env);
            FAIL();
        } catch (const AppError& error) {
            EXPECT_EQ(error.display(), "home directory unavailable");
        }
    }
}

TEST(Integrations, InstallsWithoutTheDesktopDatabaseTool) {
    Profile p;
    ScopedEnv env;
    // The folder named here is never created, so no program can be found through PATH. The
    // installation must count the tool as optional and still succeed.
    env.set("PATH", (p.dir.path() / "empty-path").string());
    EXPECT_TRUE(integrations::install(p.env, p.target).installed);
}

TEST(Integrations, RunsTheDesktopDatabaseToolOnTheApplicationsFolder) {
    Profile p;
    const fs::path bin = p.dir.path() / "bin";
    const fs::path log = p.dir.path() / "udd.log";
    write_file(bin / "update-desktop-database", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + "'\n");
    fs::permissions(bin / "update-desktop-database", fs::perms::owner_all);
    ScopedEnv env;
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    integrations::install(p.env, p.target);
    EXPECT_EQ(read_file(log), (p.places.data / "applications").string() + "\n");
}

TEST(Integrations, AwkwardProgramPathsAreQuotedForEachFormat) {
    // A path with a single quote, a dollar sign, a percent sign, a backslash, a double quote and a
    // backtick: the golden files show every template filled with it.
    const fs::path exec = "/opt/it's $HOME/100% \\ \"q\" `x`/quellora-raza";
    const fs::path picker = "/home/u/.local/share/quellora-raza/scripts/recipe_picker.sh";
    // Inside single quotes the shell treats only the single quote specially. It is written by
    // closing the quotes, adding an escaped quote and opening them again, so it's becomes it'\''s,
    // and the other characters stay as they are.
    EXPECT_EQ(integrations::shell_quote(exec), "'/opt/it'\\''s $HOME/100% \\ \"q\" `x`/quellora-raza'");
    // Two layers of escaping apply. A dollar sign, double quote, backtick or backslash first gets
    // a backslash, and then each backslash is doubled for the entry's string format. So $ ends as
    // \\$ and a single backslash as four. A percent sign is doubled, because a single one starts a
    // field code.
    EXPECT_EQ(integrations::desktop_exec_quote(exec),
              "\"/opt/it's \\\\$HOME/100%% \\\\\\\\ \\\\\"q\\\\\" \\\\`x\\\\`/quellora-raza\"");

    // The folder is found through a path fixed when the test is built, so the working directory
    // does not matter.
    const fs::path golden = fs::path(QUELLORA_SOURCE_DIR) / "tests" / "fixtures" / "integrations";
    EXPECT_EQ(integrations::linux_desktop_entry(exec), read_file(golden / "desktop-entry.golden"));
    EXPECT_EQ(integrations::linux_service_menu(exec, picker), read_file(golden / "service-menu.golden"));
    EXPECT_EQ(integrations::linux_nautilus_script(exec), read_file(golden / "nautilus-script.golden"));
    EXPECT_EQ(integrations::linux_picker_script(exec), read_file(golden / "picker-script.golden"));
}

TEST(Integrations, PathsThatCannotBeWrittenIntoEntriesAreRefusedBeforeAnyFile) {
    // The byte 0xff cannot occur in valid UTF-8, while Linux accepts both names for a file. The
    // program really exists in both cases, so the refusal comes from its path.
    for (const std::string& name : {std::string("line\nbreak"), std::string("bad-\xff-utf8")}) {
        Profile p(name);
        try {
            integrations::install(p.env, p.target);
            FAIL() << "accepted " << name;
        } catch (const AppError& error) {
            EXPECT_EQ(error.kind(), AppError::Kind::Config);
            EXPECT_TRUE(error.display().starts_with(
                "cannot install desktop integrations for a path with a line break or invalid UTF-8: "));
        }
        EXPECT_FALSE(fs::exists(p.places.launcher()));
        // The profile did not create this folder, so its absence shows that the path was checked
        // before the first write.
        EXPECT_FALSE(fs::exists(p.places.data));
    }
}

TEST(Integrations, ThePickerScriptHandsItsFilesToTheChosenPreset) {
    // The generated scripts run for real: a stand-in zenity picks a choice and the program records
    // the arguments it was started with.
    TempDir dir;
    const fs::path bin = dir / "bin";
    const fs::path log = dir / "args.log";
    // The quote, the space and the dollar sign in the folder name put the generated quoting
    // through a real shell.
    const fs::path program = dir / "it's $x" / "quellora-raza";
    // The brackets show where each argument begins and ends, so a path with a space that was split
    // in two would be visible in the log.
    write_file(program, "#!/bin/sh\nprintf '[%s]' \"$@\" > '" + log.string() + "'\n");
    write_file(bin / "zenity", "#!/bin/sh\ncat >/dev/null\necho 'Best Quality Preset'\n");
    write_file(dir / "picker.sh", integrations::linux_picker_script(program));
    // This script is given the picker, not the program. The chain that runs is nautilus.sh,
    // picker.sh, zenity for the choice, and then the program.
    write_file(dir / "nautilus.sh", integrations::linux_nautilus_script(dir / "picker.sh"));
    for (const auto& f : {program, bin / "zenity", dir / "picker.sh", dir / "nautilus.sh"}) {
        fs::permissions(f, fs::perms::owner_all);
    }
    ScopedEnv env;
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    // The paths are separated by line ends. The star must arrive as a star, not as a list of
    // matching files, and the last line end must not add an empty argument.
    env.set("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS", "/m/a b.png\n/m/*.jpg\n");
    ASSERT_EQ(std::system(("'" + (dir / "nautilus.sh").string() + "'").c_str()), 0);
    EXPECT_EQ(read_file(log), "[--preset][best][--auto-start][/m/a b.png][/m/*.jpg]");
}

TEST(Integrations, TargetIsTheAppImageOnlyWhenRunningFromItsMount) {
    TempDir dir;
    const fs::path mount = dir / "mount";
    const fs::path inside = mount / "usr" / "bin" / "quellora-raza";
    const fs::path outside = dir / "elsewhere" / "quellora-raza";
    const fs::path image = dir / "Quellora.AppImage";
    // All three files exist, so the rows that name something missing differ from the first row in
    // that one point.
    for (const auto& f : {inside, outside, image}) write_file(f, "x");
    const std::string mount_text = mount.string();
    const std::string image_text = image.string();
    struct Case {
        std::optional<std::string> appimage;
        std::optional<std::string> appdir;
        fs::path running;
        fs::path expected;
    };
    // A row holds the image, the mount folder, the running program and the expected target. The
    // image is chosen only if both settings are given, the image is a regular file and the program
    // lies below the mount folder; otherwise the running program is the answer. The last row shows
    // that a folder deeper in the mount will do, as long as the program is below it.
    const Case cases[] = {
        {image_text, mount_text, inside, image},
        {image_text, std::nullopt, inside, inside},
        {std::nullopt, mount_text, inside, inside},
        {image_text, mount_text, outside, outside},
        {(dir / "missing.AppImage").string(), mount_text, inside, inside},
        {mount_text, mount_text, inside, inside},  // the image must be a regular file
        {image_text, (dir / "mount-not-there").string(), inside, inside},
        {image_text, mount_text + "/usr", inside, image},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(integrations::target_executable(c.appimage, c.appdir, c.running), c.expected)
            << c.appimage.value_or("-") << " " << c.appdir.value_or("-") << " " << c.running;
    }
}

}  // namespace
}  // namespace quellora
