// The FFmpeg helpers: the install hint for os-release samples, the search for FFmpeg programs, and
// the terminal start, with scripts standing in for the terminal programs on a temporary PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/error.hpp"
#include "commands/external_ffmpeg.hpp"
#include "support/command_state.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using commands::FfmpegInstallHint;
using test_support::read_file;
using test_support::write_file;

// Gives the FFmpeg helpers controlled input: os-release text, search paths with extra folders, and
// fake terminals that write down their arguments. The hint links the parts, since the terminal
// start accepts only the command that the hint for the given os-release file names. The fixture's
// PATH holds a single temporary folder, so a terminal is found only if the test put it there. The
// last test goes through the dispatcher on the machine's real settings and therefore compares
// results or shapes instead of fixed hints.
const FfmpegInstallHint kDebian{"sudo apt install ffmpeg", "", "Debian"};
const FfmpegInstallHint kUbuntu{"sudo apt install ffmpeg", "", "Ubuntu"};
const FfmpegInstallHint kFedora{"sudo dnf install ffmpeg",
                                "Fedora's own ffmpeg-free package has no H.264; enable RPM Fusion first.", "Fedora"};
// The answer for a system that names itself but is not recognised, such as gentoo. Empty or
// unreadable text gives kDebian instead.
const FfmpegInstallHint kLinux{"sudo apt install ffmpeg", "Use your distribution's package manager if it is not apt.",
                               "Linux"};

