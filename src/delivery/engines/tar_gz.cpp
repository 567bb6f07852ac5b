/*
 * Streams a gzip-compressed tar archive: bytes go from the caller's source through GzipStream into
 * libarchive, which calls State::feed whenever it wants more. Reader::next moves to an entry, and
 * extract_file then writes that entry's data below a root folder. State also keeps the source's
 * own error text, so that a failed read isn't reported as a tar problem. trailing_bytes makes
 * sense only after next has returned nothing.
 */
#include "delivery/engines/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "util/process.hpp"

namespace quellora::tar_gz {

namespace {

constexpr std::size_t kChunk = 256 * 1024;

// Reads errno, so it must run straight after the failed call, before anything else can change it.
[[noreturn]] void throw_errno() { throw AppError::io(std::error_code(errno, std::generic_category())); }

// The gzip layer: zlib over the source, one member.
class GzipStream {
public:
    explicit GzipStream(Source source) : source_(std::move(source)), input_(kChunk) {
        // The added 16 makes zlib accept gzip framing only and check its trailer; MAX_WBITS allows
        // the largest window.
        if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw AppError::io("the gzip decoder could not be started");
    }
    ~GzipStream() { inflateEnd(&z_); }
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    std::size_t read(unsigned char* out, std::size_t size) {
        if (ended_ || size == 0) return 0;
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(size);
        // Loops until at least one byte comes out, because libarchive takes a return of 0 for the
        // end of the data. For a non-empty buffer, 0 therefore means that the stream has ended.
        while (z_.avail_out == size) {
            if (z_.avail_in == 0) {
                const std::size_t n = source_(reinterpret_cast<char*>(input_.data()), input_.size());
                if (n == 0) throw AppError::io("unexpected end of the compressed archive");
                z_.next_in = input_.data();
                z_.avail_in = static_cast<uInt>(n);
            }
            const int result = inflate(&z_, Z_NO_FLUSH);
            if (result == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                throw AppError::io(z_.msg ? std::string("corrupt gzip stream: ") + z_.msg : "corrupt gzip stream");
            }
        }
        const std::size_t produced = size - z_.avail_out;
        total_ += produced;
        return produced;
    }
    std::uint64_t total() const { return total_; }

private:
    Source source_;
    std::vector<unsigned char> input_;
    z_stream z_{};
    bool ended_ = false;
    std::uint64_t total_ = 0;
};

// Opens (making as needed) the folders `names` below `root`, never following a link.
util::UniqueFd open_folders(int root, const std::vector<std::string>& names) {
    // Works on a duplicate, because each step of the loop closes the folder it leaves and the
    // caller's root must stay open.
    util::UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) throw_errno();
    for (const std::string& name : names) {
        if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) throw_errno();
        // An existing name passes mkdirat whatever it is; this open is what refuses a link or a
        // plain file in its place.
        util::UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) throw_errno();
        current = std::move(next);
    }
    return current;
}

// pwrite may write less than asked, so the rest is retried at the advanced offset: 100 bytes at
// offset 512 with 60 written leave 40 for offset 572. Explicit offsets also let the holes of a
// sparse entry stay unwritten.
void write_all(int fd, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
}

}  // namespace

struct Reader::State {
    GzipStream gzip;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kChunk);
    std::string source_error;
    archive* a = nullptr;
    archive_entry* entry = nullptr;

    explicit State(Source source) : gzip(std::move(source)) {}
    ~State() {
        if (a) archive_read_free(a);
    }

    [[noreturn]] void fail() {
        if (!source_error.empty()) throw AppError::io(source_error);
        const char* text = archive_error_string(a);
        throw AppError::io(text ? text : "damaged tar archive");
    }

    static la_ssize_t feed(archive* a, void* data, const void** block) {
        auto* self = static_cast<State*>(data);
        try {
            *block = self->buffer.data();
            return static_cast<la_ssize_t>(self->gzip.read(self->buffer.data(), self->buffer.size()));
        } catch (const AppError& error) {
            // An exception must not unwind through libarchive's C frames, so the text is kept for
            // fail and -1 tells libarchive that reading failed.
            self->source_error = error.text();
            archive_set_error(a, EIO, "%s", error.text().c_str());
            return -1;
        }
    }
};

