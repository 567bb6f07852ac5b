// Model selection as one table over a small catalog: (task, model, flags) → selection or message.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/error.hpp"
#include "commands/model_selection.hpp"
#include "support/command_fixtures.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace quellora::commands {
namespace {

namespace fs = std::filesystem;
using catalog::CatalogManifest;
using testing::batch;
using testing::test_catalog;
using types::StartBatchInput;

// Flattens either kind of selection into one line, so a table row needs a single string. The
// optional parts are appended only when set, as in "image up4 /models/up4.safetensors x4
// pre=deblock:fbcnn_color", so an unexpected stage or face path shows up as a mismatch too.
std::string describe(const ModelSelection& s) {
    if (const auto* v = std::get_if<TemporalVideoSelection>(&s)) {
        return "video " + v->model_id + " " + v->engine_kind + " " + v->bundle_dir;
    }
    // std::get throws if the variant holds anything else, and outcome() does not catch that
    // exception, so a new kind of selection needs its own branch here.
    const auto& i = std::get<ImageSelection>(s);
    std::string out = "image " + i.model_id + " " + i.model_path + " x" + std::to_string(i.scale);
    if (i.preprocess) out += " pre=" + i.preprocess->kind + ":" + i.preprocess->model_id;
    if (i.face_path) out += " face=" + *i.face_path;
    return out;
}

// Puts success and refusal into the same string. A selection starts with "image " or "video ",
// which none of the expected messages does, so the two cannot be confused.
std::string outcome(const CatalogManifest& c, const StartBatchInput& in) {
    try {
        return describe(resolve_model_selection(c, in));
    } catch (const AppError& e) {
        return e.display();
    }
}

// Supplies real files for the rows that use a custom checkpoint. The other rows expect the paths
// given by the test catalog and do not refer to this folder.
class ModelSelection : public ::testing::Test {
protected:
    void SetUp() override {
        // One mixed-case safetensors name, one pickle checkpoint, one unsupported format and one
        // name without an extension. The content is a single letter, so the table can only pin
        // checks on the path and the file's type.
        for (const char* name : {"model.SafeTensors", "model.pth", "model.onnx", "model"}) {
            test_support::write_file(dir_ / name, "w");
        }
        // A folder whose name has an accepted extension, so only the check for a regular file can
        // refuse it.
        fs::create_directories(dir_ / "folder.safetensors");
    }
    test_support::TempDir tmp_;
    // Declared after tmp_, which must exist before its path can be made canonical. The expected
    // strings are built from this path and have to match the selection's text exactly.
    fs::path dir_ = fs::canonical(tmp_.path());
};

TEST_F(ModelSelection, Table) {
    const CatalogManifest c = test_catalog();
    const std::string d = dir_.string();
    struct Case {
        const char* what;
        // Edits the base request built in the loop, so a row states only what differs from a plain
        // upscale with up4. The rows that capture by reference read d, which outlives the loop.
        std::function<void(StartBatchInput&)> change;
        std::string expected;
    };
    // Several rows pin which check wins. With up4_missing and the face model on, the answer
    // concerns the primary model, so the companion is looked at later. A missing .pth is reported
    // as unavailable before any confirmation is asked for, and an .onnx file first asks for
    // confirmation and is called unsupported only once that is given. On scales, denoise answers
    // x1 although 4 was requested, while the edit task refuses that same request. A companion
    // without a path leaves the face part out without an error.
    const std::vector<Case> cases = {
        {"upscale 4x", [](auto& in) { in.task = "upscale"; }, "image up4 /models/up4.safetensors x4"},
        {"upscale scale 8 on 4x", [](auto& in) { in.output_scale = 8; },
         "the selected model supports output scales up to 4\u00d7"},
        {"upscale with 1x", [](auto& in) { in.model_id = "denoise1"; }, "choose an upscaling model for this task"},
        {"denoise with 1x at scale 4", [](auto& in) { in.task = "denoise"; in.model_id = "denoise1"; },
         "image denoise1 /models/denoise1.safetensors x1"},
        {"denoise with 4x", [](auto& in) { in.task = "denoise"; },
         "choose a restoration or denoising model for this task"},
        {"empty task any model", [](auto& in) { in.task = ""; in.model_id = "denoise1"; in.output_scale = 1; },
         "image denoise1 /models/denoise1.safetensors x1"},
        {"edit task scale check", [](auto& in) { in.task = "edit"; in.model_id = "denoise1"; },
         "the selected model supports output scales up to 1\u00d7"},
        {"unknown", [](auto& in) { in.model_id = "nope"; }, "unknown image model"},
        {"face as primary", [](auto& in) { in.model_id = "face4"; },
         "face checkpoints cannot be used as the primary model"},
        {"not installed", [](auto& in) { in.model_id = "up4_missing"; },
         "download and verify the selected model first"},
        {"face on", [](auto& in) { in.enable_face_model = true; },
         "image up4 /models/up4.safetensors x4 face=/models/face4.safetensors"},
        {"face companion missing", [](auto& in) { in.model_id = "up4_missing"; in.enable_face_model = true; },
         "download and verify the selected model first"},
        {"face companion uninstalled", [](auto& in) { in.model_id = "up4_uninstalled_face"; in.enable_face_model = true; },
         "import the verified face checkpoint before enabling face-aware processing"},
        {"face companion scale", [](auto& in) { in.model_id = "up4_face1"; in.enable_face_model = true; },
         "the face companion native scale does not match the selected upscaler"},
        {"face companion without path", [](auto& in) { in.model_id = "up4face_nopath"; in.enable_face_model = true; },
         "image up4face_nopath /models/up4face_nopath.safetensors x4"},
        {"companion of another scale", [](auto& in) { in.model_id = "up2"; in.output_scale = 2; in.enable_face_model = true; },
         "the face companion native scale does not match the selected upscaler"},
        {"no companion", [](auto& in) { in.task = "denoise"; in.model_id = "denoise1"; in.enable_face_model = true; },
         "the selected checkpoint has no compatible face companion"},
        {"preprocess deblock", [](auto& in) { in.preprocess_model_id = "fbcnn_color"; },
         "image up4 /models/up4.safetensors x4 pre=deblock:fbcnn_color"},
        {"preprocess restore", [](auto& in) { in.preprocess_model_id = "denoise1"; },
         "image up4 /models/up4.safetensors x4 pre=restore:denoise1"},
        {"preprocess on denoise", [](auto& in) { in.task = "denoise"; in.model_id = "denoise1"; in.preprocess_model_id = "fbcnn_color"; },
         "pre-processing can only be chained before an image upscale"},
        {"preprocess unknown", [](auto& in) { in.preprocess_model_id = "nope"; }, "unknown pre-processing model"},
        {"preprocess 4x", [](auto& in) { in.preprocess_model_id = "up2"; },
         "the pre-processing stage must use a 1× restoration model"},
        {"preprocess face", [](auto& in) { in.preprocess_model_id = "face1"; },
         "the pre-processing stage must use a 1× restoration model"},
        {"preprocess missing", [](auto& in) { in.preprocess_model_id = "restore_missing"; },
         "download and verify the selected pre-processing model first"},
        {"video frame by frame 1x", [](auto& in) { in.task = "video"; in.model_id = "denoise1"; },
         "choose an upscaling model for this task"},
        {"video frame by frame", [](auto& in) { in.task = "video"; }, "image up4 /models/up4.safetensors x4"},
        {"temporal ignores the rest", [](auto& in) {
             // Once a temporal video model is chosen, the remaining model fields are not
             // consulted. Each value set here would matter otherwise: the custom model has no
             // path.
             in.task = "video"; in.video_model_id = "seedvr"; in.model_id = "__custom__";
             // The row "preprocess unknown" shows this same id being refused for an upscale, so
             // success here proves that it was not looked up.
             in.preprocess_model_id = "nope"; in.enable_face_model = true;
         }, "video seedvr seedvr2 /models/seedvr"},
        {"temporal unknown", [](auto& in) { in.task = "video"; in.video_model_id = "x"; },
         "unknown temporal video model"},
        {"temporal missing", [](auto& in) { in.task = "video"; in.video_model_id = "seedvr_missing"; },
         "download and verify the video model first"},
        {"custom safetensors", [&](auto& in) { in.model_id = "__custom__"; in.custom_model_path = d + "/model.SafeTensors"; in.output_scale = 8; },
         "image __custom__ " + d + "/model.SafeTensors x8"},
        {"custom pth unconfirmed", [&](auto& in) { in.model_id = "__custom__"; in.custom_model_path = d + "/model.pth"; },
         "pickle-based checkpoints require the explicit unsafe checkpoint confirmation"},
        {"custom pth confirmed", [&](auto& in) { in.model_id = "__custom__"; in.custom_model_path = d + "/model.pth"; in.allow_unsafe_pickle_model = true; },
         "image __custom__ " + d + "/model.pth x4"},
        {"custom onnx unconfirmed", [&](auto& in) { in.model_id = "__custom__"; in.custom_model_path = d + "/model.onnx"; },
         "pickle-based checkpoints require the explicit unsafe checkpoint confirmation"},
        {"custom onnx confirmed", [&](auto& in) { in.model_id = "__custom__"; in.custom_model_path = d + "/model.onnx"; in.allow_unsafe_pickle_model = true; },
         "unsupported custom checkpoint format"},
        {"custom no extension", [&](auto& in) { in.model_id = "__custom__"; in.custom_model_path = d + "/model"; in.allow_unsafe_pickle_model = true; },
         "unsupported custom checkpoint format"},
        {"custom missing", [&](auto& in) { in.model_id = "__custom__"; in.custom_model_path = d + "/gone.pth"; },
         "custom checkpoint is unavailable"},
        {"custom folder", [&](auto& in) { in.model_id = "__custom__"; in.custom_model_path = d + "/folder.safetensors"; },
         "custom checkpoint is not a file"},
        {"custom with face", [&](auto& in) { in.model_id = "__custom__"; in.custom_model_path = d + "/model.SafeTensors"; in.enable_face_model = true; },
         "the selected checkpoint has no compatible face companion"},
    };
    for (const auto& c : cases) {
        // Adds the row's label to a failure, since the comparison below is the same line for the
        // whole table.
        SCOPED_TRACE(c.what);
        // Built anew for each row, so one row's changes cannot leak into the next. The request
        // asks for scale 4 by default, which is why "custom pth confirmed" expects x4 without
        // setting a scale.
        StartBatchInput in = batch("upscale", "up4");
        c.change(in);
        // The whole text is compared, so a reworded message has to be changed in the table as
        // well.
        EXPECT_EQ(outcome(test_catalog(), in), c.expected);
    }
}

}  // namespace
}  // namespace quellora::commands
