#include "delivery/installed_engines.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace quellora::updates {

namespace fs = std::filesystem;

namespace {

bool id_byte(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The first bytes of a small file; a longer file cannot hold a valid identity anyway.
std::optional<std::string> read_head(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

bool safe_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        if (!id_byte(c)) return false;
    }
    return true;
}

std::optional<fs::path> active_engine(const fs::path& raza_dir) noexcept {
    try {
        // One byte past the longest identity, so an over-long file is refused rather than cut.
        auto id = read_head(raza_dir / "active-engine.txt", 129);
        if (!id || !safe_id(*id)) return std::nullopt;
        fs::path executable = raza_dir / "engines" / *id / "engine" / "quellora-worker";
        std::error_code ec;
        if (!fs::is_regular_file(executable, ec)) return std::nullopt;
        return executable;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace quellora::updates
