/*
 * Checks the small identifier, file and time helpers by calling them and comparing what they
 * return or leave on disk. Each test that touches the disk makes its own temporary folder, writes
 * into it through the helpers or a plain stream, and reads the result back. The tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "core/error.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/unix_time.hpp"
#include "util/uuid.hpp"

using namespace quellora;

TEST(Uuid, IsVersion4LowerCaseHyphenatedAndFresh) {
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, which are
    // the digits whose top two bits are 10.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = uuid::v4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Files, TemporaryNamesBesideTheTarget) {
    EXPECT_EQ(files::tmp_sibling("/d/settings.json"), "/d/settings.json.tmp");
    // The process number in the name keeps two processes that write the same target from using one
    // temporary file.
    EXPECT_EQ(files::hidden_tmp_sibling("/d/x.desktop"),
              "/d/.x.desktop." + std::to_string(::getpid()) + ".tmp");
}

TEST(Files, AtomicWriteReplacesTheTargetAndLeavesNoTemporary) {
    test_support::TempDir dir;
    auto target = dir / "a.json";
    auto tmp = files::tmp_sibling(target);
    files::write_atomic(target, tmp, "first");
    files::write_atomic(target, tmp, "second, longer");
    EXPECT_EQ(files::read(target), "second, longer");
    EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST(Files, FailedRenameKeepsTargetAndTemporary) {
    test_support::TempDir dir;
    auto target = dir / "a.json";
    std::filesystem::create_directories(target / "occupied");  // a non-empty directory in the way
    auto tmp = files::tmp_sibling(target);
    try {
        files::write_atomic(target, tmp, "new");
        FAIL() << "rename over a directory succeeded";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Io);
        EXPECT_TRUE(e.display().starts_with("I/O error: ")) << e.display();
    }
    EXPECT_TRUE(std::filesystem::is_directory(target));
    // The new content was complete in the temporary file before the rename failed, so it is not
    // lost.
    EXPECT_EQ(files::read(tmp), "new");
}

TEST(Files, ReadGivesNothingForMissingFilesAndDirectories) {
    test_support::TempDir dir;
    EXPECT_EQ(files::read(dir / "missing"), std::nullopt);
    EXPECT_EQ(files::read(dir.path()), std::nullopt);
    std::ofstream(dir / "empty").close();
    // An empty file gives an empty string rather than nothing, so a caller can tell it from a
    // missing one.
    EXPECT_EQ(files::read(dir / "empty"), "");
}

TEST(Files, CreateDirectoriesReportsAFileInTheWay) {
    test_support::TempDir dir;
    std::ofstream(dir / "file").close();
    files::create_directories(dir / "a" / "b");
    files::create_directories(dir / "a" / "b");  // existing is fine
    EXPECT_THROW(files::create_directories(dir / "file" / "sub"), AppError);
}

TEST(UnixTime, MillisecondsSinceTheEpochClampedAtZero) {
    using namespace std::chrono;
    EXPECT_EQ(unix_time::millis(system_clock::time_point(seconds(-5))), 0);
    // The time is 12,345.999999 ms; the fraction is cut off, not rounded up to 12,346.
    EXPECT_EQ(unix_time::millis(system_clock::time_point(seconds(12) + nanoseconds(345'999'999))), 12'345);
}
