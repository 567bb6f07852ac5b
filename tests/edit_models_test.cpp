/*
 * Checks how the edit model catalogue derives its installed flags from the disk, and how model
 * records and edit requests are read from and written to JSON. The catalogue tests lay out files
 * of exact sizes in a temporary folder and call catalog() again after each change, because a list
 * returned earlier is a snapshot. The JSON tests start from one valid text and alter it, so that a
 * refusal can be traced to the change made.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "media/edit_models.hpp"
#include "support/edit_model_fixtures.hpp"
#include "support/read_error.hpp"

using namespace quellora;
using quellora::test_support::edit_model;
using quellora::test_support::install_edit_model;
using quellora::test_support::make_sparse_file;
using quellora::test_support::models_at;
using quellora::test_support::read_error;
using quellora::test_support::TempDir;
namespace fs = std::filesystem;

TEST(EditModels, NothingInstalledStillCountsFullSizes) {
    TempDir dir;
    const auto list = editing::catalog(models_at(dir.path()));
    ASSERT_EQ(list.size(), 8u);
    for (const auto& m : list) EXPECT_FALSE(m.installed) << m.model_id;
    // The total is the sum of the model's four files, 11590887398 bytes, and doesn't depend on
    // what is on disk. It is past the 32-bit range, hence the ull suffixes.
    EXPECT_EQ(edit_model(list, "qwen_edit_2511_q2_k").total_size_bytes,
              7468022368ull + 3015939072ull + 853119712ull + 253806246ull);
}

TEST(EditModels, InstalledStateFollowsTheFamilyFolder) {
    TempDir dir;
    const auto list = editing::catalog(models_at(dir.path()));
    const fs::path qwen = dir / "qwen-image-edit-2511";

    // Only the files the family shares: nothing is installed.
    make_sparse_file(qwen / "Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf", 853119712ull);
    make_sparse_file(qwen / "qwen_image_vae.safetensors", 253806246ull);
    for (const auto& m : editing::catalog(models_at(dir.path()))) EXPECT_FALSE(m.installed) << m.model_id;

    // Adds the files that this model needs beyond the shared ones. The siblings still lack their
    // own files, so exactly one entry may turn to installed.
    install_edit_model(dir.path(), list, "qwen_edit_2511_q4_k_m");
    for (const auto& m : editing::catalog(models_at(dir.path()))) {
        EXPECT_EQ(m.installed, m.model_id == "qwen_edit_2511_q4_k_m") << m.model_id;
    }

    // One byte short, a directory, or a link to a directory in place of a file: not installed.
    const fs::path diffusion = qwen / "qwen-image-edit-2511-Q4_K_M.gguf";
    // The declared size is 13244758624, so this is one byte short and shows that the size must
    // match exactly. The path is cleared before each later variant, as the next entry takes the
    // same name.
    make_sparse_file(diffusion, 13244758623ull);
    EXPECT_FALSE(edit_model(editing::catalog(models_at(dir.path())), "qwen_edit_2511_q4_k_m").installed);
    fs::remove(diffusion);
    fs::create_directory(diffusion);
    EXPECT_FALSE(edit_model(editing::catalog(models_at(dir.path())), "qwen_edit_2511_q4_k_m").installed);
    fs::remove(diffusion);
    fs::create_directory(dir / "somewhere");
    fs::create_directory_symlink(dir / "somewhere", diffusion);
    EXPECT_FALSE(edit_model(editing::catalog(models_at(dir.path())), "qwen_edit_2511_q4_k_m").installed);

    // A link to a regular file of the right size counts as present.
    fs::remove(diffusion);
    // A file of the declared size is enough for the flag; no real model data is needed.
    make_sparse_file(dir / "store" / "real.gguf", 13244758624ull);
    fs::create_symlink(dir / "store" / "real.gguf", diffusion);
    EXPECT_TRUE(edit_model(editing::catalog(models_at(dir.path())), "qwen_edit_2511_q4_k_m").installed);
}

TEST(EditModels, RecordDefaultsAndRefusals) {
    const std::string full = R"({"model_id":"m","name":"n","family":"f","quantization":"q","files":[],
        "license_name":"l","license_url":"https://l","source_url":"https://s","terms_acceptance_required":false,
        "automated_download_allowed":true,"min_unified_memory_gb":16,"min_vram_gb":8})";
    auto m = json::from_text<editing::EditModel>(full);
    // The text above has neither default_steps nor cfg_scale, so these values come from the
    // reader's defaults.
    EXPECT_EQ(m.default_steps, 40u);
    EXPECT_EQ(m.cfg_scale, 2.5);
    EXPECT_THROW(json::from_text<editing::EditModel>(std::string(full).replace(full.find(R"("license_url":"https://l",)"), 25, "")),
                 json::Error);
    // The array is complete, but text after it makes the whole input invalid.
    EXPECT_THROW(editing::read_edit_models("[" + full + "] x"), AppError);

    editing::EditSetup setup{{m}, ""};
    // Compares the exact text, so key order counts: the writer uses its own order and puts the
    // memory fields before the license, unlike the input. It also adds the filled-in defaults,
    // `installed` and the total, which is 0 for an empty file list.
    EXPECT_EQ(json::compact(setup),
              R"({"models":[{"model_id":"m","name":"n","family":"f","quantization":"q","files":[],)"
              R"("min_unified_memory_gb":16,"min_vram_gb":8,"default_steps":40,"cfg_scale":2.5,"license_name":"l",)"
              R"("license_url":"https://l","source_url":"https://s","terms_acceptance_required":false,)"
              R"("automated_download_allowed":true,"installed":false,"total_size_bytes":0}],"runtime_path":""})");
}

TEST(EditModels, StartEditInputReader) {
    // Left without its closing brace so that each case can add a key or close it; `ten` lacks its
    // bracket for the same reason.
    const std::string ok = R"({"media_id":"a","model_id":"m","prompt":"p","runtime_path":"/sd","device":"cuda:0",)"
                           R"("max_dimension":512,"steps":20,"seed":0,"accepted_terms":true,"output_directory":"/o")";
    EXPECT_EQ(json::from_text<editing::StartEditInput>(ok + R"(,"extra":1})").device, "cuda:0");
    const std::string ten = R"(["a","m","p","/sd","mps",512,20,7,false,"/o")";
    // The array form is read by position, and the eighth element is the seed.
    EXPECT_EQ(json::from_text<editing::StartEditInput>(ten + "]").seed, 7u);
    // An unknown key in an object is ignored, as the first check shows, but an eleventh array
    // element is refused. Too few and too many elements give different messages. A whole number
    // written as `512.0` isn't taken as an integer, and -1 fails because the seed is unsigned.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {ok.substr(0, ok.find(R"(,"output_directory")")) + "}", "missing field `output_directory`"},
        {std::string(ok).replace(ok.find(R"("seed":0)"), 8, R"("seed":-1)") + "}", "invalid value: integer `-1`, expected u32"},
        {std::string(ok).replace(ok.find("512"), 3, "512.0") + "}", "invalid type: floating point `512.0`, expected u32"},
        {R"(["a","m","p","/sd","mps",512,20,7,false])", "invalid length 9, expected struct StartEditInput with 10 elements"},
        {ten + R"(,1])", "invalid length 11, expected fewer elements in array"},
        {R"("text")", "invalid type: string \"text\", expected struct StartEditInput"},
        {"5", "invalid type: integer `5`, expected struct StartEditInput"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<editing::StartEditInput>(c.text), c.error) << c.text;
}
