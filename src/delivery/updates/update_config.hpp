#pragma once
// The update configuration fixed when the program is built, the target text derived from it, and
// the update channel remembered in raza/update-channel.json.
#include <filesystem>
#include <string>
#include <string_view>

namespace quellora::updates {

struct UpdateConfig {
    std::string public_key;  // base64 of the signer's minisign public key file
    std::string base_url;    // one release manifest per channel lies directly under it
    std::string backend;
    std::string engine_id;
    std::string kind;  // "native" or "portable"

    // The build's constants (each executable links one definition: src/delivery/updates/built_in/); a fresh
    // copy on every call.
    static UpdateConfig load();

    // Updates need a signer key, a backend and an engine identity; the address and kind do not count.
    bool configured() const noexcept { return !public_key.empty() && !backend.empty() && !engine_id.empty(); }
    // "linux-x86_64-{backend}-{kind}": this build's entry under "platforms" of a release manifest.
    std::string target() const;
};

// Whom update traffic trusts and where the anonymous update-check count goes: built in like the
// configuration, never changed at run time.
struct UpdateNetwork {
    std::filesystem::path ca_bundle;
    std::string usage_count_url;

    static UpdateNetwork load();
};

inline constexpr std::string_view kChannelFileName = "update-channel.json";

// "stable" or "beta" as stored in the channel file; "beta" for anything else, including a missing or
// unreadable file, other letter case or surrounding white space. Never fails, never writes.
std::string channel(const std::filesystem::path& raza_dir);

// Replaces the channel file's content by the bare word, in place. Throws AppError Io.
void write_channel(const std::filesystem::path& raza_dir, std::string_view channel);

bool is_channel(std::string_view text) noexcept;

}  // namespace quellora::updates
