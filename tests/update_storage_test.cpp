// The profile backup and the data-version check that runs at every start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "core/error.hpp"
#include "database/database.hpp"
#include "delivery/updates/update_storage.hpp"
#include "support/engine_payload_fixture.hpp"
#include "support/engine_host_fixture.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quellora::update_storage {
namespace {

using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

class UpdateStorage : public ::testing::Test {
protected:
    std::vector<fs::path> backups() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(paths.raza_dir / "backups", ec)) out.push_back(e.path());
        return out;
    }
    std::set<std::string> names_in(const fs::path& folder) {
        std::set<std::string> out;
        for (auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
        return out;
    }
    void write_settings() { write_file(paths.settings_path, R"({"schema_version":1,"ui":{},"recipes":[]})"); }
    std::string recorded() { return read_file(paths.raza_dir / "data-version.json"); }

    TempDir dir;
    AppPaths paths = test_support::temp_profile(dir);
};

TEST_F(UpdateStorage, BeforeVersionBacksUpOnlyAnExistingProfileWhoseVersionDiffers) {
    struct Case {
        const char* name;
        bool settings;
        std::optional<std::string> recorded;
        std::size_t backups;
    };
    const Case cases[] = {
        {"new profile", false, std::nullopt, 0},
        {"same version", true, "0.3.0-beta", 0},
        {"settings, no version", true, std::nullopt, 1},
        {"older version", true, "0.2.9", 1},
        {"trailing line end counts as different", true, "0.3.0-beta\n", 1},
        {"version differs, no profile files", false, "0.2.9", 0},
    };
    for (const auto& c : cases) {
        fs::remove_all(paths.raza_dir);
        fs::create_directories(paths.raza_dir);
        if (c.settings) write_settings();
        if (c.recorded) write_file(paths.raza_dir / "data-version.json", *c.recorded);
        before_version(paths, "0.3.0-beta");
        EXPECT_EQ(backups().size(), c.backups) << c.name;
        EXPECT_EQ(recorded(), "0.3.0-beta") << c.name;
        EXPECT_FALSE(fs::exists(paths.raza_dir / "data-version.tmp")) << c.name;
    }
}

TEST_F(UpdateStorage, SameVersionWritesNothing) {
    write_file(paths.raza_dir / "data-version.json", "0.3.0-beta");
    fs::last_write_time(paths.raza_dir / "data-version.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto before = fs::last_write_time(paths.raza_dir / "data-version.json");
    write_settings();
    before_version(paths, "0.3.0-beta");
    EXPECT_EQ(fs::last_write_time(paths.raza_dir / "data-version.json"), before);
    EXPECT_TRUE(backups().empty());
}

TEST_F(UpdateStorage, AnUnreadableSettingsDocumentIsBackedUpOncePerVersionChangeAndNoVersionRecorded) {
    write_file(paths.settings_path, "{ not json");
    before_version(paths, "0.3.0-beta");
    before_version(paths, "0.3.0-beta");
    EXPECT_EQ(backups().size(), 1u);
    EXPECT_FALSE(fs::exists(paths.raza_dir / "data-version.json"));
    // Another version is another change: one more backup.
    before_version(paths, "0.3.1");
    before_version(paths, "0.3.1");
    EXPECT_EQ(backups().size(), 2u);
    EXPECT_FALSE(fs::exists(paths.raza_dir / "data-version.json"));
}

TEST_F(UpdateStorage, AFailedBackupEndsTheCheckAndKeepsTheRecordedVersion) {
    write_file(paths.raza_dir / "data-version.json", "0.2.9");
    write_settings();
    write_file(paths.raza_dir / "backups", "a file where the backups folder belongs");
    EXPECT_THROW(before_version(paths, "0.3.0-beta"), AppError);
    EXPECT_EQ(recorded(), "0.2.9");
}

TEST_F(UpdateStorage, BackupCopiesTheProfileFilesAndADatabaseCopyWhileItIsOpen) {
    write_settings();
    write_file(paths.raza_dir / "benchmark-latest.json", "{\"b\":1}");
    write_file(paths.raza_dir / "update-channel.json", "\"beta\"");
    write_file(paths.raza_dir / "data-version.json", "0.2.9");
    chmod(paths.settings_path.c_str(), 0664);  // group-writable: more than the usual umask lets through
    auto db = database::Database::open(paths.database_path);
    db.insert_media("m1", "/photos/a.png", "a.png", "image");

    fs::path folder = backup_profile(paths, "before-install");
    EXPECT_EQ(folder.parent_path(), paths.raza_dir / "backups");
    EXPECT_TRUE(std::regex_match(folder.filename().string(),
                                 std::regex("before_install-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << folder;
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"settings.json", "benchmark-latest.json", "update-channel.json",
                                                       "data-version.json", "queue.sqlite3"}));
    for (auto name : {"settings.json", "benchmark-latest.json", "update-channel.json", "data-version.json"})
        EXPECT_EQ(read_file(folder / name), read_file(paths.raza_dir / name)) << name;
    EXPECT_EQ(fs::status(folder / "settings.json").permissions(), fs::status(paths.settings_path).permissions());

    auto copy = database::Database::open(folder / "queue.sqlite3");
    ASSERT_EQ(copy.list_media().size(), 1u);
    EXPECT_EQ(copy.list_media()[0].id, "m1");
}

TEST_F(UpdateStorage, BackupOfAnEmptyProfileIsAnEmptyFolderAndEachBackupIsNew) {
    fs::path first = backup_profile(paths, "é x");
    fs::path second = backup_profile(paths, "é x");
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.filename().string().starts_with("__x-")) << first;
    EXPECT_TRUE(names_in(first).empty());
    EXPECT_EQ(backups().size(), 2u);
}

