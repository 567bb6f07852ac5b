#pragma once
// The settings document ("settings.json": schema version, user settings, saved recipes) and the
// latest benchmark result ("benchmark-latest.json"). Plain functions over the paths; the only
// state is one mutex per file that serialises saves of that file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/paths.hpp"
#include "json/record.hpp"
#include "types/benchmark.hpp"
#include "types/recipe.hpp"
#include "types/settings.hpp"

namespace quellora::settings {

inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr const char* kRecoveryMessage =
    "Settings need recovery. The original file has been preserved; open Check for Updates\u2026 and press "
    "Recover settings before saving changes.";

struct SettingsDocument {
    std::uint32_t schema_version = kSchemaVersion;
    types::UiSettings ui;
    std::vector<types::Recipe> recipes;
};

// What the application runs on: the settings record and the recipe list.
struct Loaded {
    types::UiSettings settings;
    std::vector<types::Recipe> recipes;
};

// The document at `path` when it reads, parses and has schema version 1; else nothing.
std::optional<SettingsDocument> read_document(const std::filesystem::path& path);

// The saved settings and recipes, or (without a readable document) the defaults with the values
// carried over from the previous generation's file and no recipes. Values that the save check
// refuses are replaced by their defaults. Never fails, never writes.
Loaded load(const AppPaths& paths);

// Writes a new document. Refused with AppError Config (kRecoveryMessage) while the existing file
// is unreadable; AppError Io when the file cannot be written.
void save(const AppPaths& paths, const types::UiSettings& ui, const std::vector<types::Recipe>& recipes);
// The same, with the values copied by `copy` while the save lock is held, so that concurrent
// savers write in the order in which they copied and the file ends with the latest values.
// `written`, when given, runs under the same lock once the file is written: a saver that makes its
// values live only after a successful write does it there, before another saver can copy.
void save(const AppPaths& paths, const std::function<Loaded()>& copy,
          const std::function<void(Loaded&&)>& written = {});

// True when "settings.json" exists but is unreadable. No side effects.
bool needs_recovery(const AppPaths& paths);
// Sets an unreadable document aside as "settings.recovery-{uuid}.json"; nothing to do otherwise.
void recover_defaults(const AppPaths& paths);

// The latest benchmark result, or nothing when the file is missing or does not read. Never fails.
std::optional<types::BenchmarkResult> load_benchmark(const AppPaths& paths);
void save_benchmark(const AppPaths& paths, const types::BenchmarkResult& result);

// The carried-over values of a legacy settings file's text applied to `ui`; exposed for tests.
void apply_legacy(types::UiSettings& ui, std::string_view legacy_text);

}  // namespace quellora::settings

namespace quellora::json {

template <>
struct Schema<settings::SettingsDocument> {
    using S = settings::SettingsDocument;
    static constexpr std::string_view name = "SettingsDocument";
    static constexpr std::array fields{
        field<&S::schema_version>("schema_version", Rule::Required),
        field<&S::ui>("ui", Rule::Required),
        field<&S::recipes>("recipes", Rule::Required),
    };
};

}  // namespace quellora::json