// An unrecognised ID falls back to ID_LIKE, and there fedora wins over rhel: rocky lists "rhel
// centos fedora" and gets the Fedora hint, while almalinux lists only "rhel centos" and gets the
// RHEL one. Double quotes, outer spaces, carriage returns and letter case do not matter.
TEST(FfmpegInstallHint, OsReleaseSamples) {
    const struct {
        std::string os_release;
        FfmpegInstallHint hint;
    } cases[] = {
        {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n", kUbuntu},
        {"ID=linuxmint\r\nID_LIKE=\"ubuntu debian\"\r\n", kUbuntu},
        {"ID=pop\nID_LIKE=\"ubuntu debian\"", kUbuntu},
        {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", kFedora},
        {"ID=almalinux\nID_LIKE=\"rhel centos\"\n",
         {"sudo dnf install ffmpeg", "Needs the RPM Fusion or EPEL repository.", "RHEL"}},
        {"ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n",
         {"sudo zypper install ffmpeg", "Needs the Packman repository for H.264.", "openSUSE"}},
        {"ID=manjaro\nID_LIKE=arch\n", {"sudo pacman -S ffmpeg", "", "Arch Linux"}},
        {"ID=alpine\n", {"sudo apk add ffmpeg", "", "Alpine"}},
        {"ID=nixos\n", {"nix-env -iA nixpkgs.ffmpeg", "", "NixOS"}},
        {"ID=  \"Debian\"  \n", kDebian},
        {"ID=gentoo\n", kLinux},
        {"ID='fedora'\n", kLinux},  // single quotes stay
        {"ID_LIKE=fedora\n", kFedora},
        {"VERSION_ID=12\nID=debian\nID=fedora\n", kDebian},  // the first ID line counts
        {"", kDebian},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os_release);
        EXPECT_EQ(commands::hint_from(c.os_release), c.hint);
    }

    test_support::TempDir dir;
    EXPECT_EQ(commands::ffmpeg_install_hint(dir / "absent"), kDebian);
    // The byte E9 followed by a quote is not valid UTF-8. The ID line is plain ASCII, so the
    // Debian answer shows that the whole file is dropped, not just the bad line.
    write_file(dir / "latin1", "ID=fedora\nNAME=\"F\xe9\"\n");
    EXPECT_EQ(commands::ffmpeg_install_hint(dir / "latin1"), kDebian);  // not UTF-8: unreadable
    // 12 characters up to the opening quote of the value plus 23 for the command make 35.
    EXPECT_EQ(json::compact(kFedora).substr(0, 35), R"({"command":"sudo dnf install ffmpeg)");
}

// Without the executable flag the owner may only read and write the file, so it is present but
// cannot be started.
void write_program(const fs::path& path, const std::string& body, bool executable = true) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Expects hits from the search path first, in its order, then those from the extra folders. A file
// without the executable bit and a folder named ffmpeg are passed over.
TEST(DetectFfmpeg, OnlyAbsoluteExecutableFilesOnce) {
    test_support::TempDir dir;
    const fs::path a = dir / "a", b = dir / "b", plain = dir / "plain", folder = dir / "folder", linked = dir / "linked";
    write_program(a / "ffmpeg", "");
    write_program(b / "ffmpeg", "");
    write_program(plain / "ffmpeg", "", false);
    fs::create_directories(folder / "ffmpeg");
    fs::create_directories(linked);
    fs::create_symlink(a / "ffmpeg", linked / "ffmpeg");

    // The working folder holds an FFmpeg too: empty and relative entries must not find it.
    const fs::path previous = fs::current_path();
    fs::current_path(a);
    const auto found = commands::detect_ffmpeg(
        ":.:" + plain.string() + ":" + folder.string() + ":" + b.string() + "::a:" + linked.string(), {a, b, dir / "none"});
    // The working folder belongs to the whole process, so it is put back before the checks and
    // before the temporary folder goes away.
    fs::current_path(previous);
    // b is found through the search path and not repeated for the extra folder. The link and its
    // target are both listed, so duplicates are judged by path and not by the file they lead to.
    EXPECT_EQ(found, (std::vector<std::string>{(b / "ffmpeg").string(), (linked / "ffmpeg").string(),
                                               (a / "ffmpeg").string()}));
    // With no search path at all, the extra folders are still searched.
    EXPECT_EQ(commands::detect_ffmpeg(std::nullopt, {a}), std::vector<std::string>{(a / "ffmpeg").string()});
    EXPECT_TRUE(commands::detect_ffmpeg(std::nullopt, {}).empty());
}

class InstallTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "os-release", "ID=fedora\n");
        fs::create_directories(dir / "bin");
        // Replaces PATH entirely, so terminals installed on the machine cannot be picked up.
        env.set("PATH", (dir / "bin").string());
    }
    // A terminal program that records its arguments, one per line.
    void fake_terminal(const std::string& name, bool executable = true) {
        // The arguments go to a .part file that is then renamed, so a reader waiting for the .argv
        // file never sees half of it. mv needs its full path because PATH holds only the fake
        // programs.
        write_program(dir / "bin" / name, "printf '%s\\n' \"$@\" > '" + (dir / (name + ".argv")).string() + ".part'\n"
                                          "/bin/mv '" + (dir / (name + ".argv")).string() + ".part' '" +
                                          (dir / (name + ".argv")).string() + "'\n",
                      executable);
    }
    // Waits for the file because the terminal runs as a separate process. Splitting on newlines
    // gives one entry per argument, as long as no argument contains a newline itself.
    std::vector<std::string> recorded(const std::string& name) {
        const fs::path file = dir / (name + ".argv");
        EXPECT_TRUE(test_support::eventually([&] { return fs::exists(file); })) << name;
        std::vector<std::string> lines;
        std::string text = read_file(file), line;
        for (char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line.push_back(c);
            }
        }
        return lines;
    }
    // Turns the outcome into text: empty for success, otherwise the display text of the AppError.
    // The os-release file says fedora, so the dnf command is the one accepted.
    std::string open(const std::string& command) {
        try {
            commands::open_terminal_with_install_command(command, dir / "os-release");
            return "";
        } catch (const AppError& e) {
            return e.display();
        }
    }

    test_support::TempDir dir;
    test_support::ScopedEnv env;
    // The final read keeps the window open after the install ends. Its -p option belongs to bash,
    // not to plain sh, so the terminals are told to run bash.
    const std::string script = "sudo dnf install ffmpeg; echo; read -r -p 'Press Enter to close this window'";
};

