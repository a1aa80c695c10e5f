#pragma once

// The limits a client of the server can meet, in one place: how much a request may send, how
// much of a command's output is kept, how long things may take. The README's table of limits
// mirrors this file. The connection's own limits (request head size and time, ranges per
// request) are the HTTP layer's and stand in http/.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace server {

// ---- request bodies (bytes of the JSON value the endpoint reads; what follows it is not read)

// /api/exec: the command, its arguments, environment and standard input.
inline constexpr int64_t kExecBodyLimit = 8 * 1024 * 1024;
// /api/fs/write: the content inside the JSON text, base64 for binary files: about 48 MiB of
// file at most.
inline constexpr int64_t kWriteBodyLimit = 64 * 1024 * 1024;
// A body limit that is none: the body is read however long it is.
inline constexpr int64_t kNoBodyLimit = -1;
// /api/fs/mkdir, /api/fs/delete, /api/fs/rename: none; their bodies hold paths only.
inline constexpr int64_t kPathBodyLimit = kNoBodyLimit;
// /cgi-bin/shell.py, a POST.
inline constexpr int64_t kShellBodyLimit = 1024 * 1024;
// A chunked body for a CGI script: read whole before the script starts (beyond a few MiB into a
// temporary file), so it has a bound; a body sent with a length streams to the script unbounded.
inline constexpr int64_t kCGIChunkedBodyLimit = int64_t{1} << 30;

// ---- captured output

// Each captured stream of /api/exec and /cgi-bin/shell.py at most: a command that writes more
// is stopped. The reply holds the output escaped (up to six bytes a byte for /api/exec), so a
// command that writes without end must not take the machine's memory with it.
inline constexpr size_t kOutputLimit = 64 * 1024 * 1024;

// ---- time limits

// /api/exec: the limit when the request names none (0 or less), and the most it may name.
inline constexpr auto kDefaultTimeout = std::chrono::seconds(30);
inline constexpr auto kMaxTimeout = std::chrono::seconds(600);
// /cgi-bin/shell.py: every command.
inline constexpr auto kShellTimeout = std::chrono::seconds(30);

}  // namespace server
