/*
 * Covers the checks made on an edit request before it starts and the removal of a model's files
 * from disk. validate() gives the message of the first check that fails, so the tests break one or
 * two fields of a good input and compare the text. The removal tests install models in a temporary
 * folder, remove one and look at which files remain, where a file stays as long as another
 * installed model lists it. State after a removal is read through a new catalog() call.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "media/edit_requests.hpp"
#include "support/edit_model_fixtures.hpp"

using namespace quellora;
using quellora::test_support::install_edit_model;
using quellora::test_support::make_sparse_file;
using quellora::test_support::models_at;
using quellora::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kPromptMessage = "Describe the edit in 1\u20134000 characters.";
const std::string kNumbersMessage = "Invalid edit size, step count, or seed.";
const std::string kDeviceMessage = "Select Apple Silicon Metal or a CUDA/ROCm GPU for editing.";
const std::string kLicenseMessage = "Review and accept the editing model's license first.";
const std::string kInstalledMessage = "Download all components of the editing model first.";

// Passes validate() when no acceptance is required and the model is installed; accepted_terms is
// false, so the license tests can switch it on.
editing::StartEditInput good_input() {
    return {"media", "model", "make the sky orange", "/opt/sd-cli", "cuda:0", 1024, 40, 7, false, "/out"};
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

}  // namespace

TEST(EditValidate, FirstFailingCheckGivesItsMessage) {
    using Input = editing::StartEditInput;
    // The order is prompt, numbers, device: an empty prompt with 0 steps gives the prompt message.
    // The prompt limit counts characters, not bytes, so 4000 times `é` passes with 8000 bytes, and
    // surrounding white space counts too: 1 + 3999 + 1 = 4001 fails. Steps run from 1 to 60 and
    // the seed up to 2147483647. The device must be `mps`, `cuda` or start with `cuda:`, in lower
    // case.
    struct Case {
        std::string name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(Input&);
        std::string message;  // empty: passes
    } cases[] = {
        {"as given", [](Input&) {}, ""},
        {"4000 two-byte characters", [](Input& i) { i.prompt = repeat("é", 4000); }, ""},
        {"4001 characters", [](Input& i) { i.prompt = repeat("é", 4001); }, kPromptMessage},
        {"white space counts toward the limit", [](Input& i) { i.prompt = " " + repeat("a", 3999) + "\n"; }, kPromptMessage},
        {"white space only", [](Input& i) { i.prompt = " \n\t\u3000 "; }, kPromptMessage},
        {"empty", [](Input& i) { i.prompt.clear(); }, kPromptMessage},
        {"NUL inside", [](Input& i) { i.prompt = std::string("a\0b", 3); }, kPromptMessage},
        {"prompt before numbers", [](Input& i) { i.prompt.clear(), i.steps = 0; }, kPromptMessage},
        {"steps 0", [](Input& i) { i.steps = 0; }, kNumbersMessage},
        {"steps 61", [](Input& i) { i.steps = 61; }, kNumbersMessage},
        {"steps 1 and 60", [](Input& i) { i.steps = 1, i.max_dimension = 512; }, ""},
        {"steps 60", [](Input& i) { i.steps = 60, i.max_dimension = 768; }, ""},
        {"seed 2^31-1", [](Input& i) { i.seed = 2147483647u; }, ""},
        {"seed 2^31", [](Input& i) { i.seed = 2147483648u; }, kNumbersMessage},
        {"size 1000", [](Input& i) { i.max_dimension = 1000; }, kNumbersMessage},
        {"numbers before device", [](Input& i) { i.max_dimension = 0, i.device = "cpu"; }, kNumbersMessage},
        {"cuda:1", [](Input& i) { i.device = "cuda:1"; }, ""},
        {"cuda:", [](Input& i) { i.device = "cuda:"; }, ""},
        {"cuda", [](Input& i) { i.device = "cuda"; }, ""},
        {"mps", [](Input& i) { i.device = "mps"; }, ""},
        {"CUDA", [](Input& i) { i.device = "CUDA"; }, kDeviceMessage},
        {"cuda1", [](Input& i) { i.device = "cuda1"; }, kDeviceMessage},
        {"cpu", [](Input& i) { i.device = "cpu"; }, kDeviceMessage},
        {"rocm", [](Input& i) { i.device = "rocm"; }, kDeviceMessage},
    };
    for (const auto& c : cases) {
        Input input = good_input();
        c.change(input);
        // A pass is nullopt, which value_or maps to the empty message of the table.
        EXPECT_EQ(editing::validate(input, false, true).value_or(""), c.message) << c.name;
    }
}

// The second argument says whether the terms must be accepted, the third whether the files are
// present. With both failing the license message comes first, so nobody is sent to a large
// download before seeing the terms.
TEST(EditValidate, LicenceIsAskedBeforeTheDownload) {
    auto input = good_input();
    EXPECT_EQ(editing::validate(input, true, false), kLicenseMessage);
    EXPECT_EQ(editing::validate(input, false, false), kInstalledMessage);
    input.accepted_terms = true;
    EXPECT_EQ(editing::validate(input, true, false), kInstalledMessage);
    EXPECT_EQ(editing::validate(input, true, true), std::nullopt);
}

namespace {

struct Bundles {
    TempDir dir;
    // Must stay below `dir`, since members are initialized in declaration order and this reads its
    // path. The list is taken while the folder is empty; it tells install_edit_model which files
    // to create, and its installed flags are not kept up to date.
    std::vector<editing::EditModel> list = editing::catalog(models_at(dir.path()));
    AppPaths paths() const { return models_at(dir.path()); }
    fs::path qwen(const std::string& name) const { return dir.path() / "qwen-image-edit-2511" / name; }
};

// The tests use the positions: the first two files belong to the Q2 model, the last two are shared
// across the family.
const std::vector<std::string> kQ2Files = {"qwen-image-edit-2511-Q2_K.gguf", "Qwen2.5-VL-7B-Instruct.Q2_K.gguf",
                                           "Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf", "qwen_image_vae.safetensors"};

}  // namespace

TEST(EditBundleRemoval, KeepsWhatTheFamilyShares) {
    Bundles b;
    install_edit_model(b.dir.path(), b.list, "qwen_edit_2511_q2_k");
    install_edit_model(b.dir.path(), b.list, "qwen_edit_2511_q4_k_m");
    const fs::path stray = b.qwen("notes.txt");
    test_support::write_file(stray, "mine");

    // The Q4 model is still installed and lists the last two files, so just the first two go. The
    // stray note is in no model's list and must survive as well.
    ASSERT_TRUE(editing::remove_bundle(b.paths(), "qwen_edit_2511_q2_k"));
    EXPECT_FALSE(fs::exists(b.qwen(kQ2Files[0])));
    EXPECT_FALSE(fs::exists(b.qwen(kQ2Files[1])));
    EXPECT_TRUE(fs::exists(b.qwen(kQ2Files[2])));
    EXPECT_TRUE(fs::exists(b.qwen(kQ2Files[3])));
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_TRUE(test_support::edit_model(editing::catalog(b.paths()), "qwen_edit_2511_q4_k_m").installed);

    // The text encoder that q5 also lists stays; q4's own diffusion file goes.
    install_edit_model(b.dir.path(), b.list, "qwen_edit_2511_q5_k_m");
    ASSERT_TRUE(editing::remove_bundle(b.paths(), "qwen_edit_2511_q4_k_m"));
    EXPECT_FALSE(fs::exists(b.qwen("qwen-image-edit-2511-Q4_K_M.gguf")));
    EXPECT_TRUE(fs::exists(b.qwen("Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf")));
    EXPECT_TRUE(test_support::edit_model(editing::catalog(b.paths()), "qwen_edit_2511_q5_k_m").installed);
}

TEST(EditBundleRemoval, FilesSharedOnlyWithModelsNotInstalledGo) {
    Bundles b;
    install_edit_model(b.dir.path(), b.list, "qwen_edit_2511_q2_k");
    // Siblings list the shared files but none of them is installed: nothing keeps them.
    ASSERT_TRUE(editing::remove_bundle(b.paths(), "qwen_edit_2511_q2_k"));
    for (const std::string& file : kQ2Files) EXPECT_FALSE(fs::exists(b.qwen(file))) << file;
    // The emptied family folder itself is kept.
    EXPECT_TRUE(fs::is_directory(b.qwen("")));
}

TEST(EditBundleRemoval, LinksFoldersAndUnknownIds) {
    Bundles b;
    // A link is removed itself, its target stays; a folder in a file's place is left alone.
    const fs::path target = b.dir / "elsewhere.gguf";
    // Ten bytes are far from a real model file, so this model doesn't count as installed; removal
    // has to work on such remains too.
    make_sparse_file(target, 10);
    const fs::path flux = b.dir / "flux2-klein-4b";
    fs::create_directories(flux / "Qwen3-4B-Q4_K_M.gguf");
    fs::create_symlink(target, flux / "flux-2-klein-4b-Q4_0.gguf");

    EXPECT_TRUE(editing::remove_bundle(b.paths(), "flux2_klein_4b_q4_0"));
    // Looks at the link itself, not at what it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(flux / "flux-2-klein-4b-Q4_0.gguf")));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_directory(flux / "Qwen3-4B-Q4_K_M.gguf"));

    // Nothing on disk: true, nothing to do. An unknown or differently cased id: false.
    EXPECT_TRUE(editing::remove_bundle(b.paths(), "qwen_edit_2511_q8_0"));
    install_edit_model(b.dir.path(), b.list, "qwen_edit_2511_q8_0");
    // Ids are compared with case. The files are installed first so that a wrong match would delete
    // something, which the last check would notice.
    EXPECT_FALSE(editing::remove_bundle(b.paths(), "QWEN_EDIT_2511_Q8_0"));
    EXPECT_FALSE(editing::remove_bundle(b.paths(), "realesrgan_x4"));
    EXPECT_TRUE(test_support::edit_model(editing::catalog(b.paths()), "qwen_edit_2511_q8_0").installed);
}