TEST_F(UpdateStorage, ADatabaseThatCannotBeCopiedIsADatabaseError) {
    write_settings();
    write_file(paths.database_path, "this is not a database file, just text that is long enough to be read");
    try {
        backup_profile(paths, "before-version");
        FAIL() << "backup succeeded";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Database);
    }
    // The copies made before the database stay.
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_TRUE(fs::exists(backups()[0] / "settings.json"));
}

TEST_F(UpdateStorage, PortableArchiveRules) {
    using test_support::TarEntry;
    const std::string exe = "#!/bin/sh\n";
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;
        std::uint64_t declared;
        std::string error;  // empty: unpacked
    };
    const std::string unsafe = "Unsafe path in update archive";
    const std::string special = "Links and special files are not allowed in a portable update";
    const std::vector<Case> cases = {
        {"plain", {{"lib", "", AE_IFDIR, 0755}, {"quellora-next", exe, AE_IFREG, 04755}, {"lib/a/./b", "12"}}, 12, ""},
        {"exact size", {{"quellora-next", exe, AE_IFREG, 0755}, {"x", "1"}}, exe.size() + 1, ""},
        {"one byte over", {{"quellora-next", exe, AE_IFREG, 0755}, {"x", "1"}}, exe.size(),
         "Update exceeds its declared unpacked size"},
        {"leading dot", {{"./quellora-next", exe}}, 100, unsafe},
        {"parent", {{"a/../quellora-next", exe}}, 100, unsafe},
        {"colon", {{"a:b", exe}}, 100, unsafe},
        {"backslash", {{"a\\b", exe}}, 100, unsafe},
        {"symlink", {{"quellora-next", "", AE_IFLNK, 0777, "/bin/sh"}}, 100, special},
        {"hard link", {{"a", exe}, {"quellora-next", "", AE_IFREG, 0755, "a", true}}, 100, special},
        {"unsafe before special", {{"../x", "", AE_IFLNK, 0777, "/bin/sh"}}, 100, unsafe},
        {"executable in a folder", {{"bin/quellora-next", exe}}, 100, "Update has no Quellora executable"},
        {"executable is a folder", {{"quellora-next", "", AE_IFDIR, 0755}}, 100, "Update has no Quellora executable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        write_file(work / "app.tar.gz", test_support::gzip_bytes(test_support::tar_bytes(c.entries)));
        const fs::path out = work / "unpacked";
        try {
            extract_portable(work / "app.tar.gz", out, c.declared);
            EXPECT_EQ(c.error, "");
            struct stat st {};
            ASSERT_EQ(::stat((out / "quellora-next").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-user-ID dropped
        } catch (const AppError& error) {
            EXPECT_EQ(error.kind(), AppError::Kind::Validation);
            EXPECT_EQ(error.display(), c.error);
        }
    }
    // An existing destination fails before the archive is opened.
    TempDir work;
    fs::create_directories(work / "unpacked");
    try {
        extract_portable(work / "missing.tar.gz", work / "unpacked", 1);
        FAIL();
    } catch (const AppError& error) {
        EXPECT_EQ(error.kind(), AppError::Kind::Io);
        EXPECT_EQ(error.io_code(), std::errc::file_exists);
    }
}

}  // namespace
}  // namespace quellora::update_storage
