/*
 * Builds plain values in memory, with no file or database touched. The catalog varies scale,
 * purpose, installed flag, path and paired face model from entry to entry, so a test picks its
 * case by model id. The batch input takes task and model id from the caller, and nothing here
 * checks them against the catalog.
 */
#pragma once
// A small model catalog and a complete batch input for the command tests.
#include <string>
#include <vector>

#include "delivery/models/catalog.hpp"
#include "types/batch_input.hpp"

namespace quellora::testing {

using catalog::CatalogManifest;
using catalog::CatalogModel;
using catalog::CatalogVideoModel;
using types::StartBatchInput;

inline CatalogModel model(std::string id, std::uint32_t scale, std::vector<std::string> purposes, bool installed,
                   std::string pair_with = "") {
    CatalogModel m;
    m.model_id = std::move(id);
    m.native_scale = scale;
    m.purposes = std::move(purposes);
    m.installed = installed;
    // Uses the stored id because the parameter was moved from above; up4 gives
    // /models/up4.safetensors.
    if (installed) m.installed_path = "/models/" + m.model_id + ".safetensors";
    m.pair_with = std::move(pair_with);
    return m;
}

inline CatalogManifest test_catalog() {
    CatalogManifest c;
    c.models = {
        model("up4", 4, {"photo"}, true, "face4"),
        model("up2", 2, {"photo"}, true, "face4"),
        model("up4_missing", 4, {"photo"}, false),
        model("denoise1", 1, {"denoise"}, true),
        model("fbcnn_color", 1, {"restoration"}, true),
        model("restore_missing", 1, {"restoration"}, false),
        model("face4", 4, {"face"}, true),
        model("face1", 1, {"face"}, true),
        model("up1face", 1, {"photo"}, true, "face4"),
        model("up4face_nopath", 4, {"photo"}, true, "face_nopath"),
        model("face_nopath", 4, {"face"}, true),
        model("up4_uninstalled_face", 4, {"photo"}, true, "face_missing"),
        model("face_missing", 4, {"face"}, false),
        model("up4_face1", 4, {"photo"}, true, "face1"),
    };
    // Counting from 0, entry 10 is face_nopath, which becomes installed but without a path. The
    // index depends on list order: an entry inserted above it would make another model lose its
    // path.
    c.models[10].installed_path.reset();
    CatalogVideoModel v;
    v.model_id = "seedvr";
    v.engine_kind = "seedvr2";
    v.installed = true;
    v.installed_path = "/models/seedvr";
    v.temporal_window = 21;
    v.temporal_overlap = 4;
    // Being a copy, it keeps the path /models/seedvr although it is marked as not installed.
    CatalogVideoModel missing = v;
    missing.model_id = "seedvr_missing";
    missing.installed = false;
    c.video_models = {v, missing};
    return c;
}

inline StartBatchInput batch(std::string task, std::string model_id) {
    StartBatchInput in;
    in.media_ids = {"m1"};
    in.task = std::move(task);
    in.model_id = std::move(model_id);
    in.video_model_id = "frame_by_frame";
    in.output_format = "png";
    // Stays 4 whichever model is named, so a batch for up2 asks for more than that model's native
    // scale.
    in.output_scale = 4;
    in.jpeg_quality = 98;
    in.device = "cpu";
    in.tile_size = 256;
    in.halo = 32;
    in.precision = "fp32";
    in.deflicker_window = 3;
    in.video_container = "mp4";
    in.video_crf = 18;
    in.face_fidelity = 70;
    in.enable_live_preview = true;
    in.preserve_metadata = true;
    return in;
}

}  // namespace quellora::testing
