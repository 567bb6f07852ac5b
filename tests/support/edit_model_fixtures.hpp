#pragma once
// Edit models for tests: a model looked up by id and a bundle laid out as sparse files.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "media/edit_models.hpp"
#include "support/model_file_fixtures.hpp"

namespace quellora::test_support {

inline const editing::EditModel& edit_model(const std::vector<editing::EditModel>& list, std::string_view id) {
    for (const auto& m : list) {
        if (m.model_id == id) return m;
    }
    throw std::runtime_error("no model " + std::string(id));
}

// Creates every file of `id` (sparse, declared size) in its family folder under `models_dir`.
inline void install_edit_model(const std::filesystem::path& models_dir, const std::vector<editing::EditModel>& list,
                               std::string_view id) {
    const auto& m = edit_model(list, id);
    for (const auto& f : m.files) make_sparse_file(models_dir / m.family / f.filename, f.size_bytes);
}

}  // namespace quellora::test_support
