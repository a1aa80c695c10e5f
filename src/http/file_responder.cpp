#include "http/file_responder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/etag.h"
#include "base/fd.h"
#include "base/random.h"
#include "base/text.h"
#include "http/date.h"
#include "http/headers.h"
#include "http/mime.h"
#include "http/replies.h"
#include "http/sniff.h"

namespace http {
namespace {

enum class Condition { kNone, kTrue, kFalse };

// If-Match holds for "*" and for the file's own tag, compared strongly.
Condition ifMatch(const Request& r, std::string_view etag) {
  std::string_view v = r.headers.Get("If-Match");
  if (v.empty()) return Condition::kNone;
  bool holds = false;
  for (std::string_view each : r.headers.Values("If-Match")) {
    holds = holds || base::ETagListHasStar(each) ||
            (!etag.empty() && base::ETagListHas(each, etag, /*weak=*/false));
  }
  return holds ? Condition::kTrue : Condition::kFalse;
}

// If-None-Match fails for "*" and for the file's own tag, compared weakly.
Condition ifNoneMatch(const Request& r, std::string_view etag) {
  if (r.headers.Get("If-None-Match").empty()) return Condition::kNone;
  for (std::string_view each : r.headers.Values("If-None-Match")) {
    if (base::ETagListHasStar(each) ||
        (!etag.empty() && base::ETagListHas(each, etag, /*weak=*/true))) {
      return Condition::kFalse;
    }
  }
  return Condition::kTrue;
}

Condition ifUnmodifiedSince(const Request& r, int64_t modTime) {
  std::string_view v = r.headers.Get("If-Unmodified-Since");
  if (v.empty() || modTime == 0) return Condition::kNone;
  auto t = ParseHttpDate(v);
  if (!t) return Condition::kNone;
  return modTime <= *t ? Condition::kTrue : Condition::kFalse;
}

Condition ifModifiedSince(const Request& r, int64_t modTime) {
  if (r.method != "GET" && r.method != "HEAD") return Condition::kNone;
  std::string_view v = r.headers.Get("If-Modified-Since");
  if (v.empty() || modTime == 0) return Condition::kNone;
  auto t = ParseHttpDate(v);
  if (!t) return Condition::kNone;
  return modTime <= *t ? Condition::kFalse : Condition::kTrue;
}

// Whether a Range header may be acted on: If-Range, when present, must name the file's tag
// (compared strongly) or its modification time exactly.
bool ifRangeHolds(const Request& r, int64_t modTime, std::string_view etag) {
  std::string_view v = TrimOWS(r.headers.Get("If-Range"));
  if (v.empty()) return true;
  if (v.starts_with("W/")) return false;
  if (v.starts_with("\"")) return !etag.empty() && v == etag;
  auto t = ParseHttpDate(v);
  return t && modTime != 0 && *t == modTime;
}

void writeNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

struct ByteRange {
  int64_t start;
  int64_t length;
};

enum class RangeError { kMalformed, kUnsatisfiable, kTooMany };

// A request whose reply has already been written.
struct ReplySent {};

// A decimal number of at least one digit; values beyond int64 saturate.
std::optional<int64_t> parsePosition(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
      v = std::numeric_limits<int64_t>::max();
    } else {
      v = v * 10 + d;
    }
  }
  return v;
}

