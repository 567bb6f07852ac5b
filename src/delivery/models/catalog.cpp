/*
 * Turns catalog text into a CatalogManifest and looks models up in it by id. Parse errors and a
 * missing embedded text both surface as AppError Json.
 */
#include "delivery/models/catalog.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "util/embedded.hpp"

namespace quellora::catalog {

namespace {

// The result points into the caller's vector, so it dangles once that vector is destroyed or
// reallocates. Matching is exact and linear.
template <class M>
const M* find_by_id(const std::vector<M>& list, std::string_view model_id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const M& m) { return m.model_id == model_id; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

const CatalogModel* CatalogManifest::find_model(std::string_view model_id) const { return find_by_id(models, model_id); }

const CatalogVideoModel* CatalogManifest::find_video_model(std::string_view model_id) const {
    return find_by_id(video_models, model_id);
}

CatalogManifest read_manifest(std::string_view text) {
    try {
        return json::from_text<CatalogManifest>(text);
    } catch (const json::Error& e) {
        throw AppError::json(e.what());
    }
}

CatalogManifest built_in() {
    auto text = embedded::resource("catalog.json");
    if (!text) throw AppError::json("the built-in model catalog is missing");
    return read_manifest(*text);
}

}  // namespace quellora::catalog
