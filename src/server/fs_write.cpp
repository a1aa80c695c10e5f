#include "server/fs_write.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/file_replacement.h"
#include "base/fs.h"
#include "base/path.h"
#include "server/endpoint.h"
#include "server/limits.h"

namespace server {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

// The body of /api/fs/write.
struct fsWriteRequest {
  std::string Path;      // "path": the file to write
  std::string Content;   // "content": text, or base64 text when Encoding says so
  std::string Encoding;  // "encoding": exactly "base64" makes Content base64
  bool Append = false;   // "append": add to the end instead of replacing
  bool Mkdirs = false;   // "mkdirs": create missing parent directories first

  std::array<base::json::Field, 5> fields() {
    return {{{"path", &Path},
             {"content", &Content},
             {"encoding", &Encoding},
             {"append", &Append},
             {"mkdirs", &Mkdirs}}};
  }
};

ApiError failed(int status, std::string message) { return {status, std::move(message)}; }

ApiResult writeFile(fsWriteRequest& req) {
  if (req.Path.empty()) return std::unexpected(failed(400, "path is required"));
  // Decoded before anything on disk is touched, so bad content leaves the file as it was.
  if (req.Encoding == "base64") {
    if (auto decoded = base::DecodeBase64InPlace(req.Content); !decoded) {
      return std::unexpected(failed(400, "base64: " + decoded.error().Text()));
    }
  }
  if (req.Mkdirs) {
    if (auto made = base::MkdirAll(base::DirName(req.Path), kDirMode); !made) {
      return std::unexpected(failed(400, made.error().Text()));
    }
  }
  size_t written = 0;
  if (req.Append) {
    // Without waiting, so that a named pipe nobody reads is refused ("no such device or
    // address") instead of holding the request; writes then block as usual.
    auto fd =
        base::OpenWithoutBlocking(req.Path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (!fd) return std::unexpected(failed(400, fd.error().Text()));
    auto wrote = base::WriteAll(fd->get(), req.Content, req.Path, written);
    // Closed whatever the write's outcome; a failed close (a delayed write error on some file
    // systems) is reported only when the write itself went through.
    int closeErr = fd->Close() == 0 ? 0 : errno;
    if (!wrote) return std::unexpected(failed(500, wrote.error().Text()));
    if (closeErr != 0) {
      return std::unexpected(
          failed(500, base::Error::FromErrno("close", req.Path, closeErr).Text()));
    }
  } else {
    // Replaced through a temporary file: a write that fails keeps the old content whole.
    auto out = base::FileReplacement::Open(req.Path, {.createMode = kFileMode});
    if (!out) return std::unexpected(failed(400, out.error().Text()));
    auto done = out->Write(req.Content);
    if (done) done = out->Commit();
    if (!done) return std::unexpected(failed(500, done.error().Text()));
    written = out->written();
  }
  base::json::Writer j;
  j.BeginObject()
      .Key("bytes")
      .Int(static_cast<int64_t>(written))
      .Key("path")
      .String(req.Path)
      .EndObject();
  return j;
}

}  // namespace

http::Handler FSWriteEndpoint() {
  return BodyEndpoint<fsWriteRequest>(
      {.limit = kWriteBodyLimit, .unreadable = {}},
      [](fsWriteRequest& req, const http::Request&) { return writeFile(req); });
}

}  // namespace server
