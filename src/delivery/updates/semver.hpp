#pragma once
// Semantic versions as release manifests and the update check use them: MAJOR.MINOR.PATCH with an
// optional pre-release ("-rc.1") and optional build metadata ("+build.5"), ordered by precedence.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quellora::semver {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
    std::string build;                     // ignored by the ordering

    bool is_pre_release() const noexcept { return !pre_release.empty(); }
};

// Strict reading (no leading zeros in numbers, no empty identifiers, no surrounding space).
// Throws std::invalid_argument whose text says what is wrong.
Version parse(std::string_view text);

// Precedence: numbers first, a pre-release below its release, pre-release identifiers compared
// numerically when both are numbers, otherwise by bytes, numeric below alphanumeric, a longer list
// above its prefix. Build metadata never matters.
std::strong_ordering compare(const Version& a, const Version& b) noexcept;

}  // namespace quellora::semver
