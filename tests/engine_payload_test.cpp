// The engine payload installer on payloads made at test time: manifest rules, part checks, archive
// entry rules, the swap that keeps the previous engine, recovery after a crash, and the command line.
#include "delivery/engines/engine_payload.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "support/dead_pid.hpp"
#include "support/engine_payload_fixture.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using engine_payload::Manifest;
using test_support::dead_pid;
using test_support::engine_executable;
using test_support::make_payload;
using test_support::read_file;
using test_support::TarEntry;
using test_support::TempDir;
using test_support::write_file;

// A payload folder and an engine folder holding a previous engine.
struct PayloadSetup {
    // Has to stay the first member: payload and engine are initialised from it, and members are
    // initialised in the order of their declaration.
    TempDir dir;
    fs::path payload = dir / "payload";
    // The last component must be "engine", since install refuses any other name. The "id" folder
    // above it holds nothing else, which lets the tests list it to find leftovers.
    fs::path engine = dir / "engines" / "id" / "engine";

    PayloadSetup() { write_file(engine / "quellora-worker", "previous engine"); }

    // Runs install on this setup and turns the outcome into text: the message of the AppError, or
    // an empty string when install returned normally. A failure must also be of kind Io. An
    // exception of another type is not caught and fails the test by itself.
    std::string install_error() {
        try {
            engine_payload::install(payload / "manifest.json", payload, engine);
        } catch (const AppError& error) {
            EXPECT_EQ(error.kind(), AppError::Kind::Io);
            return error.text();
        }
        return "";
    }
    // Replaces the manifest that make_payload wrote, so it has to be called after make_payload.
    // The part files stay as they are, which lets a test set the manifest and the payload at odds.
    void write_manifest(const Manifest& manifest) { write_file(payload / "manifest.json", json::compact(manifest)); }
    void write_manifest_text(const std::string& text) { write_file(payload / "manifest.json", text); }
    // The previous engine is exactly as it was and nothing was left beside it.
    void expect_untouched() {
        EXPECT_EQ(read_file(engine / "quellora-worker"), "previous engine");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(engine.parent_path())) names.push_back(e.path().filename());
        // The comparison covers the whole listing, so a staging or backup folder left beside the
        // engine would show up as a second name.
        EXPECT_EQ(names, std::vector<std::string>{"engine"});
    }
};

TEST(EnginePayload, InstallsAVerifiedPayloadAndReplacesThePreviousEngine) {
    PayloadSetup s;
    const std::string setuid_mode_file(300000, 'x');  // compressible: several parts, several reads
    // The last argument asks for three parts, which is why three "Verifying" lines are expected
    // below.
    make_payload(s.payload, {engine_executable(), {"lib/models/a.bin", setuid_mode_file, AE_IFREG, 04755}}, 3);
    testing::internal::CaptureStdout();
    engine_payload::install(s.payload / "manifest.json", s.payload, s.engine);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Verifying engine.tar.gz.part0\nVerifying engine.tar.gz.part1\nVerifying engine.tar.gz.part2\n");
    EXPECT_EQ(read_file(s.engine / "quellora-worker"), "#!/bin/sh\necho engine\n");
    EXPECT_EQ(read_file(s.engine / "lib" / "models" / "a.bin"), setuid_mode_file);
    struct stat st {};
    ASSERT_EQ(::stat((s.engine / "lib" / "models" / "a.bin").c_str(), &st), 0);
    // The entry was packed with mode 04755. Masking with 07777 keeps the set-user-ID, set-group-ID
    // and sticky bits in the comparison, so 0755 proves that they are gone and that the execute
    // bits survived.
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-user-ID dropped
    // A fixed time in the past, so the file cannot simply carry the time at which it was
    // extracted.
    EXPECT_EQ(st.st_mtime, 1700000000);
    // No staging or backup folder remains; the part files are only read.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(s.engine.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"engine"});
    EXPECT_TRUE(fs::exists(s.payload / "engine.tar.gz.part0"));
}

