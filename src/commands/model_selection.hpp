#pragma once
// Resolves the models a batch names (image model or custom checkpoint, pre-processing, face
// companion, or a temporal video model) once per batch start, with the catalog lookups the
// command module shares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/batch_input.hpp"
#include "delivery/models/catalog.hpp"

namespace quellora::commands {

struct ResolvedImageStage {
    std::string model_id;
    std::string model_path;  // empty when the model has no installed path
    std::string kind;        // "deblock" or "restore"
};

// Image models for still images and for videos processed frame by frame.
struct ImageSelection {
    std::string model_id;  // "__custom__" for a custom checkpoint
    std::string model_path;
    std::string face_model_id;
    std::optional<ResolvedImageStage> preprocess;
    std::optional<std::string> face_path;
    std::uint32_t scale = 0;  // the model's native scale, or the requested scale of a checkpoint
};

// A catalog video model that processes frames together.
struct TemporalVideoSelection {
    std::string model_id;
    std::string engine_kind;
    std::string bundle_dir;
    std::uint32_t temporal_window = 0;
    std::uint32_t temporal_overlap = 0;
};

using ModelSelection = std::variant<ImageSelection, TemporalVideoSelection>;

inline constexpr std::string_view kCustomModelId = "__custom__";

// Catalog lookups: first match in catalog order, exact byte comparison.
const catalog::CatalogModel* find_model(const catalog::CatalogManifest& catalog, std::string_view model_id);
const catalog::CatalogModel* find_face_companion(const catalog::CatalogManifest& catalog, std::string_view model_id);
const catalog::CatalogModel* benchmark_model(const catalog::CatalogManifest& catalog);
bool has_face_purpose(const std::vector<std::string>& purposes);

// The selection over the catalog (the caller holds its lock); throws AppError with the first
// failing check's message.
ModelSelection resolve_model_selection(const catalog::CatalogManifest& catalog, const types::StartBatchInput& input);

}  // namespace quellora::commands
