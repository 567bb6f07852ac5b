// The portable executable swap with its self-test, run against stub programs that pass, fail or
// hang, and the recovery of a swap that a crash left unfinished.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "core/error.hpp"
#include "delivery/updates/portable_update.hpp"
#include "support/engine_payload_fixture.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace quellora::updates {
namespace {

using test_support::read_file;
using test_support::TarEntry;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

constexpr const char* kOldProgram = "#!/bin/sh\n# the running version\nexit 0\n";

class PortableUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(app_dir);
        write_file(current, kOldProgram);
        fs::permissions(current, fs::perms(0755));
    }
    // A package whose program runs `body` after checking that it was asked for its self-test.
    void write_package(const std::string& body, const std::string& path = "quellora-next") {
        const std::string program = "#!/bin/sh\n[ \"$1\" = --headless-smoke-test ] || exit 9\n" + body + "\n";
        write_file(updates / "application.update",
                   test_support::gzip_bytes(test_support::tar_bytes({TarEntry(path, program, AE_IFREG, 0755)})));
        unpacked_size = program.size();
    }
    void install() {
        install_portable(updates, "application.update", unpacked_size, current,
                         SelfTestTiming{std::chrono::milliseconds(5), std::chrono::milliseconds(400)});
    }
    // What lies in the application directory besides the program itself.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(app_dir)) {
            if (entry.path() != current) names.push_back(entry.path().filename().string());
        }
        return names;
    }
    void expect_old_program_back() {
        EXPECT_EQ(read_file(current), kOldProgram);
        struct stat st {};
        ASSERT_EQ(::stat(current.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }

    TempDir dir;
    fs::path app_dir = dir / "app";
    fs::path current = app_dir / "quellora-raza";
    fs::path updates = dir / "updates";
    std::uint64_t unpacked_size = 0;
};

TEST_F(PortableUpdate, PassingSelfTestKeepsTheNewProgramAndRemovesThePreviousOne) {
    // A folder from an earlier attempt is replaced by this extraction.
    write_file(updates / "unpacked" / "stale", "x");
    write_package("sleep 0.1; exit 0");
    install();
    EXPECT_NE(read_file(current).find("--headless-smoke-test"), std::string::npos);
    EXPECT_TRUE(fs::exists(updates / "unpacked" / "quellora-next"));
    EXPECT_FALSE(fs::exists(updates / "unpacked" / "stale"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(PortableUpdate, FailedOrTimedOutSelfTestRestoresTheOldProgramByteForByte) {
    const fs::path pid_file = dir / "self-test.pid";
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"exit 3", "The new version failed its startup check"},
        {"kill -9 $$", "The new version failed its startup check"},
        {"echo $$ > '" + pid_file.string() + "'; exec sleep 30", "The new version's startup check timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        write_package(c.body);
        try {
            install();
            ADD_FAILURE() << "installed";
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::Worker);
            EXPECT_EQ(e.display(), c.message);
        }
        expect_old_program_back();
        EXPECT_FALSE(fs::exists(updates / "unpacked"));
    }
    // The program that hung was killed, not left running.
    const pid_t hung = std::stoi(read_file(pid_file));
    EXPECT_NE(::kill(hung, 0), 0);
}

TEST_F(PortableUpdate, RefusalsChangeNothingAndLeaveNothingBehind) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        AppError::Kind kind;
        std::string message;
    } cases[] = {
        {"something other than a file left where the previous program goes",
         [&] { fs::create_directories(app_dir / ".quellora-before-update"); }, AppError::Kind::Validation,
         "An earlier update still needs recovery"},
        {"the program only in a sub-folder", [&] { write_package("exit 0", "bin/quellora-next"); },
         AppError::Kind::Validation, ""},
        {"the running program's file gone before the first rename", [&] { fs::remove(current); }, AppError::Kind::Io,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        write_package("exit 0");
        c.arrange();
        std::vector<std::string> before = leftovers();
        try {
            install();
            ADD_FAILURE() << "installed";
        } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.display();
            if (!c.message.empty()) {
                EXPECT_EQ(e.display(), c.message);
            }
        }
        EXPECT_EQ(leftovers(), before);
        if (fs::exists(current)) {
            EXPECT_EQ(read_file(current), kOldProgram);
        }
        EXPECT_FALSE(fs::exists(updates / "unpacked"));
        fs::remove_all(app_dir / ".quellora-before-update");
    }
}

