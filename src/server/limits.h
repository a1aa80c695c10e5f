#pragma once

// The limits a client of the server can meet, in one place: how much a request may send, how
// much of a command's output is kept, how long things may take. The README's table of limits
// mirrors this file. The connection's own limits are the HTTP layer's and stand in http/:
// the request head's size (request_parser.h) and the budget of all heads (head_budget.h), the
// times for the first byte, the head, an idle connection and a write (connection.h), the
// descriptor reserve (listener.h) and the ranges per request (file_responder.h).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace server {

// ---- request bodies (bytes of the JSON value the endpoint reads; what follows it is not read)

// /api/exec and /api/proc: the command, its arguments, environment and standard input.
inline constexpr int64_t kExecBodyLimit = 8 * 1024 * 1024;
// /api/fs/write: the content inside the JSON text, base64 for binary files: about 48 MiB of
// file at most.
inline constexpr int64_t kWriteBodyLimit = 64 * 1024 * 1024;
// A body limit that is none: the body is read however long it is.
inline constexpr int64_t kNoBodyLimit = -1;
// /api/fs/upload: none but the disk; the body goes to the file a piece at a time, so the server
// holds kUploadPiece bytes of it at most.
inline constexpr int64_t kUploadBodyLimit = kNoBodyLimit;
inline constexpr size_t kUploadPiece = 256 * 1024;
// /api/fs/mkdir, /api/fs/delete, /api/fs/rename, /api/fs/copy: none; their bodies hold paths
// only.
inline constexpr int64_t kPathBodyLimit = kNoBodyLimit;
// /api/proc/<id>/signal: the signal's name.
inline constexpr int64_t kSignalBodyLimit = 1024;
// /cgi-bin/shell.py, a POST.
inline constexpr int64_t kShellBodyLimit = 1024 * 1024;
// A chunked body for a CGI script: read whole before the script starts (beyond a few MiB into a
// temporary file), so it has a bound; a body sent with a length streams to the script unbounded.
inline constexpr int64_t kCGIChunkedBodyLimit = int64_t{1} << 30;

// /api/proc/<id>/input: the bytes of one request for a session's standard input. More gets 413.
inline constexpr int64_t kSessionInputLimit = 1024 * 1024;

// ---- captured output

// Each captured stream of /api/exec and /cgi-bin/shell.py at most: a command that writes more
// is stopped, so a command that writes without end does not take the machine's memory with it.
// /api/exec escapes the output (up to six bytes a byte) as it writes its reply, never holding
// the reply whole.
inline constexpr size_t kOutputLimit = 64 * 1024 * 1024;

// ---- sessions (/api/proc): commands that outlive the request that started them

// Sessions whose command runs, at most; one more start is refused (429).
inline constexpr size_t kMaxRunningSessions = 64;
// Sessions the server keeps, running or ended; a start beyond forgets the oldest ended one.
inline constexpr size_t kMaxKeptSessions = 64;
// How long an ended session is kept for readers that come late, unless it is deleted first.
inline constexpr auto kEndedSessionKept = std::chrono::minutes(10);
// The newest output each session keeps, both streams together: a reader that comes back later
// than that gets {"skipped": n} first. What a session keeps never grows with a slow reader.
inline constexpr size_t kSessionOutputKept = 1024 * 1024;
// The pieces that output is kept in, at most (a piece ends where the output switches streams),
// so that a command that alternates single bytes between its streams stays as small.
inline constexpr size_t kSessionOutputPieces = 16384;
// A write to a session's standard input that makes no progress for this long is answered 503
// with the count of bytes written.
inline constexpr auto kSessionInputStall = std::chrono::seconds(10);

// A session on a terminal ("pty": true): rows and columns from 1 to these; more or less gets 400.
// Without them a terminal has kDefaultTerminalRows by kDefaultTerminalCols.
inline constexpr int64_t kMaxTerminalRows = 1000;
inline constexpr int64_t kMaxTerminalCols = 1000;
inline constexpr int64_t kDefaultTerminalRows = 24;
inline constexpr int64_t kDefaultTerminalCols = 80;
// /api/proc/<id>/resize: rows and columns.
inline constexpr int64_t kResizeBodyLimit = 1024;

// ---- file watches (/api/fs/watch)

// Folders one request may watch; the rest of a tree goes unwatched and the stream says so once
// ({"event": "limit", "limit": "watches", "value": 8192}). The kernel's own per-user limit
// (fs.inotify.max_user_watches, shared by every program of the user) is told the same way.
inline constexpr size_t kWatchFolderLimit = 8192;
// Events held for one request that has not yet sent the earlier ones: a client that falls
// further behind loses events and gets {"event": "overflow"} instead.
inline constexpr size_t kWatchQueueLimit = 4096;
// A file's further modifications within this time of the last one sent are sent as one.
inline constexpr auto kWatchMergeInterval = std::chrono::milliseconds(50);

// ---- time limits

// /api/exec: the limit when the request names none (0 or less), and the most it may name. A
// session (/api/proc) has no time limit unless its request names one, and no greatest one.
inline constexpr auto kDefaultTimeout = std::chrono::seconds(30);
inline constexpr auto kMaxTimeout = std::chrono::seconds(600);
// /cgi-bin/shell.py: every command.
inline constexpr auto kShellTimeout = std::chrono::seconds(30);

}  // namespace server
