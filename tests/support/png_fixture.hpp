/*
 * Lays out computed RGB rows, deflates them with zlib and writes them between the header and end
 * chunks that a PNG needs.
 */
#pragma once
// A small real PNG picture (an RGB gradient) for the engine to decode and resample.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace quellora::test_support {

inline void write_png(const std::filesystem::path& path, unsigned w, unsigned h) {
    auto be32 = [](std::string& s, std::uint32_t v) {
        for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
    };
    // The length counts the body alone, while the checksum covers the four type letters and the
    // body.
    auto chunk = [&](std::string& out, const char* type, const std::string& body) {
        be32(out, static_cast<std::uint32_t>(body.size()));
        std::string typed = std::string(type) + body;
        out += typed;
        be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
    };
    std::string raw;
    for (unsigned y = 0; y < h; ++y) {
        // Each row starts with a filter byte; 0 means the pixels are stored unfiltered.
        raw.push_back(0);
        for (unsigned x = 0; x < w * 3; ++x) raw.push_back(static_cast<char>((x * 7 + y * 13) & 0xff));
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    // `size` goes in as the capacity and comes back as the packed length, which the resize then
    // needs.
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
    packed.resize(size);
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    std::ofstream(path, std::ios::binary) << png;
}

}  // namespace quellora::test_support
