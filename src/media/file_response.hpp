#pragma once
// How one file is answered over HTTP: validators (ETag, Last-Modified), the conditional request
// headers (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range) and a
// single byte range. Pure decisions; the server streams what they say.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quellora::media {

// What the validators are made of.
struct FileFacts {
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::string etag;           // strong, quoted
    std::string last_modified;  // IMF-fixdate
};

FileFacts file_facts(const struct stat& info);

// The part of a request the decision reads; `header` answers "" for an absent header.
struct FileRequest {
    bool head = false;
    std::function<std::string(std::string_view)> header;
};

struct FileAnswer {
    int status = 200;              // 200, 206, 304, 412 or 416
    std::uint64_t offset = 0;      // first byte of the body
    std::uint64_t length = 0;      // body length (0 for 304, 412, 416)
    std::string content_range;     // for 206 and 416, else empty
};

FileAnswer answer_file(const FileFacts& facts, const FileRequest& request);

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since the epoch; independent of the locale.
std::string http_date(std::int64_t seconds);
// The seconds of an IMF-fixdate, or nothing for anything else.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The content type served for a file name.
std::string_view media_content_type(std::string_view file_name);

}  // namespace quellora::media
