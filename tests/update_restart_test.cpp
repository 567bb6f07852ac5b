// The restart after an installation: the service unit found in the cgroup lines, systemctl (a stub
// on PATH) asked to restart it, and the shell's own restart otherwise.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "delivery/updates/update_restart.hpp"
#include "support/fake_app_handle.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace quellora::updates {
namespace {

using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

// Checks how the program comes back after an update: service_unit picks a unit name out of cgroup
// text, restart_application turns it into a systemctl call or a restart through the handle, and
// program_to_restart chooses the file to start. The fixture puts a stub systemctl first on PATH
// and talks to it through two files in the temporary directory: the stub takes its exit status
// from "status" and leaves its arguments in "args". What the program itself did is read from the
// calls recorded by the fake handle.
TEST(UpdateRestart, ServiceUnitIsTheFirstQuelloraServiceLine) {
    struct Case {
        std::string cgroup;
        // No value means that no unit was found. The name has to fill the whole last path part,
        // start with "quellora-" and end in ".service": a prefix, a space or a trailing slash
        // rules it out, while a carriage return at the line end does not.
        std::optional<std::string> unit;
    } cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/quellora-raza.service\n", "quellora-raza.service"},
        {"0::/user.slice/user@1000.service/app.slice/quellora-raza.service\r\n", "quellora-raza.service"},
        {"1:name=systemd:/x/quellora-a.service\n0::/y/quellora-b.service\n", "quellora-a.service"},
        {"0::/user.slice/user@1000.service/app.slice/app-quellora\\x2draza-1234.scope\n", std::nullopt},
        {"0::/user.slice/user@1000.service/app.slice/quellora-raza-1234.scope\n", std::nullopt},
        {"0::/user.slice/user@1000.service/app.slice/other-quellora-raza.service\n", std::nullopt},
        {"0::/app.slice/quellora-ra za.service\n", std::nullopt},
        {"0::/app.slice/quellora-raza.service/\n", std::nullopt},
        {"0::/\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(service_unit(c.cgroup), c.unit) << c.cgroup;
}

class UpdateRestartProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The stub records its arguments and exits with the status the test chose.
        write_file(bin / "systemctl", "#!/bin/sh\necho \"$@\" > '" + (dir / "args").string() +
                                          "'\nexit $(cat '" + (dir / "status").string() + "')\n");
        // Without the execute bit the PATH search would pass over the stub and could find a real
        // systemctl in the system folders.
        fs::permissions(bin / "systemctl", fs::perms(0755));
        // The system folders stay behind the stub's folder because the stub itself runs cat.
        env.set("PATH", bin.string() + ":/usr/bin:/bin");
        write_file(cgroup, "0::/user.slice/user@1000.service/app.slice/quellora-raza.service\n");
    }
    // Must stay the first member: bin and cgroup are built from it, in order of declaration.
    test_support::TempDir dir;
    fs::path bin = dir / "bin";
    fs::path cgroup = dir / "cgroup";
    test_support::ScopedEnv env;
    testing::FakeAppHandle handle;
};

TEST_F(UpdateRestartProcess, ServiceUnitRestartsThroughSystemctlThenExits) {
    write_file(dir / "status", "0");
    restart_application(handle, cgroup);
    // The line break comes from echo. With --no-block systemctl returns once the restart is queued
    // and does not wait for a job that stops this very program.
    EXPECT_EQ(read_file(dir / "args"), "--user --no-block restart quellora-raza.service\n");
    EXPECT_EQ(handle.calls(), std::vector<std::string>{"exit:0"});
}

TEST_F(UpdateRestartProcess, FailedOrMissingSystemctlIsAnErrorAndTheProgramStays) {
    write_file(dir / "status", "1");
    try {
        restart_application(handle, cgroup);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Validation);
        EXPECT_EQ(e.display(), "Update installed. The desktop service could not restart; open Quellora again.");
    }
    // That folder is never created, so systemctl cannot be started at all. This is an Io error,
    // unlike the Validation error for a systemctl that ran and failed.
    env.set("PATH", (dir / "nothing-here").string());
    try {
        restart_application(handle, cgroup);
        ADD_FAILURE();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Io);
    }
    // Neither failure may end the program, or the user would be left with no running application
    // to show the message.
    EXPECT_EQ(handle.calls(), std::vector<std::string>{});
}

TEST_F(UpdateRestartProcess, WithoutAServiceUnitTheShellRestarts) {
    write_file(cgroup, "0::/user.slice/user@1000.service/app.slice/app-gnome-quellora-4242.scope\n");
    restart_application(handle, cgroup);
    // A cgroup file that cannot be read counts as having no unit.
    restart_application(handle, dir / "no-cgroup-file");
    EXPECT_EQ(handle.calls(), (std::vector<std::string>{"restart", "restart"}));
    // The stub writes "args" whenever it runs, so its absence shows that systemctl was not tried.
    EXPECT_FALSE(fs::exists(dir / "args"));
}

TEST(UpdateRestart, RestartStartsTheAppImageFileWhenRunningFromOne) {
    test_support::TempDir dir;
    const fs::path image = dir / "Quellora.AppImage";
    write_file(image, "image");
    test_support::ScopedEnv env;
    // Removes a value inherited from the environment of the test run, which would otherwise decide
    // the result.
    env.unset("APPIMAGE");
    EXPECT_EQ(program_to_restart(), util::executable_at_start());
    EXPECT_FALSE(program_to_restart().empty());
    env.set("APPIMAGE", image.string());
    // APPIMAGE is believed only when APPDIR fits the running executable; here APPDIR is the folder
    // that holds it.
    env.set("APPDIR", util::executable_at_start().parent_path().string());
    EXPECT_EQ(program_to_restart(), fs::canonical(image));
    // Named by another such program that started this one: not ours to start.
    env.set("APPDIR", dir.path().string());
    EXPECT_EQ(program_to_restart(), util::executable_at_start());
}

}  // namespace
}  // namespace quellora::updates
