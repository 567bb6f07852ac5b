#pragma once
// The program's record inside each platform entry of a release manifest: for which channel,
// backend, package kind, engine protocol and engine the release is made, the package's size and
// digest, and the split engine package a release brings when it needs another engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/updates/update_config.hpp"
#include "json/record.hpp"

namespace quellora::updates {

// One downloadable release file.
struct DownloadFile {
    std::string name;  // its name in the updates directory
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    std::string signature;  // base64 of a minisign signature file
};

struct EngineUpdate {
    std::string id;
    DownloadFile manifest;
    std::vector<DownloadFile> parts;
};

struct ReleaseContract {
    std::string channel;
    std::string backend;
    std::string kind;
    std::uint32_t protocol = 0;
    std::string engine_id;
    std::uint64_t size = 0;
    std::uint64_t unpacked_size = 0;
    std::string sha256;
    std::optional<EngineUpdate> engine;  // absent and null both mean none
};

inline constexpr std::uint64_t kMaxPackageSize = 34'359'738'368ull;      // 32 GiB
inline constexpr std::uint64_t kMaxUnpackedSize = 137'438'953'472ull;    // 128 GiB
inline constexpr std::uint64_t kMaxEngineManifestSize = 1'048'576;       // 1 MiB
inline constexpr std::uint64_t kMaxEnginePartSize = 2'147'483'647;       // 2^31 - 1
inline constexpr std::size_t kMaxEngineParts = 64;
inline constexpr std::uint32_t kEngineProtocol = 1;

// The contract at "platforms" → `target` → "quellora" of a manifest parsed with
// json::parse_for_records (a missing level reads as null). Throws AppError Json with the reader's text.
ReleaseContract read_contract(const json::Value& manifest, std::string_view target);

// Checks a contract against the configuration, the channel and the release version before the
// release is offered or installed. Throws AppError Validation with the first failing rule's message.
void validate_contract(const UpdateConfig& config, std::string_view channel, std::string_view version,
                       const ReleaseContract& contract);

// True when the release's engine differs from the configured one, so its files are fetched.
bool brings_other_engine(const UpdateConfig& config, const ReleaseContract& contract) noexcept;

// Bytes a download of the release fetches: the package, and the engine's manifest and parts when
// they are fetched. Validation "Update size overflow" past 64 bits.
std::uint64_t download_size(const UpdateConfig& config, const ReleaseContract& contract);

// `a` + `b`, or Validation "Update size overflow".
std::uint64_t add_size(std::uint64_t a, std::uint64_t b);

}  // namespace quellora::updates

namespace quellora::json {
template <>
struct Schema<updates::DownloadFile> {
    using T = updates::DownloadFile;
    static constexpr std::string_view name = "DownloadFile";
    static constexpr std::array fields{
        field<&T::name>("name", Rule::Required),
        field<&T::url>("url", Rule::Required),
        field<&T::size>("size", Rule::Required),
        field<&T::sha256>("sha256", Rule::Required),
        field<&T::signature>("signature", Rule::Required),
    };
};
template <>
struct Schema<updates::EngineUpdate> {
    using T = updates::EngineUpdate;
    static constexpr std::string_view name = "EngineUpdate";
    static constexpr std::array fields{
        field<&T::id>("id", Rule::Required),
        field<&T::manifest>("manifest", Rule::Required),
        field<&T::parts>("parts", Rule::Required),
    };
};
template <>
struct Schema<updates::ReleaseContract> {
    using T = updates::ReleaseContract;
    static constexpr std::string_view name = "ReleaseContract";
    static constexpr std::array fields{
        field<&T::channel>("channel", Rule::Required),
        field<&T::backend>("backend", Rule::Required),
        field<&T::kind>("kind", Rule::Required),
        field<&T::protocol>("protocol", Rule::Required),
        field<&T::engine_id>("engine_id", Rule::Required),
        field<&T::size>("size", Rule::Required),
        field<&T::unpacked_size>("unpacked_size", Rule::Required),
        field<&T::sha256>("sha256", Rule::Required),
        field<&T::engine>("engine"),
    };
};
}  // namespace quellora::json
