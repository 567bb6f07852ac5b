/*
 * Checks how the active engine's executable is found from a small text file that holds an
 * identity. Each case builds a temporary folder with active-engine.txt and an executable below
 * engines/<identity>/engine, then asks for the active engine and expects either that exact path or
 * nothing. The rules for an identity are also tested alone, since they decide which text may
 * become part of a path.
 */
#include <gtest/gtest.h>

#include "delivery/engines/installed_engines.hpp"
#include "support/model_file_fixtures.hpp"

using namespace quellora;
using quellora::test_support::raza_at;
using quellora::test_support::TempDir;
using quellora::test_support::write_file;
namespace fs = std::filesystem;

TEST(InstalledEngines, SafeId) {
    EXPECT_TRUE(updates::safe_id("abc"));
    EXPECT_TRUE(updates::safe_id("A-z_09"));
    // The longest accepted identity has 128 characters; the list below starts with the two lengths
    // outside the range, 0 and 129.
    EXPECT_TRUE(updates::safe_id(std::string(128, 'a')));
    for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a/b"),
                            std::string("a b"), std::string(".."), std::string("abc\n"), std::string("\xc3\xa9")}) {
        EXPECT_FALSE(updates::safe_id(bad)) << bad;
    }
}

TEST(InstalledEngines, ActiveEngineTable) {
    struct Case {
        std::string name;
        std::optional<std::string> file;  // content of active-engine.txt; nothing: no file
        enum { Regular, Missing, Directory, LinkToFile } executable;
        bool found;
    } cases[] = {
        {"valid", "abc", Case::Regular, true},
        {"line end", "abc\n", Case::Regular, false},
        {"empty", "", Case::Regular, false},
        {"128 bytes", std::string(128, 'e'), Case::Regular, true},
        {"129 bytes", std::string(129, 'e'), Case::Regular, false},
        {"slash", "a/b", Case::Regular, false},
        {"parent", "..", Case::Regular, false},
        {"no file", std::nullopt, Case::Regular, false},
        {"executable missing", "abc", Case::Missing, false},
        {"executable is a directory", "abc", Case::Directory, false},
        {"executable is a link to a file", "abc", Case::LinkToFile, true},
    };
    for (const auto& c : cases) {
        TempDir raza;
        // The executable exists wherever the identity would lead, so only the rules can refuse it.
        const fs::path executable = raza / "engines" / c.file.value_or("abc") / "engine" / "quellora-worker";
        // An empty string still writes a file, so the "empty" row and the "no file" row test two
        // different situations.
        if (c.file) write_file(raza / "active-engine.txt", *c.file);
        fs::create_directories(executable.parent_path());
        switch (c.executable) {
            case Case::Regular: write_file(executable, "#!/bin/sh\n"); break;
            case Case::Missing: break;
            case Case::Directory: fs::create_directory(executable); break;
            case Case::LinkToFile:
                write_file(raza / "real-worker", "#!/bin/sh\n");
                fs::create_symlink(raza / "real-worker", executable);
                break;
        }
        auto found = updates::active_engine(raza_at(raza.path()));
        EXPECT_EQ(found.has_value(), c.found) << c.name;
        if (found) {
            // For the link case this expects the path of the link itself, not real-worker, to
            // which it points.
            EXPECT_EQ(*found, executable) << c.name;
        }
    }
}

// In the table the folder name contains the line end too. Here the folder is plain "abc", so code
// that trimmed the text before using it would find the executable and fail this test.
TEST(InstalledEngines, LineEndRefusedEvenWithAMatchingFolder) {
    TempDir raza;
    write_file(raza / "engines" / "abc" / "engine" / "quellora-worker", "x");
    write_file(raza / "active-engine.txt", "abc\n");
    EXPECT_FALSE(updates::active_engine(raza_at(raza.path())));
    write_file(raza / "active-engine.txt", "abc");
    EXPECT_EQ(updates::active_engine(raza_at(raza.path())), raza / "engines" / "abc" / "engine" / "quellora-worker");
}
