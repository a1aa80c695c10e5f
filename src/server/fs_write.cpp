#include "server/fs_write.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/error.h"
#include "base/etag.h"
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
  std::string Path;         // "path": the file to write
  std::string Content;      // "content": text, or base64 text when Encoding says so
  std::string Encoding;     // "encoding": exactly "base64" makes Content base64
  bool Append = false;      // "append": add to the end instead of replacing
  bool Mkdirs = false;      // "mkdirs": create missing parent directories first
  std::string IfMatch;      // "ifMatch": the version (etag) the file must have, or "*"
  std::string IfNoneMatch;  // "ifNoneMatch": "*", the file must not exist

  std::array<base::json::Field, 7> fields() {
    return {{{"path", &Path},
             {"content", &Content},
             {"encoding", &Encoding},
             {"append", &Append},
             {"mkdirs", &Mkdirs},
             {"ifMatch", &IfMatch},
             {"ifNoneMatch", &IfNoneMatch}}};
  }
};

ApiError failed(int status, std::string message) { return {status, std::move(message)}; }

// The reply of a write refused by the file system, or by a condition on the file's version.
ApiError refused(const base::Error& e, int status) {
  return failed(base::PreconditionFailed(e) ? 412 : status, e.Text());
}

ApiResult writeFile(fsWriteRequest& req) {
  if (req.Path.empty()) return std::unexpected(failed(400, "path is required"));
  if (!req.IfNoneMatch.empty() && req.IfNoneMatch != "*") {
    return std::unexpected(failed(400, "ifNoneMatch must be \"*\""));
  }
  base::ReplaceOptions options{.createMode = kFileMode, .noReplace = !req.IfNoneMatch.empty()};
  if (!req.IfMatch.empty()) options.ifMatch.push_back(req.IfMatch);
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
  std::optional<std::string> version;  // of the file written
  if (req.Append) {
    // Without waiting, so that a named pipe nobody reads is refused ("no such device or
    // address") instead of holding the request; writes then block as usual.
    // A file that must exist is not created; one that must not is created exclusively.
    int create = !options.ifMatch.empty() ? 0 : options.noReplace ? O_CREAT | O_EXCL : O_CREAT;
    auto fd =
        base::OpenWithoutBlocking(req.Path, O_WRONLY | O_APPEND | create | O_CLOEXEC, kFileMode);
    if (!fd && options.noReplace && fd.error().errnum == EEXIST) {
      return std::unexpected(refused(base::PreconditionError(req.Path, "exists"), 400));
    }
    if (!fd && !options.ifMatch.empty() && fd.error().errnum == ENOENT) {
      return std::unexpected(refused(base::PreconditionError(req.Path, "not found"), 400));
    }
    if (!fd) return std::unexpected(failed(400, fd.error().Text()));
    if (struct stat st;
        !options.ifMatch.empty() &&
        (::fstat(fd->get(), &st) != 0 || !base::VersionAccepted(fd->get(), st, options.ifMatch))) {
      return std::unexpected(refused(base::PreconditionError(req.Path, "changed"), 400));
    }
    auto wrote = base::WriteAll(fd->get(), req.Content, req.Path, written);
    if (struct stat st; wrote && ::fstat(fd->get(), &st) == 0) {
      version = base::FileETag(fd->get(), st);
    }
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
    auto out = base::FileReplacement::Open(req.Path, options);
    if (!out) return std::unexpected(refused(out.error(), 400));
    auto done = out->Write(req.Content);
    if (done) done = out->Commit();
    if (!done) return std::unexpected(refused(done.error(), 500));
    written = out->written();
    version = out->etag();
  }
  base::json::Writer j;
  j.BeginObject().Key("bytes").Int(static_cast<int64_t>(written));
  // A conditional write names the version it made, for the next one to name in turn.
  bool conditional = !options.ifMatch.empty() || options.noReplace;
  if (conditional && version) j.Key("etag").String(*version);
  j.Key("path").String(req.Path).EndObject();
  return j;
}

}  // namespace

http::Handler FSWriteEndpoint() {
  return BodyEndpoint<fsWriteRequest>(
      {.limit = kWriteBodyLimit, .unreadable = {}},
      [](fsWriteRequest& req, const http::Request&) { return writeFile(req); });
}

}  // namespace server