// The satisfiable ranges of a "bytes=" header against a file of `size` bytes, in the order
// asked. Ranges wholly past the end are dropped; if nothing is left the header is
// unsatisfiable. A header of more than kMaxRanges ranges gives kTooMany before any is read.
std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view header,
                                                             int64_t size) {
  size_t eq = header.find('=');
  if (eq == std::string_view::npos || !base::EqualFold(header.substr(0, eq), "bytes")) {
    return std::unexpected(RangeError::kMalformed);
  }
  size_t specs = 0;
  for (std::string_view rest = header.substr(eq + 1); !rest.empty();) {
    size_t comma = rest.find(',');
    if (!TrimOWS(rest.substr(0, comma)).empty() && ++specs > kMaxRanges) {
      return std::unexpected(RangeError::kTooMany);
    }
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  std::vector<ByteRange> ranges;
  bool any = false;
  std::string_view rest = header.substr(eq + 1);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view rangeSpec = TrimOWS(rest.substr(0, comma));
    if (!rangeSpec.empty()) {
      any = true;
      size_t dash = rangeSpec.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::kMalformed);
      std::string_view first = TrimOWS(rangeSpec.substr(0, dash));
      std::string_view last = TrimOWS(rangeSpec.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the final `last` bytes.
        auto n = parsePosition(last);
        if (!n) return std::unexpected(RangeError::kMalformed);
        int64_t len = std::min(*n, size);
        if (len > 0) ranges.push_back({size - len, len});
      } else {
        auto start = parsePosition(first);
        if (!start) return std::unexpected(RangeError::kMalformed);
        int64_t end = size - 1;
        if (!last.empty()) {
          auto e = parsePosition(last);
          if (!e || *e < *start) return std::unexpected(RangeError::kMalformed);
          end = std::min(*e, size - 1);
        }
        if (*start < size) ranges.push_back({*start, end - *start + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (!any) return std::unexpected(RangeError::kMalformed);
  if (ranges.empty()) return std::unexpected(RangeError::kUnsatisfiable);
  return ranges;
}

std::string contentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string randomBoundary() {
  if (auto hex = base::RandomHex(16)) return *std::move(hex);
  // Only a kernel without getrandom gets here; any other changing value will do.
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd()) + std::to_string(rd());
}

// The content type from the name, else sniffed from the first bytes without moving the offset.
std::string contentType(std::string_view name, int fd) {
  std::string type = TypeByExtension(name);
  if (!type.empty()) return type;
  char buf[512];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  return SniffContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

// The file's size, found by seeking to its end and back. For a regular file its status `st`
// gives the same answer without a call.
std::expected<int64_t, int> fileSize(int fd, const struct stat& st) {
  // A regular file's size is its status's; one that reports none may still hold bytes (the
  // files of /proc), so it is asked by seeking like any other.
  if (S_ISREG(st.st_mode) && st.st_size > 0) return static_cast<int64_t>(st.st_size);
  // A device seeks without an end (/dev/zero says 0) and a pipe does not seek at all: neither
  // has a size to serve.
  if (!S_ISREG(st.st_mode)) return std::unexpected(ESPIPE);
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0) return std::unexpected(errno);
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return std::unexpected(errno);
  if (::lseek(fd, here, SEEK_SET) < 0) return std::unexpected(errno);
  return static_cast<int64_t>(end);
}

// The most bytes of a file that reports no size (or a wrong one) that are read to serve it.
constexpr int64_t kSnapshotLimit = 16 << 20;

// Whether `fd`, of status `st`, is a regular file on a file system whose files report no size
// or a wrong one (/proc says 0, /sys says 4096 whatever they hold): their content is only known
// once read.
bool sizeUnreported(int fd, const struct stat& st) {
  return S_ISREG(st.st_mode) && !base::TracksContent(fd, st.st_dev);
}

// The content of `fd`, read from its start to its end into memory (a memory-backed file, so
// that it is served like any other). Reads do not wait: a file with nothing to give yet is an
// error, not a request held open. Fails past kSnapshotLimit bytes.
std::expected<base::UniqueFd, std::string> snapshotOf(int fd) {
  base::UniqueFd copy(::memfd_create("snapshot", MFD_CLOEXEC));
  if (!copy) return std::unexpected("memfd_create: " + base::ErrnoText(errno));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string failure;
  std::vector<char> buf(64 * 1024);
  int64_t total = 0;
  for (int64_t offset = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == ESPIPE) n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "read: " + base::ErrnoText(errno);
      break;
    }
    if (n == 0) break;
    offset += n;
    total += n;
    if (total > kSnapshotLimit) {
      failure = "file too large to read into memory: more than " +
                std::to_string(kSnapshotLimit >> 20) + " MiB";
      break;
    }
    if (::write(copy.get(), buf.data(), static_cast<size_t>(n)) != n) {
      failure = "write: " + base::ErrnoText(errno);
      break;
    }
  }
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags);
  if (!failure.empty()) return std::unexpected(failure);
  return copy;
}