TEST_F(InstallTerminal, FirstTerminalThatStartsRunsTheHintCommand) {
    fake_terminal("gnome-terminal", false);  // present but cannot start
    fake_terminal("xfce4-terminal");
    fake_terminal("xterm");
    // A real hint for Debian, yet refused here because the system is Fedora. The next call differs
    // only by a trailing space, so the comparison is exact.
    EXPECT_EQ(open("sudo apt install ffmpeg"), "unexpected install command");
    EXPECT_EQ(open("sudo dnf install ffmpeg "), "unexpected install command");
    EXPECT_EQ(open("sudo dnf install ffmpeg"), "");
    // This terminal gets the whole command line as one argument, so the script is wrapped in
    // double quotes; that works because the script itself uses only single quotes.
    EXPECT_EQ(recorded("xfce4-terminal"), (std::vector<std::string>{"-e", "bash -c \"" + script + "\""}));
    // Checked after the recording has arrived: once one terminal has started, later candidates are
    // not tried.
    EXPECT_FALSE(fs::exists(dir / "xterm.argv"));
    EXPECT_FALSE(fs::exists(dir / "gnome-terminal.argv"));

    // First in the candidate order, so it now wins over the xfce4-terminal that is still there.
    fake_terminal("x-terminal-emulator");
    EXPECT_EQ(open("sudo dnf install ffmpeg"), "");
    EXPECT_EQ(recorded("x-terminal-emulator"), (std::vector<std::string>{"-e", "bash", "-c", script}));
}

TEST_F(InstallTerminal, EachArgumentVectorAndNoTerminal) {
    const auto candidates = commands::terminal_candidates("S");
    std::vector<std::string> names;
    for (const auto& c : candidates) names.push_back(c.front());
    // The order is the order of preference. The arguments for xfce4-terminal are covered by the
    // test above.
    EXPECT_EQ(names, (std::vector<std::string>{"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"}));
    EXPECT_EQ(candidates[1], (std::vector<std::string>{"gnome-terminal", "--", "bash", "-c", "S"}));
    EXPECT_EQ(candidates[2], (std::vector<std::string>{"konsole", "-e", "bash", "-c", "S"}));
    EXPECT_EQ(candidates[4], (std::vector<std::string>{"xterm", "-e", "bash", "-c", "S"}));

    // The folder on PATH is still empty, so all candidates fail and the system's reason ends up in
    // the message.
    EXPECT_EQ(open("sudo dnf install ffmpeg"),
              "could not open a terminal for the install command: No such file or directory");
    fake_terminal("xterm");
    EXPECT_EQ(open("sudo dnf install ffmpeg"), "");
    EXPECT_EQ(recorded("xterm"), (std::vector<std::string>{"-e", "bash", "-c", script}));
}

TEST(FfmpegCommands, AnswersThroughTheDispatcher) {
    test_support::EngineHostFixture f;
    const auto hint = test_support::invoke(f.state, f.handle, "ffmpeg_install_hint", "{}");
    ASSERT_TRUE(hint.ok);
    // The hint depends on the machine running the test, so it is compared with a direct call.
    EXPECT_EQ(hint.json, json::compact(commands::ffmpeg_install_hint()));
    EXPECT_TRUE(hint.json.starts_with(R"({"command":)"));
    // Which programs are found varies by machine; only the JSON array shape is fixed.
    EXPECT_TRUE(test_support::invoke(f.state, f.handle, "detect_external_ffmpeg", "{}").json.starts_with("["));
    EXPECT_EQ(test_support::invoke(f.state, f.handle, "open_ffmpeg_download_page", "{}").json, "null");
    // The handle records the address instead of opening a browser.
    EXPECT_EQ(f.handle->calls(), std::vector<std::string>{"open:https://ffmpeg.org/download.html"});
    EXPECT_EQ(test_support::failure_text(test_support::invoke(f.state, f.handle, "open_terminal_with_install_command",
                                                              R"({"command":"rm -rf /"})")),
              "unexpected install command");
}

}  // namespace
}  // namespace quellora
