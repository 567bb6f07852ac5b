/*
 * Turns the model ids and options of a batch request into model paths, scales and stages, throwing
 * a validation error at the first check that fails. resolve_model_selection picks one of three
 * routes: a temporal video model, a custom checkpoint file, or an image model from the catalog,
 * and the two image routes can gain a pre-processing stage. The selections hold copies of the
 * catalog's strings, while the lookups return pointers into the catalog itself, which hold only as
 * long as its model list is unchanged.
 */
#include "commands/model_selection.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/error.hpp"
#include "commands/media_kinds.hpp"
#include "util/utf8.hpp"

namespace quellora::commands {

namespace fs = std::filesystem;

namespace {

// Being noreturn lets resolve_temporal end in a refusal without a return, and lets callers use a
// pointer right after its null check.
[[noreturn]] void refuse(std::string message) { throw AppError::validation(std::move(message)); }

TemporalVideoSelection resolve_temporal(const catalog::CatalogManifest& catalog, const types::StartBatchInput& input) {
    for (const auto& model : catalog.video_models) {
        if (model.model_id != input.video_model_id) continue;
        if (!model.installed) refuse("download and verify the video model first");
        return {model.model_id, model.engine_kind, model.installed_path.value_or(""), model.temporal_window,
                model.temporal_overlap};
    }
    refuse("unknown temporal video model");
}

// A .safetensors file passes without confirmation; any other file needs both the pickle
// confirmation and one of the three listed extensions.
ImageSelection resolve_custom_checkpoint(const types::StartBatchInput& input) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(input.custom_model_path, ec);
    if (ec) refuse("custom checkpoint is unavailable");
    if (!fs::is_regular_file(canonical, ec)) refuse("custom checkpoint is not a file");
    const auto ext = extension(canonical);
    if (ext != "safetensors") {
        if (!input.allow_unsafe_pickle_model) {
            refuse("pickle-based checkpoints require the explicit unsafe checkpoint confirmation");
        }
        if (ext != "pt" && ext != "pth" && ext != "ckpt") refuse("unsupported custom checkpoint format");
    }
    // The engine opens this path as written; a lossy conversion would name another file.
    if (!utf8::is_valid(canonical.native())) refuse("the custom checkpoint path is not valid UTF-8");
    // A checkpoint from outside the catalog has no pair_with entry, so there is nothing to look a
    // companion up by.
    if (input.enable_face_model) refuse("the selected checkpoint has no compatible face companion");
    ImageSelection selection;
    selection.model_id = input.model_id;
    selection.model_path = canonical.native();
    // The file's native scale is not read here, so the requested scale is taken as given.
    selection.scale = input.output_scale;
    return selection;
}

ImageSelection resolve_catalog_model(const catalog::CatalogManifest& catalog, const types::StartBatchInput& input) {
    const catalog::CatalogModel* model = find_model(catalog, input.model_id);
    if (model == nullptr) refuse("unknown image model");
    if (has_face_purpose(model->purposes)) refuse("face checkpoints cannot be used as the primary model");
    const std::uint32_t native = model->native_scale;
    // With a native scale of 4, a request for 2 or 4 passes and 8 is refused. Denoising needs a
    // native scale of exactly 1 and its requested scale is not compared.
    if ((input.task == "video" || input.task == "upscale") && native < 2) {
        refuse("choose an upscaling model for this task");
    }
    if (input.task == "denoise" && native != 1) refuse("choose a restoration or denoising model for this task");
    if (input.task != "denoise" && input.output_scale > native) {
        refuse(fmt::format("the selected model supports output scales up to {}\u00d7", native));
    }
    if (!model->installed) refuse("download and verify the selected model first");

    ImageSelection selection;
    selection.model_id = input.model_id;
    selection.model_path = model->installed_path.value_or("");
    selection.face_model_id = model->pair_with;
    // The native scale, not the requested one: asking for 2 from a 4× model still stores 4 here.
    selection.scale = native;
    // face_model_id is filled from the pairing either way; face_path stays unset unless face
    // processing was requested and its checks pass.
    if (input.enable_face_model) {
        const catalog::CatalogModel* face = find_face_companion(catalog, model->pair_with);
        if (face == nullptr) refuse("the selected checkpoint has no compatible face companion");
        if (!face->installed) refuse("import the verified face checkpoint before enabling face-aware processing");
        if (face->native_scale != native) refuse("the face companion native scale does not match the selected upscaler");
        selection.face_path = face->installed_path;
    }
    return selection;
}

ResolvedImageStage resolve_preprocess(const catalog::CatalogManifest& catalog, const types::StartBatchInput& input) {
    if (input.task != "upscale") refuse("pre-processing can only be chained before an image upscale");
    const catalog::CatalogModel* model = find_model(catalog, input.preprocess_model_id);
    if (model == nullptr) refuse("unknown pre-processing model");
    // Only a 1× model fits in front of the upscaler, since it leaves the image size as it was.
    if (model->native_scale != 1 || has_face_purpose(model->purposes)) {
        refuse("the pre-processing stage must use a 1× restoration model");
    }
    if (!model->installed) refuse("download and verify the selected pre-processing model first");
    return {model->model_id, model->installed_path.value_or(""),
            model->model_id == "fbcnn_color" ? "deblock" : "restore"};
}

}  // namespace

// Returns null for an unknown id. The pointer refers to an element of the catalog, so keep the
// catalog's lock while using it.
const catalog::CatalogModel* find_model(const catalog::CatalogManifest& catalog, std::string_view model_id) {
    for (const auto& model : catalog.models) {
        if (model.model_id == model_id) return &model;
    }
    return nullptr;
}

// An entry with the right id but no face purpose is passed over and the search goes on.
const catalog::CatalogModel* find_face_companion(const catalog::CatalogManifest& catalog, std::string_view model_id) {
    for (const auto& model : catalog.models) {
        if (model.model_id == model_id && has_face_purpose(model.purposes)) return &model;
    }
    return nullptr;
}

const catalog::CatalogModel* benchmark_model(const catalog::CatalogManifest& catalog) { return find_model(catalog, "span_photo_x4"); }

bool has_face_purpose(const std::vector<std::string>& purposes) {
    for (const auto& purpose : purposes) {
        if (purpose == "face") return true;
    }
    return false;
}

ModelSelection resolve_model_selection(const catalog::CatalogManifest& catalog, const types::StartBatchInput& input) {
    // The temporal route returns here, so the image model, face and pre-processing options play no
    // part in it.
    if (input.task == "video" && input.video_model_id != "frame_by_frame") return resolve_temporal(catalog, input);
    ImageSelection selection =
        input.model_id == kCustomModelId ? resolve_custom_checkpoint(input) : resolve_catalog_model(catalog, input);
    // Runs for frame-by-frame video too, where resolve_preprocess refuses because the task is not
    // "upscale".
    if (!input.preprocess_model_id.empty()) selection.preprocess = resolve_preprocess(catalog, input);
    return selection;
}

}  // namespace quellora::commands