// The ranges of the file that the Range header asks for (when If-Range allows it); empty for
// the whole file. A header that cannot be satisfied gets its 416 reply here, and no ranges.
std::expected<std::vector<ByteRange>, ReplySent> requestedRanges(ResponseWriter& w,
                                                                 const Request& r, int64_t modTime,
                                                                 std::string_view etag,
                                                                 int64_t size) {
  std::string_view rangeHeader = r.headers.Get("Range");
  if (rangeHeader.empty() || !ifRangeHolds(r, modTime, etag)) return std::vector<ByteRange>{};
  auto parsed = parseRange(rangeHeader, size);
  if (!parsed && parsed.error() == RangeError::kTooMany) return std::vector<ByteRange>{};
  if (!parsed) {
    if (parsed.error() == RangeError::kMalformed) {
      ReplyError(w, "invalid range", 416);
      return std::unexpected(ReplySent{});
    }
    // Nothing of an empty file can be asked for; it is sent whole instead.
    if (size == 0) return std::vector<ByteRange>{};
    w.header().Set("Content-Range", "bytes */" + std::to_string(size));
    ReplyError(w, "requested range not satisfiable", 416);
    return std::unexpected(ReplySent{});
  }
  int64_t total = 0;
  for (const auto& range : *parsed) total += range.length;
  // Asking for more than the whole file (overlapping ranges, say) gets the whole file.
  if (total > size) return std::vector<ByteRange>{};
  return std::move(*parsed);
}

// Replies 206 with several ranges of the file `fd` of `size` bytes and content type `type`: one
// multipart/byteranges body whose exact length is known beforehand.
void writeMultipart(ResponseWriter& w, int fd, const std::vector<ByteRange>& ranges, int64_t size,
                    const std::string& type, bool head) {
  Headers& h = w.header();
  std::string boundary = randomBoundary();
  std::vector<std::string> partHeads;
  int64_t length = 0;
  for (const auto& range : ranges) {
    std::string part = (partHeads.empty() ? "--" : "\r\n--") + boundary + "\r\n";
    part += "Content-Range: " + contentRange(range, size) + "\r\n";
    part += "Content-Type: " + type + "\r\n\r\n";
    length += static_cast<int64_t>(part.size()) + range.length;
    partHeads.push_back(std::move(part));
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  length += static_cast<int64_t>(tail.size());
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (head) return;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!w.Write(partHeads[i]) || !w.WriteFile(fd, ranges[i].start, ranges[i].length)) return;
  }
  w.Write(tail);
}

}  // namespace

bool AnswerPreconditions(ResponseWriter& w, const Request& r, int64_t modTime,
                         std::string_view etag) {
  Condition c = ifMatch(r, etag);
  if (c == Condition::kNone) c = ifUnmodifiedSince(r, modTime);
  if (c == Condition::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (ifNoneMatch(r, etag)) {
    case Condition::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Condition::kNone:
      if (ifModifiedSince(r, modTime) == Condition::kFalse) {
        writeNotModified(w);
        return true;
      }
      break;
    case Condition::kTrue:
      break;
  }
  return false;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, int64_t modTime,
                  int fd) {
  struct stat st = {};
  if (::fstat(fd, &st) != 0) st = {};
  ServeContent(w, r, name, modTime, fd, st);
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, int64_t modTime,
                  int fd, const struct stat& status) {
  struct stat st = status;
  Headers& h = w.header();
  if (modTime != 0) h.Set("Last-Modified", HttpDate(modTime));
  std::string etag = base::FileETag(fd, st).value_or("");
  if (!etag.empty()) h.Set("ETag", etag);
  if (AnswerPreconditions(w, r, modTime, etag)) return;

  base::UniqueFd snapshot;
  if (sizeUnreported(fd, st)) {
    auto copy = snapshotOf(fd);
    if (!copy) {
      ReplyError(w, copy.error(), 500);
      return;
    }
    snapshot = std::move(*copy);
    fd = snapshot.get();
    if (::fstat(fd, &st) != 0) st = {};
  }

  std::string type(h.Get("Content-Type"));
  if (!h.Has("Content-Type")) {
    type = contentType(name, fd);
    h.Set("Content-Type", type);
  }

  auto size = fileSize(fd, st);
  if (!size) {
    ReplyError(w, "file size unknown: " + base::ErrnoText(size.error()), 500);
    return;
  }

  auto ranges = requestedRanges(w, r, modTime, etag, *size);
  if (!ranges) return;

  bool head = r.method == "HEAD";
  h.Set("Accept-Ranges", "bytes");
  if (ranges->empty()) {
    h.Set("Content-Length", std::to_string(*size));
    w.WriteHeader(200);
    if (!head && *size > 0) w.WriteFile(fd, 0, *size);
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange& range = ranges->front();
    h.Set("Content-Range", contentRange(range, *size));
    h.Set("Content-Length", std::to_string(range.length));
    w.WriteHeader(206);
    if (!head) w.WriteFile(fd, range.start, range.length);
    return;
  }
  writeMultipart(w, fd, *ranges, *size, type, head);
}

}  // namespace http
