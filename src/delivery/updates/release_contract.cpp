/*
 * Reads the release entry for one platform from an update manifest, decides whether this
 * installation may take it, and adds up what must be downloaded. read_contract only converts the
 * JSON; validate_contract applies the rules and throws a validation error at the first group that
 * fails. download_size trusts the engine identity as given, so validation belongs before it.
 */
#include "delivery/updates/release_contract.hpp"

#include <limits>

#include "core/error.hpp"
#include "delivery/engines/installed_engines.hpp"
#include "delivery/updates/semver.hpp"

namespace quellora::updates {

namespace {

constexpr const char* kMismatch = "This release does not match the installed backend, channel or worker protocol";
constexpr const char* kInvalidValues = "Invalid update size, digest or engine identity";
constexpr const char* kInvalidEngine = "Invalid split engine package";
constexpr const char* kNeedsEngine =
    "This release needs a different inference engine but supplies no compatible engine package";

// The form the verification computes; any other spelling could never match it.
bool is_lower_hex(std::string_view text) noexcept {
    // An empty text passes, so the length must be checked separately; validate_contract does that
    // first.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Returns a shared null for a missing key or a non-object, so lookups can be chained: a manifest
// without "platforms" gives null at each later step too. Otherwise the reference points into the
// given value, which must outlive it.
const json::Value& member_or_null(const json::Value& value, std::string_view key) {
    static const json::Value null_value;
    if (!value.is_object()) return null_value;
    const auto it = value.find(key);
    return it == value.end() ? null_value : *it;
}

}  // namespace

ReleaseContract read_contract(const json::Value& manifest, std::string_view target) {
    const json::Value& entry = member_or_null(member_or_null(member_or_null(manifest, "platforms"), target), "quellora");
    try {
        return json::from_value<ReleaseContract>(entry);
    } catch (const json::Error& e) {
        throw AppError::json(e.what());
    }
}

void validate_contract(const UpdateConfig& config, std::string_view channel, std::string_view version,
                       const ReleaseContract& contract) {
    semver::Version parsed;
    try {
        parsed = semver::parse(version);
    } catch (const std::invalid_argument& e) {
        throw AppError::validation(e.what());
    }

    // The stable channel also refuses a pre-release version such as 1.2.0-beta.1, even when the
    // contract names that channel. The digest length of 64 is 32 bytes in hex.
    const bool mismatch = !is_channel(channel) || contract.channel != channel ||
                          (channel == "stable" && parsed.is_pre_release()) || contract.backend != config.backend ||
                          contract.kind != config.kind || contract.protocol != kEngineProtocol ||
                          contract.engine_id.empty() || contract.size == 0 || contract.size > kMaxPackageSize ||
                          contract.unpacked_size == 0 || contract.sha256.size() != 64;
    if (mismatch) throw AppError::validation(kMismatch);

    if (!safe_id(contract.engine_id) || !is_lower_hex(contract.sha256) || contract.unpacked_size > kMaxUnpackedSize)
        throw AppError::validation(kInvalidValues);

    if (const auto& engine = contract.engine) {
        // Starts with the part count and manifest size; one part that is empty or too large then
        // spoils the whole package.
        bool sizes_ok = engine->parts.size() <= kMaxEngineParts && engine->manifest.size <= kMaxEngineManifestSize;
        for (const auto& part : engine->parts) sizes_ok = sizes_ok && part.size >= 1 && part.size <= kMaxEnginePartSize;
        if (!sizes_ok) throw AppError::validation(kInvalidEngine);
        // A package for a foreign engine must never be installed under the contract's identity.
        if (engine->id != contract.engine_id) {
            // The message depends on whose engine is wanted. With "a" installed, a contract for
            // "a" carrying package "b" is an invalid package; a contract for "b" carrying "c"
            // lacks a compatible one.
            throw AppError::validation(contract.engine_id == config.engine_id ? kInvalidEngine : kNeedsEngine);
        }
    }

    // The installed engine already fits, so no package is required. One that is present has passed
    // the checks above.
    if (contract.engine_id == config.engine_id) return;
    if (!contract.engine) throw AppError::validation(kNeedsEngine);
}

// After validation the package id equals the contract's engine id, so this is true exactly when
// the release moves to another engine.
bool brings_other_engine(const UpdateConfig& config, const ReleaseContract& contract) noexcept {
    return contract.engine && contract.engine->id != config.engine_id;
}

std::uint64_t add_size(std::uint64_t a, std::uint64_t b) {
    // Tested before adding, because unsigned addition would wrap silently: with b = 10, any a
    // above the maximum minus 10 is refused.
    if (a > std::numeric_limits<std::uint64_t>::max() - b) throw AppError::validation("Update size overflow");
    return a + b;
}

// A program of 100 bytes with a new engine of manifest 5 and parts 20 and 30 gives 155; if the
// engine is already installed, the result is 100.
std::uint64_t download_size(const UpdateConfig& config, const ReleaseContract& contract) {
    std::uint64_t size = contract.size;
    if (brings_other_engine(config, contract)) {
        size = add_size(size, contract.engine->manifest.size);
        for (const auto& part : contract.engine->parts) size = add_size(size, part.size);
    }
    return size;
}

}  // namespace quellora::updates