TEST(EnginePayload, ManifestRules) {
    struct Case {
        std::string name;
        std::function<void(Manifest&)> change;
        std::string error;
        // When false, the part files are deleted before install runs, so the expected message must
        // come from the manifest alone. Only the repeated name keeps them and makes no such claim.
        bool keep_files = false;
    };
    const auto parts = [](std::size_t n) {
        // All n parts share the name "p", which is a duplicate in itself. The case with 65 parts
        // still expects the message about the manifest, so the number of parts is checked before
        // the single parts are.
        return std::vector<engine_payload::Part>(n, {"p", 1, std::string(64, 'a')});
    };
    const std::string unsupported = "unsupported or invalid engine payload manifest";
    const std::string bad_part = "invalid or duplicate engine payload part";
    // Each case spoils one thing in a manifest that is otherwise valid. The numbers lie just past
    // their limits: 100 GiB is 107374182400 bytes, so 107374182401 is one too many, and 2147483648
    // is one more than 2^31-1.
    const std::vector<Case> cases = {
        {"lower-case backend", [](Manifest& m) { m.backend = "cuda"; }, unsupported},
        {"format", [](Manifest& m) { m.format = "tar.gz"; }, unsupported},
        {"schema", [](Manifest& m) { m.schema_version = 2; }, unsupported},
        {"65 parts", [&](Manifest& m) { m.parts = parts(65); }, unsupported},
        {"no parts", [](Manifest& m) { m.parts.clear(); }, unsupported},
        {"100001 files", [](Manifest& m) { m.file_count = 100001; }, unsupported},
        {"no bytes", [](Manifest& m) { m.unpacked_bytes = 0; }, unsupported},
        {"over 100 GiB", [](Manifest& m) { m.unpacked_bytes = 107374182401ull; }, unsupported},
        // Part checks come before any file is opened: these hold even with the files gone.
        {"upper-case digest", [](Manifest& m) { for (auto& c : m.parts[0].sha256) c = char(std::toupper(c)); }, bad_part},
        {"two components", [](Manifest& m) { m.parts[0].filename = "a/b"; }, bad_part},
        {"parent", [](Manifest& m) { m.parts[0].filename = ".."; }, bad_part},
        {"absolute", [](Manifest& m) { m.parts[0].filename = "/etc/passwd"; }, bad_part},
        {"dot", [](Manifest& m) { m.parts[0].filename = "."; }, bad_part},
        {"colon", [](Manifest& m) { m.parts[0].filename = "a:b"; }, bad_part},
        {"backslash", [](Manifest& m) { m.parts[0].filename = "a\\b"; }, bad_part},
        {"repeated", [](Manifest& m) { m.parts[1].filename = m.parts[0].filename; }, bad_part, true},
        {"size 0", [](Manifest& m) { m.parts[0].size = 0; }, bad_part},
        {"size over 2^31-1", [](Manifest& m) { m.parts[0].size = 2147483648ull; }, bad_part},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PayloadSetup s;
        // Needs a payload of at least two parts, because the repeated case writes to parts[1].
        Manifest manifest = make_payload(s.payload, {engine_executable()});
        // The files must be removed before the manifest is changed. Joining a folder with an
        // absolute path yields the absolute path alone, so after the "absolute" change this loop
        // would try to remove /etc/passwd itself.
        if (!c.keep_files) {
            for (const auto& part : manifest.parts) fs::remove(s.payload / part.filename);
        }
        c.change(manifest);
        s.write_manifest(manifest);
        EXPECT_EQ(s.install_error(), c.error);
        s.expect_untouched();
    }
}

TEST(EnginePayload, ManifestTextIsStrict) {
    PayloadSetup s;
    make_payload(s.payload, {engine_executable()});
    const std::string good = read_file(s.payload / "manifest.json");
    // The first text drops the closing brace of the valid manifest and appends one more field, so
    // the unknown name is its only fault. The third lacks nearly all fields, yet the duplicate is
    // what gets reported, because it is met before the end of the object shows what is absent.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {good.substr(0, good.size() - 1) + R"(,"extra":1})",
         "unknown field `extra`, expected one of `schema_version`, `format`, `backend`, `file_count`, "
         "`unpacked_bytes`, `parts`"},
        {R"({"schema_version":1,"format":"tar.gz.parts","backend":"CUDA","file_count":1,"unpacked_bytes":1})",
         "missing field `parts`"},
        {R"({"schema_version":1,"schema_version":1})", "duplicate field `schema_version`"},
    };
    // One setup serves all three texts, as a refused manifest must leave nothing behind for the
    // next round. The check after the loop confirms that for all of them together.
    for (const auto& c : cases) {
        s.write_manifest_text(c.text);
        EXPECT_EQ(s.install_error(), c.error);
    }
    s.expect_untouched();
}