TEST_F(PortableUpdate, SwapInterruptedByACrashIsRolledBack) {
    // The process ended during the self-test: the unproven program is in place, the old one aside.
    fs::rename(current, app_dir / ".quellora-before-update");
    write_file(current, "#!/bin/sh\nexit 0\n# unproven\n");
    EXPECT_TRUE(recover_portable(current));
    expect_old_program_back();
    // Ended between the two renames: only the old one, aside.
    fs::rename(current, app_dir / ".quellora-before-update");
    EXPECT_TRUE(recover_portable(current));
    expect_old_program_back();
    // Nothing to do; a folder in the way is not taken for a program.
    EXPECT_FALSE(recover_portable(current));
    fs::create_directories(app_dir / ".quellora-before-update");
    EXPECT_FALSE(recover_portable(current));
    EXPECT_EQ(read_file(current), kOldProgram);
}

// What a start does before its single-instance hand-over, in a process of its own: 1 when it
// rolled a swap back.
int second_start(const fs::path& current) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            ::_exit(recover_portable(current) ? 1 : 0);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PortableUpdate, ASecondStartDuringTheSelfTestLeavesTheSwapToTheInstallation) {
    const fs::path testing = dir / "self-test-running";
    const fs::path go = dir / "self-test-may-end";
    struct Case {
        std::string exit;
        bool installed;
    } cases[] = {{"exit 0", true}, {"exit 3", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exit);
        SetUp();
        fs::remove(testing);
        fs::remove(go);
        write_package("touch '" + testing.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; " +
                      c.exit);
        auto installation = std::async(std::launch::async, [&] {
            install_portable(updates, "application.update", unpacked_size, current,
                             SelfTestTiming{std::chrono::milliseconds(5), std::chrono::seconds(20)});
        });
        ASSERT_TRUE(test_support::eventually([&] { return fs::exists(testing); }));
        EXPECT_EQ(second_start(current), 0);
        EXPECT_TRUE(fs::exists(app_dir / ".quellora-before-update"));
        write_file(go, "");
        if (c.installed) {
            EXPECT_NO_THROW(installation.get());
            EXPECT_NE(read_file(current).find("--headless-smoke-test"), std::string::npos);
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        } else {
            EXPECT_THROW(installation.get(), AppError);
            expect_old_program_back();
        }
    }
    // Once the installing process is gone, its leftover is rolled back by the next start.
    fs::copy_file(current, app_dir / ".quellora-before-update");
    EXPECT_EQ(second_start(current), 1);
}

// Every descriptor flushed during the installation, with what lay at the program's two names then.
struct Flushed {
    dev_t dev;
    ino_t ino;
    ino_t current;   // 0: nothing at the program's path
    bool previous;   // the old program aside
};
std::vector<Flushed> flushed;
fs::path flushed_app;

void record_flush(int fd) {
    struct stat st {};
    struct stat at {};
    ::fstat(fd, &st);
    const bool current = ::stat((flushed_app / "quellora-raza").c_str(), &at) == 0;
    flushed.push_back({st.st_dev, st.st_ino, current ? at.st_ino : 0, fs::exists(flushed_app / ".quellora-before-update")});
}

TEST_F(PortableUpdate, TheNewProgramAndItsNameAreOnDiskBeforeTheOldOneGoes) {
    write_package("exit 0");
    flushed.clear();
    flushed_app = app_dir;
    struct stat old_program {};
    ASSERT_EQ(::stat(current.c_str(), &old_program), 0);
    files::observe_syncs(record_flush);
    install();
    files::observe_syncs(nullptr);
    struct stat program {};
    struct stat folder {};
    ASSERT_EQ(::stat(current.c_str(), &program), 0);
    ASSERT_EQ(::stat(app_dir.c_str(), &folder), 0);
    auto flushed_while = [&](const struct stat& what, auto&& condition) {
        return std::any_of(flushed.begin(), flushed.end(), [&](const Flushed& f) {
            return f.dev == what.st_dev && f.ino == what.st_ino && condition(f);
        });
    };
    // The staging copy, while the old program still ran from its path.
    EXPECT_TRUE(flushed_while(program, [&](const Flushed& f) { return f.current == old_program.st_ino; }));
    // The folder, after the new program took the name and before the old one was removed.
    EXPECT_TRUE(flushed_while(folder, [&](const Flushed& f) { return f.current == program.st_ino && f.previous; }));
}

}  // namespace
}  // namespace quellora::updates
