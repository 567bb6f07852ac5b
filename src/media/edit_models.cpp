/*
 * Reads the compiled-in edit-model list into records, then computes their run-time keys against
 * the models folder.
 */
#include "media/edit_models.hpp"

#include "core/error.hpp"
#include "delivery/models/model_files.hpp"
#include "util/embedded.hpp"

namespace quellora::editing {

std::vector<EditModel> read_edit_models(std::string_view text) {
    try {
        return json::from_text<std::vector<EditModel>>(text);
    } catch (const json::Error& e) {
        // Rethrown so that callers meet a reading failure as an AppError.
        throw AppError::json(e.what());
    }
}

std::vector<EditModel> catalog(const AppPaths& paths) {
    auto text = embedded::resource("edit_models.json");
    if (!text) throw AppError::json("the built-in edit-model list is missing");
    std::vector<EditModel> models = read_edit_models(*text);
    // Read anew on every call, so the state shown never lags behind the files.
    for (EditModel& model : models) {
        // Replaces any value from the text, since the schema also accepts this key and `installed`
        // when reading.
        model.total_size_bytes = catalog::total_size(model.files);
        model.installed = catalog::files_present(paths.models_dir / model.family, model.files);
        catalog::mark_obtainable(model);
    }
    return models;
}

}  // namespace quellora::editing