TEST(EnginePayload, LimitsAtTheirEdgesAreAccepted) {
    PayloadSetup s;
    // Content that does not compress, so that each of the 64 parts gets bytes.
    std::string noise(4096, '\0');
    // The seed is fixed, so each run works on the same 4096 bytes. Spread over 64 parts that gives
    // roughly 64 bytes for each.
    std::mt19937 random(7);
    for (char& c : noise) c = static_cast<char>(random());
    Manifest manifest = make_payload(s.payload, {engine_executable(noise)}, 64);
    // Makes sure that the fixture really produced 64 parts, the largest number accepted;
    // ManifestRules refuses 65.
    ASSERT_EQ(manifest.parts.size(), 64u);
    EXPECT_EQ(s.install_error(), "");
    EXPECT_EQ(read_file(s.engine / "quellora-worker"), noise);

    // 100,000 files passes the manifest check and fails only against the archive.
    manifest.file_count = 100000;
    s.write_manifest(manifest);
    // The archive holds a single file. That it falls short of 100,000 can be known only when its
    // end is reached, so this message also proves that the manifest check let the number through.
    EXPECT_EQ(s.install_error(), "engine archive is incomplete");
}

TEST(EnginePayload, PartFileChecks) {
    for (const std::string fault : {"longer", "altered"}) {
        SCOPED_TRACE(fault);
        PayloadSetup s;
        const Manifest manifest = make_payload(s.payload, {engine_executable()});
        const fs::path part = s.payload / manifest.parts[1].filename;
        std::string bytes = read_file(part);
        // The manifest keeps the original size and digest. An extra byte changes the size and is
        // reported as an incomplete payload. Flipping the lowest bit of the first byte keeps the
        // size, so only the checksum can reveal it.
        if (fault == "longer") bytes += "x"; else bytes[0] ^= 1;
        write_file(part, bytes);
        testing::internal::CaptureStdout();
        const std::string error = s.install_error();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, (fault == "longer" ? "incomplete payload: " : "payload checksum mismatch: ") +
                             manifest.parts[1].filename);
        s.expect_untouched();
    }
}

TEST(EnginePayload, EngineFolderMustBeNamedEngine) {
    PayloadSetup s;
    make_payload(s.payload, {engine_executable()});
    // "engine2" has a parent but the wrong name. A bare "engine" has the right name, but as
    // written it has no parent folder. "/" fails on both counts and is answered with the message
    // about the parent, so that check comes first.
    for (const auto& [dir, error] : std::vector<std::pair<fs::path, std::string>>{
             {s.dir / "engine2", "engine destination must be an engine directory"},
             {"/", "missing engine parent"},
             {"engine", "missing engine parent"}}) {
        try {
            engine_payload::install(s.payload / "manifest.json", s.payload, dir);
            // Reached only if install returns normally. Without it, a destination that was wrongly
            // accepted would pass unnoticed, since the comparison of texts sits in the catch
            // block.
            ADD_FAILURE() << dir;
        } catch (const AppError& e) {
            EXPECT_EQ(e.text(), error);
        }
    }
}

