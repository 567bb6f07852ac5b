// The whole update road in process, against the local HTTPS server: the check finds a portable
// release built from this build's own program, the download fetches and verifies it, and the
// installation adopts the running engine, swaps the program, lets the new program prove itself
// with its real "--headless-smoke-test" against that engine, and asks for the restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "delivery/models/model_files.hpp"
#include "delivery/updates/portable_update.hpp"
#include "delivery/updates/update_check.hpp"
#include "delivery/updates/update_download.hpp"
#include "delivery/updates/update_install.hpp"
#include "delivery/updates/update_restart.hpp"
#include "support/engine_host_fixture.hpp"
#include "support/engine_payload_fixture.hpp"
#include "support/file_text.hpp"
#include "support/https_fixture.hpp"
#include "support/minisign_keys.hpp"
#include "support/scoped_env.hpp"

namespace quellora::updates {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

TEST(UpdateEndToEnd, PortableBuildOfThisProgramIsCheckedDownloadedInstalledAndRestarted) {
    test_support::EngineHostFixture f;
    // The self-test runs in a process of its own: it must find the same profile and its engine.
    test_support::ScopedEnv env;
    env.home(f.dir.path());
    test_support::HttpsFixture server;
    fs::create_directories(f.dir / "keys");
    test_support::MinisignKeys keys{f.dir / "keys"};

    const std::string next = read_file(fs::path(QUELLORA_BINARY_DIR) / "quellora-raza");
    ASSERT_FALSE(next.empty());
    const fs::path package = f.dir / "release" / "application.update";
    write_file(package, test_support::gzip_bytes(test_support::tar_bytes(
                            {test_support::TarEntry("quellora-next", next, AE_IFREG, 0755)})));
    server.serve("/files/application.update", read_file(package));
    const std::string release = fmt::format(
        R"({{"version":"0.4.0","platforms":{{"linux-x86_64-cpu-portable":{{"url":"{}","signature":"{}","quellora":)"
        R"({{"channel":"beta","backend":"cpu","kind":"portable","protocol":1,"engine_id":"eng-1","size":{},)"
        R"("unpacked_size":{},"sha256":"{}"}}}}}}}})",
        server.url("/files/application.update"), keys.sign(package), fs::file_size(package), next.size(),
        catalog::sha256_file(package));
    server.route("/feed/beta.json", [release](const httplib::Request&, httplib::Response& res) {
        test_support::HttpsFixture::answer(res, 200, release);
    });
    state::lock(f.state->settings)->anonymous_update_count = false;
    const UpdateConfig config{keys.public_key(), server.url("/feed"), "cpu", "eng-1", "portable"};
    const auto plenty = [](const fs::path&) { return std::uint64_t(1) << 40; };

    EXPECT_EQ(check_update(*f.state, *f.handle, "beta", config, {server.ca_bundle(), ""}).stage, "available");
    download_update(*f.handle, *f.state, {server.ca_bundle(), plenty, {}});

    // The running program: an older one in an application folder of its own.
    const fs::path current = f.dir / "app" / "quellora-raza";
    write_file(current, "#!/bin/sh\nexit 0\n");
    InstallSeams seams = live_seams(f.state, f.handle);
    seams.install_portable = [&](const fs::path& dir, std::uint64_t unpacked) {
        install_portable(dir, kApplicationFileName, unpacked, current);
    };
    seams.restart = [&] { restart_application(*f.handle, f.dir / "no-cgroup"); };
    seams.available_space = plenty;
    install_update(*f.state, *f.handle, seams);

    EXPECT_TRUE(read_file(current) == next);
    struct stat st {};
    ASSERT_EQ(::stat(current.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(current.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(read_file(f.state->paths.raza_dir / "active-engine.txt"), "eng-1");
    EXPECT_TRUE(fs::is_regular_file(f.state->paths.raza_dir / "engines" / "eng-1" / "engine" / "quellora-worker"));
    EXPECT_FALSE(fs::exists(updates_dir(f.state->paths.raza_dir)));
    // The shell restarts the program at the path captured at start-up, which now holds the new one.
    EXPECT_EQ(f.handle->calls(), std::vector<std::string>{"restart"});
}

}  // namespace
}  // namespace quellora::updates
