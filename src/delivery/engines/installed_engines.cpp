/*
 * Maps engine identities to folders below the data folder and finds the executable of the active
 * one. active_engine reads the marker file and lets safe_id check the identity before it becomes
 * part of a path.
 */
#include "delivery/engines/installed_engines.hpp"

#include <string>

#include "util/files.hpp"

namespace quellora::updates {

namespace fs = std::filesystem;

namespace {

bool id_byte(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool safe_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        if (!id_byte(c)) return false;
    }
    return true;
}

fs::path engines_dir(const fs::path& raza_dir) { return raza_dir / "engines"; }

fs::path engine_folder(const fs::path& raza_dir, std::string_view id) { return engines_dir(raza_dir) / id; }

std::optional<fs::path> active_engine(const AppPaths& paths) noexcept {
    const fs::path& raza_dir = paths.raza_dir;
    try {
        auto id = files::read(raza_dir / kActiveEngineFile);
        // A line break at the end of the marker file makes the identity fail, since safe_id
        // accepts no such byte.
        if (!id || !safe_id(*id)) return std::nullopt;
        fs::path executable = engine_folder(raza_dir, *id) / "engine" / kEngineExecutable;
        std::error_code ec;
        // The error_code form answers false for a missing file instead of throwing.
        if (!fs::is_regular_file(executable, ec)) return std::nullopt;
        return executable;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace quellora::updates