TEST(EnginePayload, ArchiveEntryRules) {
    const std::string unsafe = "unsafe, duplicate, or non-file engine archive entry";
    const std::string mib(1024 * 1024, '\0');
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;
        // Bytes that make_payload adds after the archive, used to probe how much padding the
        // installer puts up with.
        std::string trailing;
        std::string error;
        // Added to the number of files that make_payload declared. With two files in the archive,
        // -1 makes the manifest declare one and 1 makes it declare three.
        std::int64_t file_count_change = 0;
    };
    // Entries must be regular files with plain relative names that stay distinct when case is
    // ignored. The bytes c3 84 and c3 a4 are Ä and ä in UTF-8, so ignoring case has to reach
    // beyond ASCII. The engine must be named quellora-worker and lie at the top: neither
    // bin/quellora-worker nor the .exe name counts. Exactly 1048576 trailing zeros are accepted,
    // and one more is refused.
    const std::vector<Case> cases = {
        {"directory", {engine_executable(), {"lib", "", AE_IFDIR, 0755}}, "", unsafe},
        {"symlink", {engine_executable(), {"link", "", AE_IFLNK, 0777, "quellora-worker"}}, "", unsafe},
        {"hard link", {engine_executable(), {"copy", "", AE_IFREG, 0755, "quellora-worker", true}}, "", unsafe},
        {"case-only duplicate", {engine_executable(), {"Lib/a", "1"}, {"lib/A", "2"}}, "", unsafe},
        {"non-ASCII case duplicate", {engine_executable(), {"\xc3\x84", "1"}, {"\xc3\xa4", "2"}}, "", unsafe},
        {"leading dot", {engine_executable(), {"./a", "1"}}, "", unsafe},
        {"parent inside", {engine_executable(), {"a/../b", "1"}}, "", unsafe},
        {"absolute", {engine_executable(), {"/tmp/evil", "1"}}, "", unsafe},
        {"more files than declared", {engine_executable(), {"a", "1"}}, "", "engine archive exceeds its manifest", -1},
        {"fewer files than declared", {engine_executable(), {"a", "1"}}, "", "engine archive is incomplete", 1},
        {"no engine at the top", {{"bin/quellora-worker", "x", AE_IFREG, 0755}}, "", "engine archive is incomplete"},
        {"only the .exe name", {{"quellora-worker.exe", "x", AE_IFREG, 0755}}, "", "engine archive is incomplete"},
        {"1 MiB of trailing zeros", {engine_executable()}, mib, ""},
        {"1 MiB + 1 of trailing zeros", {engine_executable()}, mib + '\0', "excess trailing engine archive data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PayloadSetup s;
        Manifest manifest = make_payload(s.payload, c.entries, 2, c.trailing);
        // The sum is formed in signed numbers because the change can be negative, then converted
        // back to the unsigned type of the manifest field.
        manifest.file_count = static_cast<std::uint64_t>(static_cast<std::int64_t>(manifest.file_count) +
                                                         c.file_count_change);
        s.write_manifest(manifest);
        testing::internal::CaptureStdout();
        const std::string error = s.install_error();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, c.error);
        // An empty error marks the one case that must succeed, where the previous engine has to be
        // replaced and not kept.
        if (c.error.empty()) {
            EXPECT_EQ(read_file(s.engine / "quellora-worker"), "#!/bin/sh\necho engine\n");
        } else {
            s.expect_untouched();
        }
    }
}

TEST(EnginePayload, ADamagedGzipTrailerFails) {
    PayloadSetup s;
    // A single part, so that the end of this file is also the end of the gzip stream.
    Manifest manifest = make_payload(s.payload, {engine_executable()}, 1);
    std::string bytes = read_file(s.payload / manifest.parts[0].filename);
    // The trailer is eight bytes, four of CRC-32 and then four of length, so the sixth byte from
    // the end is the third byte of the CRC.
    bytes[bytes.size() - 6] ^= 0x55;  // inside the CRC-32 of the gzip trailer
    write_file(s.payload / manifest.parts[0].filename, bytes);
    // The digest is taken again after the damage, and the size has not changed. The part check
    // therefore passes, and only unpacking the stream can notice the fault.
    manifest.parts[0].sha256 = catalog::sha256_file(s.payload / manifest.parts[0].filename);
    s.write_manifest(manifest);
    testing::internal::CaptureStdout();
    // Any message will do here; install_error still requires the kind to be Io.
    EXPECT_NE(s.install_error(), "");
    testing::internal::GetCapturedStdout();
    s.expect_untouched();
}

