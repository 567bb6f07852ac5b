// The windowed start-up's own work before the engine starts, on a temporary profile with a
// recording shell.
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "app/state.hpp"
#include "support/dead_pid.hpp"
#include "support/engine_host_fixture.hpp"
#include "support/eventually.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"

namespace quellora {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

TEST(StartUp, AnEngineSwapACrashInterruptedIsFinishedBeforeTheEngineStarts) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    env.home(dir.path());
    const fs::path raza = test_support::temp_profile(dir).raza_dir;
    const fs::path started = dir / "engine-started";
    // The active engine's folder stopped between the swap's two renames: only its backup is left.
    const std::string gone = std::to_string(test_support::dead_pid());
    const fs::path backup = raza / "engines" / "kept" / ("engine.previous-" + gone);
    write_file(backup / "quellora-worker", "#!/bin/sh\necho kept > '" + started.string() + "'\nexec cat >/dev/null\n");
    fs::permissions(backup / "quellora-worker", fs::perms(0755));
    write_file(raza / "engines" / "kept" / ("engine.installing-" + gone) / "half", "x");
    write_file(raza / "active-engine.txt", "kept");

    auto handle = std::make_shared<testing::FakeAppHandle>();
    setup_application(handle, LaunchIntent{}, false);
    EXPECT_TRUE(test_support::eventually([&] { return read_file(started) == "kept\n"; }));
    on_run_event_exit(*handle);
    // The engine has ended before the profile goes.
    const auto state = handle->managed_state();
    EXPECT_TRUE(test_support::eventually([&] { return state->worker.pid.load() == 0; }));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(raza / "engines" / "kept")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"engine"});
}

}  // namespace
}  // namespace quellora
