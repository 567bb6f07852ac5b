#pragma once
// Engine payloads: a gzip-compressed tar archive cut into verified parts and described by a
// manifest. Everything is verified before anything is written; the archive is extracted into a
// staging folder beside the engine folder and swapped in, keeping the previous engine until the
// swap has succeeded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/record.hpp"
#include "util/process.hpp"

namespace quellora::engine_payload {

struct Part {
    std::string filename;
    std::uint64_t size = 0;
    std::string sha256;
};

struct Manifest {
    std::uint32_t schema_version = 0;
    std::string format;
    std::string backend;
    std::uint64_t file_count = 0;
    std::uint64_t unpacked_bytes = 0;
    std::vector<Part> parts;
};

// The command-line mode: nothing unless the first argument is "--install-engine"; otherwise the
// exit status. `args` holds the program path first.
std::optional<int> run_arguments(const std::vector<std::string>& args);

// Verifies and installs the payload whose parts lie in `payload_dir` into `engine_dir`. Throws
// AppError Io: the installer's own messages, or the file system's and the readers' errors.
void install(const std::filesystem::path& manifest_path, const std::filesystem::path& payload_dir,
             const std::filesystem::path& engine_dir);

// Puts the folders left by an interrupted installation right: restores a backup when the engine
// folder is missing, and removes staging folders and stale backups of processes no longer running.
void recover(const std::filesystem::path& engine_dir);

// `recover` for the engine of every identity folder below `engines` (raza/engines), at start-up,
// before an installed engine is looked for. Never throws.
void recover_installed(const std::filesystem::path& engines) noexcept;

// True for a non-empty relative path of plain names: not absolute, no leading "." component, no
// "..", and (as text) neither a backslash nor a colon.
bool safe_relative(std::string_view path);

// The Io error carrying one of the installer's messages.
AppError invalid(std::string message);

// A byte source over the verified part files, in manifest order.
class PartsReader {
public:
    explicit PartsReader(std::vector<util::UniqueFd> files) : files_(std::move(files)) {}
    // Up to `size` bytes; 0 only at the end of the last file. Throws Io on a read error.
    std::size_t read(char* buffer, std::size_t size);

private:
    std::vector<util::UniqueFd> files_;
    std::size_t current_ = 0;
};

}  // namespace quellora::engine_payload

namespace quellora::json {
template <>
struct Schema<engine_payload::Part> {
    using T = engine_payload::Part;
    static constexpr std::string_view name = "EnginePayloadPart";
    static constexpr bool deny_unknown_fields = true;
    static constexpr std::array fields{
        field<&T::filename>("filename", Rule::Required),
        field<&T::size>("size", Rule::Required),
        field<&T::sha256>("sha256", Rule::Required),
    };
};
template <>
struct Schema<engine_payload::Manifest> {
    using T = engine_payload::Manifest;
    static constexpr std::string_view name = "EnginePayloadManifest";
    static constexpr bool deny_unknown_fields = true;
    static constexpr std::array fields{
        field<&T::schema_version>("schema_version", Rule::Required),
        field<&T::format>("format", Rule::Required),
        field<&T::backend>("backend", Rule::Required),
        field<&T::file_count>("file_count", Rule::Required),
        field<&T::unpacked_bytes>("unpacked_bytes", Rule::Required),
        field<&T::parts>("parts", Rule::Required),
    };
};
}  // namespace quellora::json