Reader::Reader(Source source) : state_(std::make_unique<State>(std::move(source))) {
    state_->a = archive_read_new();
    if (!state_->a) throw AppError::io("the tar reader could not be started");
    archive_read_support_format_tar(state_->a);
    if (archive_read_open(state_->a, state_.get(), nullptr, &State::feed, nullptr) != ARCHIVE_OK) state_->fail();
}

Reader::~Reader() = default;

std::optional<Entry> Reader::next() {
    const int result = archive_read_next_header(state_->a, &state_->entry);
    if (result == ARCHIVE_EOF) return std::nullopt;
    if (result != ARCHIVE_OK && result != ARCHIVE_WARN) state_->fail();
    archive_entry* e = state_->entry;
    Entry entry;
    const char* path = archive_entry_pathname(e);
    entry.path = path ? path : "";
    const bool link = archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr;
    const auto type = archive_entry_filetype(e);
    // Links are tested first, as a hard link that carries data can be reported as a regular file.
    entry.kind = link                  ? EntryKind::Other
                 : type == AE_IFREG    ? EntryKind::File
                 : type == AE_IFDIR    ? EntryKind::Directory
                                       : EntryKind::Other;
    entry.size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
    return entry;
}

// Call it once, after next has returned this entry and before next is called again. The caller's
// path decides the place, not the stored one, and an existing file there is truncated.
void Reader::extract_file(int root, std::string_view path) {
    std::vector<std::string> names = components(path);
    if (names.empty()) throw AppError::io("empty archive path");
    const std::string name = names.back();
    names.pop_back();
    const util::UniqueFd folder = open_folders(root, names);
    util::UniqueFd file(
        ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) throw_errno();
    archive_entry* e = state_->entry;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int result = archive_read_data_block(state_->a, &block, &size, &offset);
        if (result == ARCHIVE_EOF) break;
        if (result != ARCHIVE_OK) state_->fail();
        write_all(file.get(), static_cast<const char*>(block), size, static_cast<off_t>(offset));
    }
    // A sparse entry ends in a hole: the file still has its declared length.
    if (::ftruncate(file.get(), archive_entry_size(e)) != 0) throw_errno();
    // The file had mode 0600 while it was being written. fchmod isn't subject to the umask, and
    // the mask turns a stored 04755 into 0755.
    if (::fchmod(file.get(), archive_entry_perm(e) & 0777) != 0) throw_errno();
    // Set last, because writing and truncating would change the modification time again. The
    // access time is left alone, and a failure here is ignored.
    if (archive_entry_mtime_is_set(e)) {
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(archive_entry_mtime(e)),
                                    static_cast<long>(archive_entry_mtime_nsec(e))}};
        ::futimens(file.get(), times);
    }
}

void Reader::make_folders(int root, std::string_view path) { open_folders(root, components(path)); }

// With 10240 bytes decompressed and 3072 used by the tar reader, counting starts at 7168. Reading
// on to the end also makes zlib check the gzip trailer. A result above limit only says that more
// bytes follow, not how many.
std::uint64_t Reader::trailing_bytes(std::uint64_t limit) {
    // What the tar reader was handed but did not use, then the rest of the stream.
    std::uint64_t trailing = state_->gzip.total() - static_cast<std::uint64_t>(archive_filter_bytes(state_->a, 0));
    std::vector<unsigned char> rest(kChunk);
    while (trailing <= limit) {
        const std::size_t n = state_->gzip.read(rest.data(), rest.size());
        if (n == 0) break;
        trailing += n;
    }
    return trailing;
}

// Splits "./a//b/" into a and b. A ".." is kept as a name, so callers must have refused it
// beforehand.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> names;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view name = path.substr(from, slash - from);
        if (!name.empty() && name != ".") names.emplace_back(name);
        from = slash + 1;
    }
    return names;
}

}  // namespace quellora::tar_gz
