#include "core/settings.hpp"

#include <mutex>
#include <system_error>

#include "core/error.hpp"
#include "types/settings_rules.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quellora::settings {

namespace {

// Saves come from the UI thread and the engine's reader thread; they are kept in order so that the
// last change made is the one on disk. Each save writes through a temporary name of its own, so
// that saves of other processes (a second instance that could not hand over) never mix into it.
std::mutex settings_file_mutex;
std::mutex benchmark_file_mutex;

bool exists_for_metadata(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status);
}

void write_file(const AppPaths& paths, const std::filesystem::path& target, const std::string& text) {
    files::create_directories(paths.raza_dir);
    files::write_atomic_unique(target, text);
}

// A JSON integer without fraction or exponent, from 0 to the u64 maximum.
std::optional<std::uint64_t> legacy_unsigned(const json::Value& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    return v.get<std::uint64_t>();
}

void save_locked(const AppPaths& paths, const types::UiSettings& ui, const std::vector<types::Recipe>& recipes) {
    if (needs_recovery(paths)) throw AppError::config(kRecoveryMessage);
    // Built in memory before anything touches the disk.
    SettingsDocument document{kSchemaVersion, ui, recipes};
    write_file(paths, paths.settings_path, json::indented(document));
}

}  // namespace

std::optional<SettingsDocument> read_document(const std::filesystem::path& path) {
    auto text = files::read(path);
    if (!text) return std::nullopt;
    try {
        auto document = json::from_text<SettingsDocument>(*text);
        if (document.schema_version != kSchemaVersion) return std::nullopt;
        return document;
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

void apply_legacy(types::UiSettings& ui, std::string_view legacy_text) {
    json::Value legacy;
    try {
        legacy = json::parse(legacy_text);
    } catch (const json::Error&) {
        return;
    }
    if (!legacy.is_object()) return;
    auto get = [&](const char* key) -> const json::Value* {
        auto it = legacy.find(key);
        return it == legacy.end() ? nullptr : &*it;
    };
    auto text = [&](const char* key, std::string& field, bool allow_empty) {
        const json::Value* v = get(key);
        if (v && v->is_string() && (allow_empty || !v->get_ref<const std::string&>().empty()))
            field = v->get<std::string>();
    };
    auto flag = [&](const char* key, bool& field) {
        const json::Value* v = get(key);
        if (v && v->is_boolean()) field = v->get<bool>();
    };
    // Values beyond the u32 range are ignored rather than cut to their low 32 bits.
    auto number = [&](const char* key, std::uint32_t& field) {
        const json::Value* v = get(key);
        if (auto n = v ? legacy_unsigned(*v) : std::nullopt; n && *n <= UINT32_MAX)
            field = static_cast<std::uint32_t>(*n);
    };

    text("selected_model_id", ui.selected_model_id, true);
    text("custom_model_path", ui.custom_model_path, true);
    // An empty folder would leave results nowhere sensible; the default output folder stays.
    text("output_directory", ui.output_directory, false);
    number("output_scale", ui.output_scale);
    number("jpeg_quality", ui.jpeg_quality);
    number("tile_size", ui.tile_size);
    number("halo", ui.halo);
    flag("preserve_metadata", ui.preserve_metadata);
    flag("safe_memory", ui.safe_memory);
    text("device_id", ui.device_id, true);
    text("precision", ui.precision, true);
    if (const json::Value* v = get("format_index")) {
        if (auto index = legacy_unsigned(*v)) {
            static constexpr const char* formats[] = {"png", "jpg", "tif", "webp"};
            ui.output_format = *index < 4 ? formats[*index] : "png";
        }
    }
}

Loaded load(const AppPaths& paths) {
    if (auto document = read_document(paths.settings_path)) {
        // Documents from before the automatic codec choice: move a stored "av1" to "auto" once.
        if (!document->ui.automatic_video_format) {
            document->ui.automatic_video_format = true;
            if (document->ui.video_codec == "av1") document->ui.video_codec = types::default_video_codec();
        }
        // A value that the save check would refuse (older rules, a hand edit) would block every
        // later save until the user found it: it falls back to its default instead.
        return {types::without_refused_values(std::move(document->ui)), std::move(document->recipes)};
    }
    Loaded loaded;
    loaded.settings.output_directory = utf8::decode_lossy(paths.default_output_dir.native());
    if (auto legacy = files::read(paths.legacy_settings_path)) apply_legacy(loaded.settings, *legacy);
    loaded.settings = types::without_refused_values(std::move(loaded.settings));
    return loaded;
}

void save(const AppPaths& paths, const types::UiSettings& ui, const std::vector<types::Recipe>& recipes) {
    std::lock_guard lock(settings_file_mutex);
    save_locked(paths, ui, recipes);
}

void save(const AppPaths& paths, const std::function<Loaded()>& copy, const std::function<void(Loaded&&)>& written) {
    std::lock_guard lock(settings_file_mutex);
    Loaded values = copy();
    save_locked(paths, values.settings, values.recipes);
    if (written) written(std::move(values));
}

bool needs_recovery(const AppPaths& paths) {
    return exists_for_metadata(paths.settings_path) && !read_document(paths.settings_path);
}

void recover_defaults(const AppPaths& paths) {
    std::lock_guard lock(settings_file_mutex);
    if (!needs_recovery(paths)) return;
    const auto aside = paths.raza_dir / ("settings.recovery-" + uuid::v4() + ".json");
    std::error_code ec;
    std::filesystem::rename(paths.settings_path, aside, ec);
    if (ec) throw AppError::io(ec);
}

std::optional<types::BenchmarkResult> load_benchmark(const AppPaths& paths) {
    auto text = files::read(paths.benchmark_path);
    if (!text) return std::nullopt;
    try {
        return json::from_text<types::BenchmarkResult>(*text);
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

void save_benchmark(const AppPaths& paths, const types::BenchmarkResult& result) {
    std::lock_guard lock(benchmark_file_mutex);
    write_file(paths, paths.benchmark_path, json::indented(result));
}

}  // namespace quellora::settings
