#pragma once
// Engine payloads made at test time: a tar archive of chosen entries, gzip-compressed, cut into
// parts, with the manifest that describes them.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "delivery/engines/engine_payload.hpp"
#include "delivery/models/model_files.hpp"
#include "json/record.hpp"
#include "support/file_text.hpp"

namespace quellora::test_support {

struct TarEntry {
    TarEntry(std::string path_, std::string content_ = {}, unsigned type_ = AE_IFREG, unsigned mode_ = 0644,
             std::string link_ = {}, bool hardlink_ = false)
        : path(std::move(path_)), content(std::move(content_)), type(type_), mode(mode_), link(std::move(link_)),
          hardlink(hardlink_) {}
    std::string path;
    std::string content;
    unsigned type;  // AE_IFREG, AE_IFDIR, AE_IFLNK …
    unsigned mode;
    std::string link;  // symlink target, or the hard-link source when `hardlink`
    bool hardlink;
};

// The executable every good payload has at its top level.
inline TarEntry engine_executable(std::string content = "#!/bin/sh\necho engine\n") {
    return {"quellora-worker", std::move(content), AE_IFREG, 0755};
}

// The tar bytes of `entries`, ending right after the end-of-archive marker.
inline std::string tar_bytes(const std::vector<TarEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const TarEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.mode);
        archive_entry_set_mtime(entry, 1700000000, 0);
        if (e.hardlink) {
            archive_entry_set_hardlink(entry, e.link.c_str());
        } else if (e.type == AE_IFLNK) {
            archive_entry_set_symlink(entry, e.link.c_str());
        }
        archive_entry_set_size(entry, e.type == AE_IFREG && !e.hardlink ? static_cast<la_int64_t>(e.content.size()) : 0);
        archive_write_header(a, entry);
        if (e.type == AE_IFREG && !e.hardlink) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

inline std::string gzip_bytes(const std::string& raw) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&z, raw.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Writes `compressed` cut into `parts` files under `dir` and returns their manifest.
inline engine_payload::Manifest write_parts(const std::filesystem::path& dir, const std::string& compressed,
                                            std::size_t parts, std::uint64_t file_count, std::uint64_t unpacked) {
    engine_payload::Manifest manifest{1, "tar.gz.parts", "CUDA", file_count, unpacked, {}};
    const std::size_t step = (compressed.size() + parts - 1) / parts;
    for (std::size_t i = 0; i < parts; ++i) {
        const std::string name = "engine.tar.gz.part" + std::to_string(i);
        const std::string piece = compressed.substr(std::min(i * step, compressed.size()), step);
        write_file(dir / name, piece);
        manifest.parts.push_back({name, piece.size(), catalog::sha256_file(dir / name)});
    }
    return manifest;
}

inline std::uint64_t content_bytes(const std::vector<TarEntry>& entries) {
    std::uint64_t total = 0;
    for (const auto& e : entries) total += e.type == AE_IFREG && !e.hardlink ? e.content.size() : 0;
    return total;
}

// A payload of `entries` in `dir` (plus `trailing` bytes after the archive's end), with its
// manifest written to dir/manifest.json; the manifest counts every entry.
inline engine_payload::Manifest make_payload(const std::filesystem::path& dir, const std::vector<TarEntry>& entries,
                                             std::size_t parts = 2, const std::string& trailing = {}) {
    auto manifest = write_parts(dir, gzip_bytes(tar_bytes(entries) + trailing), parts, entries.size(),
                                content_bytes(entries));
    write_file(dir / "manifest.json", json::compact(manifest));
    return manifest;
}

}  // namespace quellora::test_support
