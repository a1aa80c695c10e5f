#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// Judges the request's If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since
// (the last for GET and HEAD only) against `modTime`, Unix seconds, 0 when unknown, and the
// entity tag `etag` (base/etag.h; empty when the file has none, and then only "*" matches).
// If-Match compares tags strongly, If-None-Match weakly. When they decide the reply, writes it
// — 304 Not Modified without Content-Type and Content-Length, or 412 Precondition Failed, both
// without a body — and returns true; otherwise changes nothing and returns false.
bool AnswerPreconditions(ResponseWriter& w, const Request& r, int64_t modTime,
                         std::string_view etag = {});

// The most ranges one Range header may ask for. A header with more, or whose ranges together
// ask for more bytes than the file holds, is ignored and the whole file sent (200): each range
// costs a part header and a send, so many tiny ranges would turn a short request into a long
// reply.
inline constexpr size_t kMaxRanges = 100;

// Replies with the content of the open file `fd`, honouring conditional and range requests.
// A regular file's entity tag (base::FileETag) goes out as ETag and is what If-Match,
// If-None-Match and If-Range are judged against.
// `name` gives the type by its extension when no Content-Type is set yet; failing that the type
// is sniffed from the first 512 bytes (read with pread, so the file offset stays). `modTime` is
// Unix seconds, 0 when unknown (then no Last-Modified is sent and dates never match). Body
// bytes go out through WriteFile, never through memory; HEAD gets the headers alone. A file
// that cannot seek gets 500, a bad range 416, both as plain text that keeps the headers set
// before. The caller keeps owning `fd`.
//
// A regular file on a file system whose files report no size or a wrong one (/proc, /sys and
// their kin) is read into memory first, up to 16 MiB (500 beyond), without waiting for data,
// and those bytes are served by the same rules.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, int64_t modTime,
                  int fd);
// The same, with the file's status `st` (fstat of `fd`) already at hand.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, int64_t modTime,
                  int fd, const struct stat& st);

}  // namespace http