TEST(EnginePayload, RecoveryAfterACrashBetweenTheTwoRenames) {
    TempDir dir;
    const fs::path engine = dir / "engine";
    // Backup and staging folders end in the process ID of the installation that made them. An ID
    // whose process is gone marks them as abandoned.
    const pid_t gone = dead_pid();
    const fs::path backup = dir / ("engine.previous-" + std::to_string(gone));
    const fs::path staging = dir / ("engine.installing-" + std::to_string(gone));
    // The parent of the test process is alive while the test runs and is not the process that
    // calls recover, so its staging folder stands for an installation that is still busy.
    const fs::path live_staging = dir / ("engine.installing-" + std::to_string(::getppid()));
    write_file(backup / "quellora-worker", "previous engine");
    write_file(staging / "half", "x");
    write_file(live_staging / "busy", "another installation still running");
    // The suffix is not a number, so the folder cannot be tied to a process and has to be left
    // alone.
    write_file(dir / "engine.previous-notapid" / "keep", "x");

    // No engine folder exists at this point: the first rename has moved it to the backup, and the
    // second, which would put the staged one in its place, never happened. Recovery has to move
    // the backup back and then clear the abandoned staging folder.
    engine_payload::recover(engine);
    EXPECT_EQ(read_file(engine / "quellora-worker"), "previous engine");
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(live_staging / "busy"));
    EXPECT_TRUE(fs::exists(dir / "engine.previous-notapid" / "keep"));

    // With the engine in place, a dead process's backup is a leftover of a finished swap.
    write_file(backup / "quellora-worker", "older engine");
    engine_payload::recover(engine);
    EXPECT_FALSE(fs::exists(backup));
    // The differing contents tell the two apart: a recovery that put the backup back regardless
    // would leave "older engine" here.
    EXPECT_EQ(read_file(engine / "quellora-worker"), "previous engine");
}

// Every descriptor flushed during an installation, with what the engine folder held then.
struct Flushed {
    // Device and inode identify a file even though the observer is given only a descriptor. They
    // also survive a rename, so something flushed in the staging folder can be found later under
    // its final path.
    dev_t dev;
    ino_t ino;
    bool previous_engine_in_place;
    bool backup_kept;
};
// The observer receives nothing but a descriptor, so its results and the folder it looks at are
// kept at namespace scope. A test must clear the list and set flushed_engine before it starts
// observing.
std::vector<Flushed> flushed;
fs::path flushed_engine;

// Runs while the installation is under way and takes a snapshot of the engine folder at each
// flush. That ties every flushed file to a stage of the swap: before it, or after it with the
// backup still there.
void record_flush(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    bool backup = false;
    for (const auto& e : fs::directory_iterator(flushed_engine.parent_path())) {
        backup = backup || e.path().filename().string().starts_with("engine.previous-");
    }
    flushed.push_back({st.st_dev, st.st_ino, read_file(flushed_engine / "quellora-worker") == "previous engine", backup});
}

TEST(EnginePayload, EveryExtractedFileAndFolderIsOnDiskBeforeTheEngineIsSwappedIn) {
    PayloadSetup s;
    make_payload(s.payload, {engine_executable(), {"lib/models/a.bin", "weights", AE_IFREG, 0644}});
    flushed.clear();
    flushed_engine = s.engine;
    // Switched on only after the payload has been built, so that flushes from the fixture are not
    // recorded, and switched off again below so that later tests are not observed.
    files::observe_syncs(record_flush);
    testing::internal::CaptureStdout();
    engine_payload::install(s.payload / "manifest.json", s.payload, s.engine);
    testing::internal::GetCapturedStdout();
    files::observe_syncs(nullptr);
    // Tells whether the file now at this path was flushed at least once while the condition held.
    // The lookup happens after the installation, by device and inode, so it works although the
    // file had another path when it was flushed.
    auto flushed_while = [&](const fs::path& path, auto&& condition) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return std::any_of(flushed.begin(), flushed.end(), [&](const Flushed& f) {
            return f.dev == st.st_dev && f.ino == st.st_ino && condition(f);
        });
    };
    const auto before_swap = [](const Flushed& f) { return f.previous_engine_in_place; };
    // Folders are listed beside the files because flushing a file does not by itself store its
    // name in the folder above. A crash after the swap could otherwise leave an engine with
    // entries missing.
    for (const fs::path& path : {s.engine, s.engine / "quellora-worker", s.engine / "lib", s.engine / "lib" / "models",
                                 s.engine / "lib" / "models" / "a.bin"}) {
        EXPECT_TRUE(flushed_while(path, before_swap)) << path;
    }
    // The swap's renames, before the previous engine was removed.
    EXPECT_TRUE(flushed_while(s.engine.parent_path(), [](const Flushed& f) {
        // The new names have to be on disk while the backup still exists. Were the backup deleted
        // first, a power failure could undo the renames when the previous engine was already gone.
        return !f.previous_engine_in_place && f.backup_kept;
    }));
}

