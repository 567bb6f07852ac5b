// The native application package: an AppImage replaced by the verified copy, anything else left
// to the system's package manager without a privilege prompt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.hpp"
#include "delivery/models/model_files.hpp"
#include "delivery/updates/native_package.hpp"
#include "support/file_text.hpp"
#include "support/minisign_keys.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace quellora::updates {
namespace {

using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

// Holds a signed update package and an older AppImage in separate folders, so whatever an
// installation leaves beside the AppImage is easy to list. Tests with several cases call SetUp
// again to return to this state.
class NativePackage : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "keys");
        write_file(package, "new AppImage bytes");
        // 18 is the length of "new AppImage bytes". The digest and the signature are taken from
        // the file, so it has to be written first.
        record = {"application.update", "https://127.0.0.1/app", 18, catalog::sha256_file(package), keys.sign(package)};
        write_file(appimage, "old AppImage bytes");
        fs::permissions(appimage, fs::perms(0755));
    }
    std::vector<std::string> names_beside_appimage() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(appimage.parent_path())) names.push_back(e.path().filename());
        return names;
    }

    // Must stay the first member: the keys and both paths are built from it in declaration order,
    // and it is destroyed after them.
    test_support::TempDir dir;
    test_support::MinisignKeys keys{dir / "keys"};
    fs::path package = dir / "updates" / "application.update";
    fs::path appimage = dir / "apps" / "Quellora.AppImage";
    DownloadFile record;
};

TEST_F(NativePackage, AppImageIsReplacedByTheVerifiedCopy) {
    install_native_package(package, record, keys.public_key(), appimage);
    EXPECT_EQ(read_file(appimage), "new AppImage bytes");
    struct stat st {};
    ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions. The new file must be executable
    // like the one it replaced.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(names_beside_appimage(), std::vector<std::string>{"Quellora.AppImage"});
}

// The staging copy's name is predictable: whatever waits there is cleared, never written through.
TEST_F(NativePackage, WhatWaitsAtTheStagingNameIsNeverWrittenThrough) {
    const fs::path outside = dir / "outside";
    // Has to match the name the installation chooses. The process id agrees because
    // install_native_package runs inside this test process.
    const fs::path staged = appimage.parent_path() / (".Quellora.AppImage." + std::to_string(::getpid()) + ".tmp");
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"a link to a file elsewhere", [&] { fs::create_symlink(outside, staged); }},
        {"a link to nowhere", [&] { fs::create_symlink(dir / "missing", staged); }},
        {"a copy a crash left", [&] { write_file(staged, "half a copy"); }},
    };
    for (const auto& [what, arrange] : cases) {
        SCOPED_TRACE(what);
        // The previous round installed the new bytes, so the old AppImage is restored before the
        // next obstacle is set up.
        SetUp();
        write_file(outside, "not ours");
        // Permissions differ from the AppImage's 0755, so a mode change that went through the link
        // would show as well as a write.
        fs::permissions(outside, fs::perms(0600));
        arrange();
        install_native_package(package, record, keys.public_key(), appimage);
        EXPECT_EQ(read_file(appimage), "new AppImage bytes");
        EXPECT_EQ(read_file(outside), "not ours");
        EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0600));
        // Writing through the dangling link would have created this file.
        EXPECT_FALSE(fs::exists(dir / "missing"));
        EXPECT_EQ(names_beside_appimage(), std::vector<std::string>{"Quellora.AppImage"});
    }
}

TEST_F(NativePackage, FailuresLeaveTheRunningPackageAlone) {
    // The changed package differs only in capitals and keeps its 18 bytes, so the size alone
    // cannot reveal it; the digest has to. An empty target and a path without a file both end in
    // the message for managed installations.
    struct Case {
        std::string what;
        std::function<void()> arrange;
        fs::path target;
        std::string message;
    } cases[] = {
        {"package changed after its download", [&] { write_file(package, "NEW AppImage bytes"); }, appimage,
         "Update size or checksum verification failed"},
        {"installed by the package manager (no AppImage)", [] {}, fs::path(), kManagedInstallationMessage},
        {"APPIMAGE names no file", [] {}, dir / "apps" / "gone.AppImage", kManagedInstallationMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Runs after SetUp, which would otherwise write the original package over the change.
        c.arrange();
        try {
            install_native_package(package, record, keys.public_key(), c.target);
            ADD_FAILURE() << "installed";
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::Validation);
            EXPECT_EQ(e.display(), c.message);
        }
        EXPECT_EQ(read_file(appimage), "old AppImage bytes");
        EXPECT_EQ(names_beside_appimage(), std::vector<std::string>{"Quellora.AppImage"});
    }
}

// Programs of that format pass both variables to whatever they start, so they name the running
// program's own file only when the running executable lies inside the mounted folder.
TEST_F(NativePackage, TheAppImageReplacedIsTheOneThisProgramRunsFrom) {
    // The folder of the test program itself. Used as APPDIR it contains the running executable,
    // which the "mount" folder does not.
    const fs::path own_folder = util::executable_at_start().parent_path();
    fs::create_directories(dir / "mount" / "usr" / "bin");
    // An image is returned when it is an absolute path and APPDIR encloses the running program.
    // The result is compared in canonical form, since the temporary folder may itself be reached
    // through a link.
    struct Case {
        std::string what;
        std::optional<std::string> appimage;
        std::optional<std::string> appdir;
        fs::path expected;
    } cases[] = {
        {"started by another such program", appimage.string(), (dir / "mount").string(), {}},
        {"only the image named", appimage.string(), std::nullopt, {}},
        {"a relative image", "apps/Quellora.AppImage", own_folder.string(), {}},
        {"the image this program runs from", appimage.string(), own_folder.string(), fs::canonical(appimage)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::ScopedEnv env;
        for (const auto& [name, value] : {std::pair{"APPIMAGE", c.appimage}, std::pair{"APPDIR", c.appdir}}) {
            if (value) {
                env.set(name, *value);
            } else {
                // Cleared explicitly, because the tests may be started from an environment that
                // already has the variable.
                env.unset(name);
            }
        }
        EXPECT_EQ(running_appimage(), c.expected);
    }
}

}  // namespace
}  // namespace quellora::updates
