// The profile backup and the data-version check that runs at every start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <map>
#include <regex>

#include "core/error.hpp"
#include "database/database.hpp"
#include "delivery/updates/update_storage.hpp"
#include "util/uuid.hpp"
#include "support/engine_payload_fixture.hpp"
#include "support/engine_host_fixture.hpp"
#include "support/file_text.hpp"
#include "support/second_process.hpp"
#include "support/temp_dir.hpp"

namespace quellora::update_storage {
namespace {

using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

// Checks the profile backup, the version check that asks for one, and the unpacking of portable
// update archives, on a profile in a temporary directory. before_version compares the text of
// data-version.json with the running version; where they differ on an existing profile it makes a
// backup, and it records the new version once that has worked and the settings are readable.
// backup_profile makes such a backup directly. The tests prepare files, run a step, then look at
// what lies in the backups folder and which version is recorded.
class UpdateStorage : public ::testing::Test {
protected:
    std::vector<fs::path> backups() {
        std::vector<fs::path> out;
        // With an error code, a backups folder that does not exist gives an empty list instead of
        // an exception, which the tests expecting no backup need.
        std::error_code ec;
        for (auto& e : fs::directory_iterator(paths.raza_dir / "backups", ec)) out.push_back(e.path());
        return out;
    }
    // A set, so that a listing can be compared with the expected names whatever the directory
    // order.
    std::set<std::string> names_in(const fs::path& folder) {
        std::set<std::string> out;
        for (auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
        return out;
    }
    // A database at the profile's place holding `photos` pictures of 256 KB.
    void make_library(int photos) {
        // Creates the database file with the application's own tables. The returned object is a
        // temporary and is gone before the second connection opens.
        database::Database::open(paths.database_path);
        SQLite::Database raw(paths.database_path.string(), SQLite::OPEN_READWRITE);
        raw.exec("CREATE TABLE pictures (b BLOB)");
        // The recursive query counts from 1 up to the bound number and adds one random picture per
        // count: 4 gives the rows 1, 2, 3 and 4. The first row does not depend on the bound, so 0
        // would still add one picture.
        SQLite::Statement fill(raw, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
                                    "INSERT INTO pictures SELECT randomblob(256*1024) FROM n");
        fill.bind(1, photos);
        fill.exec();
    }
    // False when the backup's database copy opens with every page of it there.
    bool cut_short_copy(const fs::path& folder) {
        SQLite::Database copy((folder / "queue.sqlite3").string(), SQLite::OPEN_READONLY);
        // SQLite answers the check with the single row "ok" for a sound file and with descriptions
        // of the damage otherwise, so the first row is enough.
        return copy.execAndGet("PRAGMA integrity_check").getString() != "ok";
    }
    // The smallest document these tests use as readable settings; its presence is what makes the
    // profile an existing one.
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
    // A backup needs both a profile file and a version that differs: settings with 0.2.9 recorded
    // give one backup, 0.2.9 without settings gives none. The version is compared byte for byte,
    // so a trailing line break is a difference.
    const Case cases[] = {
        {"new profile", false, std::nullopt, 0},
        {"same version", true, "0.3.0-beta", 0},
        {"settings, no version", true, std::nullopt, 1},
        {"older version", true, "0.2.9", 1},
        {"trailing line end counts as different", true, "0.3.0-beta\n", 1},
        {"version differs, no profile files", false, "0.2.9", 0},
    };
    for (const auto& c : cases) {
        // Each case counts its backups from zero, so those of the case before have to go.
        fs::remove_all(paths.raza_dir);
        fs::create_directories(paths.raza_dir);
        if (c.settings) write_settings();
        if (c.recorded) write_file(paths.raza_dir / "data-version.json", *c.recorded);
        before_version(paths, "0.3.0-beta");
        EXPECT_EQ(backups().size(), c.backups) << c.name;
        // The version is recorded even where no backup was due, so the next start finds nothing to
        // do.
        EXPECT_EQ(recorded(), "0.3.0-beta") << c.name;
        EXPECT_FALSE(fs::exists(paths.raza_dir / "data-version.tmp")) << c.name;
    }
}

TEST_F(UpdateStorage, SameVersionWritesNothing) {
    write_file(paths.raza_dir / "data-version.json", "0.3.0-beta");
    // An hour back is far more than the resolution of file times, so any rewrite would show.
    fs::last_write_time(paths.raza_dir / "data-version.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Read back from the file, because the file system may round the time that was set.
    auto before = fs::last_write_time(paths.raza_dir / "data-version.json");
    write_settings();
    before_version(paths, "0.3.0-beta");
    EXPECT_EQ(fs::last_write_time(paths.raza_dir / "data-version.json"), before);
    EXPECT_TRUE(backups().empty());
}

TEST_F(UpdateStorage, AnUnreadableSettingsDocumentIsBackedUpOncePerVersionChangeAndNoVersionRecorded) {
    write_file(paths.settings_path, "{ not json");
    before_version(paths, "0.3.0-beta");
    // The version is not recorded while the settings are unreadable, so data-version.json cannot
    // be what stops this second run from making another backup.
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
    // A plain file in the place of the folder makes the backup fail whatever rights the test runs
    // with.
    write_file(paths.raza_dir / "backups", "a file where the backups folder belongs");
    EXPECT_THROW(before_version(paths, "0.3.0-beta"), AppError);
    // The old version has to stay: it still differs at the next start, so the backup is tried
    // again. Recording the new one here would skip the backup for good.
    EXPECT_EQ(recorded(), "0.2.9");
}

TEST_F(UpdateStorage, BackupCopiesTheProfileFilesAndADatabaseCopyWhileItIsOpen) {
    write_settings();
    write_file(paths.raza_dir / "benchmark-latest.json", "{\"b\":1}");
    write_file(paths.raza_dir / "update-channel.json", "\"beta\"");
    write_file(paths.raza_dir / "data-version.json", "0.2.9");
    chmod(paths.settings_path.c_str(), 0664);  // group-writable: more than the usual umask lets through
    // This connection stays open during the backup, and the row added through it must be in the
    // copy.
    auto db = database::Database::open(paths.database_path);
    db.insert_media("m1", "/photos/a.png", "a.png", "image");

    fs::path folder = backup_profile(paths, "before-install");
    EXPECT_EQ(folder.parent_path(), paths.raza_dir / "backups");
    // The dash of the reason becomes an underscore, so the first dash in the name separates the
    // reason from the UUID. The fixed 4 and the [89ab] are the version and variant digits of a
    // random UUID.
    EXPECT_TRUE(std::regex_match(folder.filename().string(),
                                 std::regex("before_install-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << folder;
    // An exact set: it would also fail on a journal or other helper file left beside the database
    // copy.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"settings.json", "benchmark-latest.json", "update-channel.json",
                                                       "data-version.json", "queue.sqlite3"}));
    for (auto name : {"settings.json", "benchmark-latest.json", "update-channel.json", "data-version.json"})
        EXPECT_EQ(read_file(folder / name), read_file(paths.raza_dir / name)) << name;
    EXPECT_EQ(fs::status(folder / "settings.json").permissions(), fs::status(paths.settings_path).permissions());

    // Opened as the application's own database and not just as a file, which shows that the copy
    // is usable after a restore.
    auto copy = database::Database::open(folder / "queue.sqlite3");
    ASSERT_EQ(copy.list_media().size(), 1u);
    EXPECT_EQ(copy.list_media()[0].id, "m1");
}

TEST_F(UpdateStorage, BackupOfAnEmptyProfileIsAnEmptyFolderAndEachBackupIsNew) {
    fs::path first = backup_profile(paths, "é x");
    fs::path second = backup_profile(paths, "é x");
    EXPECT_NE(first, second);
    // Replacement goes by character, not by byte: "é" is two bytes in UTF-8 but gives one
    // underscore, and the space gives the second. By bytes the name would start with three.
    EXPECT_TRUE(first.filename().string().starts_with("__x-")) << first;
    EXPECT_TRUE(names_in(first).empty());
    EXPECT_EQ(backups().size(), 2u);
}

TEST_F(UpdateStorage, ADatabaseThatCannotBeCopiedIsADatabaseError) {
    write_settings();
    // The text lacks the SQLite header, so reading it as a database fails. The settings written
    // before give the backup something to copy first, which then has to be removed again.
    write_file(paths.database_path, "this is not a database file, just text that is long enough to be read");
    try {
        backup_profile(paths, "before-version");
        FAIL() << "backup succeeded";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Database);
    }
    // A backup that failed is none: not even the copies made before the database stay.
    EXPECT_TRUE(backups().empty());
}

// A disk without room for the database copy: nothing of the backup stays (its copy, as large as the
// free room, kept the disk full at every start before), the error says that the disk is full, and
// with room the same step makes the backup.
TEST_F(UpdateStorage, ABackupWithoutRoomLeavesNothingAndSaysTheDiskIsFull) {
    write_settings();
    make_library(32);  // 8 MB of pictures
    struct Case {
        const char* name;
        // A function, because the same step runs twice: first in a child process with a full disk,
        // then here with room.
        std::function<void()> step;
    } cases[] = {
        {"version change at start", [&] { before_version(paths, "0.3.0-beta"); }},
        {"before an installation", [&] { backup_profile(paths, "before-install"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases have to start alike. The first one ends with a backup made and the new
        // version recorded, so these lines remove both traces and put the old version back.
        fs::remove_all(paths.raza_dir / "backups");
        fs::remove(paths.raza_dir / "data-version.backed-up");
        write_file(paths.raza_dir / "data-version.json", "0.2.9");
        // The limit applies to the child process only; set in this process it would also stop the
        // second run of the step and the later cases.
        const auto outcome = test_support::run_in_child([&] {
            // 2 << 20 is 2 MB, while the database holds 8 MB of pictures, so the copy must run out
            // of room partway.
            if (!test_support::fill_disk_at(2 << 20)) throw std::runtime_error("no file size limit");
            c.step();
        });
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.thrown,
                  "database error: database or disk is full: there is no room for a backup of the profile");
        EXPECT_TRUE(backups().empty()) << backups().front();
        // The recorded version is still the old one, so a later start tries the backup again.
        EXPECT_EQ(recorded(), "0.2.9");

        c.step();
        ASSERT_EQ(backups().size(), 1u);
        EXPECT_FALSE(cut_short_copy(backups().front()));
    }
}

// A backup an earlier start left cut short by a full disk goes with the next backup; nothing else
// does: not a complete backup, not a folder holding anything a backup does not make, not a folder
// named otherwise, and no link, nor what it points to.
TEST_F(UpdateStorage, ABackupAnEarlierStartLeftCutShortGoesWithTheNextBackup) {
    write_settings();
    make_library(4);
    // A real backup serves twice: as the complete folder that must stay, and as the source of the
    // bytes for the shortened copies.
    const fs::path complete = backup_profile(paths, "before-version");
    const std::string copy = read_file(complete / "queue.sqlite3");
    // Half of more than 8192 bytes is more than 4096, so a shortened copy still has the whole
    // 100-byte SQLite header and is recognizably cut short, not just empty.
    ASSERT_GT(copy.size(), 8192u);
    const fs::path elsewhere = dir.path() / "elsewhere";
    // The target of both links is itself a copy cut short, so following a link would find
    // something that looks fit for removal.
    write_file(elsewhere / "queue.sqlite3", copy.substr(0, copy.size() / 2));
    // Builds names the way a backup does, with the reason already in its underscore form, so that
    // only the contents of a folder decide.
    const auto folder = [&](const std::string& reason) {
        return paths.raza_dir / "backups" / (reason + "-" + uuid::v4());
    };
    struct Left {
        const char* name;
        fs::path folder;
        std::map<std::string, std::string> files;
        bool removed;
    };
    // The order matters: the entries at index 5 and 6 are turned into links further down. Those
    // two and the complete backup list no files, so the writing loop passes over them.
    std::vector<Left> left = {
        {"cut short", folder("before_version"),
         {{"settings.json", "{}"}, {"queue.sqlite3", copy.substr(0, copy.size() / 2)},
          {"queue.sqlite3-journal", std::string(1024, 'j')}},
         true},
        {"no header yet", folder("before_install"), {{"queue.sqlite3", ""}}, true},
        {"complete", complete, {}, false},
        {"the user's file beside it", folder("before_version"),
         {{"queue.sqlite3", ""}, {"notes.txt", "mine"}}, false},
        {"named otherwise", paths.raza_dir / "backups" / "mine", {{"queue.sqlite3", ""}}, false},
        {"copy is a link", folder("before_version"), {}, false},
        {"folder is a link", folder("before_version"), {}, false},
    };
    for (const auto& l : left) {
        for (const auto& [name, bytes] : l.files) write_file(l.folder / name, bytes);
    }
    fs::create_directories(left[5].folder);
    fs::create_symlink(elsewhere / "queue.sqlite3", left[5].folder / "queue.sqlite3");
    fs::create_directory_symlink(elsewhere, left[6].folder);

    // Removal is a side effect of making a new backup; there is no separate clean-up step to call.
    const fs::path made = backup_profile(paths, "before-install");
    // symlink_status looks at the link and not at its target, so a link counts as present even if
    // what it points to were gone.
    for (const auto& l : left) EXPECT_EQ(fs::exists(fs::symlink_status(l.folder)), !l.removed) << l.name;
    EXPECT_TRUE(fs::exists(elsewhere / "queue.sqlite3"));
    // Seven folders were left, two are removed and one is new, which makes six. The links are
    // counted as entries like the others.
    EXPECT_EQ(backups().size(), left.size() - 2 + 1);
    EXPECT_FALSE(cut_short_copy(made));
}

TEST_F(UpdateStorage, PortableArchiveRules) {
    using test_support::TarEntry;
    const std::string exe = "#!/bin/sh\n";
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;
        // The limit on the unpacked bytes, summed over the files: the script has 10 bytes, so with
        // the one byte of "x" a limit of 11 passes and a limit of 10 is exceeded.
        std::uint64_t declared;
        std::string error;  // empty: unpacked
    };
    const std::string unsafe = "Unsafe path in update archive";
    const std::string special = "Links and special files are not allowed in a portable update";
    // A dot inside a path, as in "lib/a/./b", is accepted, while a leading one is not. The path is
    // judged before the kind of entry, so a symlink named "../x" is reported as an unsafe path.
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
        // A new directory for each case, since unpacking refuses a destination that already
        // exists.
        TempDir work;
        write_file(work / "app.tar.gz", test_support::gzip_bytes(test_support::tar_bytes(c.entries)));
        const fs::path out = work / "unpacked";
        try {
            extract_portable(work / "app.tar.gz", out, c.declared);
            // Reached only when unpacking succeeded, so a case that expects an error fails here.
            EXPECT_EQ(c.error, "");
            struct stat st {};
            ASSERT_EQ(::stat((out / "quellora-next").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-user-ID dropped
        } catch (const AppError& error) {
            // Every refusal in the table is a Validation error; trouble with the file system
            // itself, as below, is Io.
            EXPECT_EQ(error.kind(), AppError::Kind::Validation);
            EXPECT_EQ(error.display(), c.error);
        }
    }
    // An existing destination fails before the archive is opened.
    TempDir work;
    fs::create_directories(work / "unpacked");
    try {
        // The archive does not exist either. Had it been opened first, the error would be a
        // missing file and not file_exists.
        extract_portable(work / "missing.tar.gz", work / "unpacked", 1);
        FAIL();
    } catch (const AppError& error) {
        EXPECT_EQ(error.kind(), AppError::Kind::Io);
        EXPECT_EQ(error.io_code(), std::errc::file_exists);
    }
}

}  // namespace
}  // namespace quellora::update_storage
