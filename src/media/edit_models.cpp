#include "media/edit_models.hpp"

#include "app/error.hpp"
#include "delivery/model_files.hpp"
#include "util/embedded.hpp"

namespace quellora::editing {

namespace fs = std::filesystem;

std::vector<EditModel> read_edit_models(std::string_view text) {
    try {
        return json::from_text<std::vector<EditModel>>(text);
    } catch (const json::Error& e) {
        throw AppError::json(e.what());
    }
}

void refresh_install_state(std::vector<EditModel>& models, const fs::path& models_dir) noexcept {
    for (EditModel& model : models) {
        model.total_size_bytes = catalog::total_size(model.files);
        model.installed = catalog::files_present(models_dir / model.family, model.files);
    }
}

std::vector<EditModel> catalog(const fs::path& models_dir) {
    auto text = embedded::resource("edit_models.json");
    if (!text) throw AppError::json("the built-in edit-model list is missing");
    std::vector<EditModel> models = read_edit_models(*text);
    refresh_install_state(models, models_dir);
    return models;
}

}  // namespace quellora::editing
