// The native application package: an AppImage replaced by the verified copy, anything else left
// to the system's package manager without a privilege prompt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/error.hpp"
#include "delivery/model_files.hpp"
#include "delivery/native_package.hpp"
#include "support/file_text.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"

namespace quellora::updates {
namespace {

using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

class NativePackage : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "keys");
        write_file(package, "new AppImage bytes");
        record = {"application.update", "https://127.0.0.1/app", 18, catalog::sha256_file(package), keys.sign(package)};
        write_file(appimage, "old AppImage bytes");
        fs::permissions(appimage, fs::perms(0755));
    }
    std::vector<std::string> names_beside_appimage() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(appimage.parent_path())) names.push_back(e.path().filename());
        return names;
    }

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
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(names_beside_appimage(), std::vector<std::string>{"Quellora.AppImage"});
}

TEST_F(NativePackage, FailuresLeaveTheRunningPackageAlone) {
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

}  // namespace
}  // namespace quellora::updates
