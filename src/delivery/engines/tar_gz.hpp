#pragma once
// Reading gzip-compressed tar archives from a byte source, entry by entry, and writing entries
// below a folder without ever following a link. The callers decide which entries are acceptable;
// this module only reads and writes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quellora::tar_gz {

// Fills the buffer with up to `size` bytes; 0 only at the end. Throws AppError on a read error.
using Source = std::function<std::size_t(char* buffer, std::size_t size)>;

enum class EntryKind { File, Directory, Other };

struct Entry {
    std::string path;  // as stored, raw bytes
    EntryKind kind = EntryKind::Other;
    std::uint64_t size = 0;  // declared size of a file
};

class Reader {
public:
    explicit Reader(Source source);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The next entry, or nothing after the end-of-archive marker. Throws Io.
    std::optional<Entry> next();
    // Writes the current file entry at the relative `path` below the folder `root`, making its
    // folders; permission bits only (no set-ID or sticky bits), modification time from the archive.
    // Throws Io.
    void extract_file(int root, std::string_view path);
    // Makes the folder `path` below `root` (and its parents). Throws Io.
    static void make_folders(int root, std::string_view path);
    // How many bytes follow the archive's end in the decompressed stream, counting at most to
    // `limit` + 1. Throws Io when the compressed stream is damaged.
    std::uint64_t trailing_bytes(std::uint64_t limit);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The path split into its names, "." and empty names dropped.
std::vector<std::string> components(std::string_view path);

}  // namespace quellora::tar_gz