TEST(EnginePayload, StartUpFinishesSwapsThatACrashInterruptedInEveryEngineFolder) {
    TempDir dir;
    const fs::path engines = dir / "engines";
    const std::string gone = std::to_string(dead_pid());
    // "a": stopped between the two renames; "b": stopped while extracting, its engine intact.
    write_file(engines / "a" / ("engine.previous-" + gone) / "quellora-worker", "engine a");
    write_file(engines / "a" / ("engine.installing-" + gone) / "half", "x");
    write_file(engines / "b" / "engine" / "quellora-worker", "engine b");
    write_file(engines / "b" / ("engine.installing-" + gone) / "half", "x");
    // A link where a backup would be is never made the engine.
    fs::create_directories(engines / "c");
    // Following this link would make the engine of "b" serve as the engine of "c" too, so that
    // replacing or removing one would affect both.
    fs::create_directory_symlink(engines / "b" / "engine", engines / "c" / ("engine.previous-" + gone));

    engine_payload::recover_installed(engines);
    EXPECT_EQ(read_file(engines / "a" / "engine" / "quellora-worker"), "engine a");
    EXPECT_EQ(read_file(engines / "b" / "engine" / "quellora-worker"), "engine b");
    // "c" is left out because the test does not settle what becomes of the link itself, only that
    // it never turns into an engine.
    for (const char* id : {"a", "b"}) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(engines / id)) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"engine"}) << id;
    }
    // symlink_status does not follow links, so even a dangling link named "engine" would count as
    // existing and fail the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(engines / "c" / "engine")));
    // No engines folder yet: nothing to do, nothing thrown.
    engine_payload::recover_installed(dir / "none");
}

TEST(EnginePayload, CommandLineMode) {
    using engine_payload::run_arguments;
    // An empty optional means that the arguments do not ask for an installation, while a number is
    // the exit status of one that was asked for. The flag counts only as the first argument, so
    // after a.png it is ignored.
    EXPECT_EQ(run_arguments({"quellora-raza"}), std::nullopt);
    EXPECT_EQ(run_arguments({"quellora-raza", "a.png", "--install-engine", "m", "p", "e"}), std::nullopt);

    testing::internal::CaptureStderr();
    // Four values follow the flag where exactly three are expected, so the usage line is printed
    // and nothing is installed.
    EXPECT_EQ(run_arguments({"quellora-raza", "--install-engine", "m", "p", "e", "extra"}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "expected --install-engine MANIFEST PAYLOAD_DIRECTORY ENGINE_DIRECTORY\n");

    PayloadSetup s;
    make_payload(s.payload, {engine_executable()});
    testing::internal::CaptureStderr();
    // A failed installation gives the same status 1 as wrong usage; only the text on the error
    // stream tells them apart.
    EXPECT_EQ(run_arguments({"quellora-raza", "--install-engine", (s.payload / "manifest.json").string(),
                             s.payload.string(), (s.dir / "engine2").string()}),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CUDA engine installation failed: engine destination must be an engine directory\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(run_arguments({"quellora-raza", "--install-engine", (s.payload / "manifest.json").string(),
                             s.payload.string(), s.engine.string()}),
              0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(s.engine / "quellora-worker"), "#!/bin/sh\necho engine\n");
}

// Doubled or trailing slashes and a "." in the middle are tolerated, so a//b/ and a/./b pass. A
// leading "." is refused, as is ".." in any position, even where a/.. would stay inside the
// folder. Backslash and colon are refused wherever they stand.
TEST(EnginePayload, SafeRelativePaths) {
    for (const char* good : {"a", "a/b", "a//b/", "a/./b", "lib/x.so.1"}) EXPECT_TRUE(engine_payload::safe_relative(good)) << good;
    for (const char* bad : {"", "/a", "./a", ".", "..", "a/..", "a/../b", "a\\b", "c:d", "//"}) {
        EXPECT_FALSE(engine_payload::safe_relative(bad)) << bad;
    }
}

}  // namespace
}  // namespace quellora
