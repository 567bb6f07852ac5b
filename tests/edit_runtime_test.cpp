/*
 * Checks where find_runtime looks for sd-cli and in what order: an override, the engine's own
 * folder, the resource folder, then the folder of the program. Each test lays out its own files
 * below a temporary directory through Layout, so a result depends on which candidates that test
 * created. An empty string means that no candidate was accepted.
 */
#include <gtest/gtest.h>

#include "media/edit_runtime.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

using namespace quellora;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p) { test_support::write_file(p, "#!/bin/sh\n"); }

// The paths are only computed here and nothing is created, so a fresh Layout has no runtime at all
// until a test makes one.
struct Layout {
    test_support::TempDir dir;
    fs::path engine_exe() const { return dir.path() / "engines/e1/engine/quellora-worker"; }
    fs::path resources() const { return dir.path() / "res"; }
    fs::path program() const { return dir.path() / "app/quellora-raza"; }
    editing::RuntimeSearch search(std::optional<std::string> override_path = std::nullopt) const {
        return {override_path, engine_exe(), resources(), program()};
    }
};

}  // namespace

TEST(EditRuntime, CandidatesAreTriedInOrder) {
    Layout l;
    const fs::path engine_internal = l.engine_exe().parent_path() / "_internal/edit/sd-cli";
    const fs::path engine_plain = l.engine_exe().parent_path() / "edit/sd-cli";
    const fs::path res_internal = l.resources() / "engine/_internal/edit/sd-cli";
    const fs::path res_plain = l.resources() / "engine/edit/sd-cli";
    const fs::path beside = l.program().parent_path() / "engine/_internal/edit/sd-cli";

    EXPECT_EQ(editing::find_runtime(l.search()), "");
    // Each file found takes over from the ones later in the order.
    for (const fs::path& p : {beside, res_plain, res_internal, engine_plain, engine_internal}) {
        // Files from earlier rounds stay in place, so the last round has all five candidates
        // present and the engine's _internal copy must still win.
        touch(p);
        EXPECT_EQ(editing::find_runtime(l.search()), p.string());
    }
}

TEST(EditRuntime, OverrideWinsOnlyWhenItIsAFile) {
    Layout l;
    const fs::path engine_plain = l.engine_exe().parent_path() / "edit/sd-cli";
    touch(engine_plain);
    const fs::path own = l.dir.path() / "own-sd-cli";
    touch(own);
    EXPECT_EQ(editing::find_runtime(l.search(own.string())), own.string());
    // A missing file, a folder or the empty text falls through to the next candidate.
    for (const std::string& value : {(l.dir.path() / "missing").string(), l.dir.path().string(), std::string()}) {
        // The folder case uses the temporary directory itself, which exists, so a mere existence
        // check would wrongly accept it.
        EXPECT_EQ(editing::find_runtime(l.search(value)), engine_plain.string()) << value;
    }
}

TEST(EditRuntime, BesideTheProgramOnlyTheBundledLayoutCounts) {
    Layout l;
    touch(l.program().parent_path() / "engine/edit/sd-cli");
    // The same engine/edit/sd-cli layout is accepted below the resource folder; below the
    // program's folder only engine/_internal counts.
    EXPECT_EQ(editing::find_runtime({std::nullopt, std::nullopt, std::nullopt, l.program()}), "");
}

TEST(EditRuntime, LinksAreFollowed) {
    Layout l;
    const fs::path target = l.dir.path() / "real-sd-cli";
    touch(target);
    const fs::path link = l.resources() / "engine/edit/sd-cli";
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
    EXPECT_EQ(editing::find_runtime(l.search()), link.string());
    // This leaves a dangling link. Its directory entry still exists, so the empty result shows
    // that the target is what gets checked.
    fs::remove(target);
    EXPECT_EQ(editing::find_runtime(l.search()), "");
}
