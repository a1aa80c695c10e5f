#include "server/fs_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/etag.h"
#include "base/fd.h"
#include "base/file_replacement.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "server/endpoint.h"
#include "server/limits.h"

namespace server {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

ApiError failed(int status, std::string message) { return {status, std::move(message)}; }

// A yes-or-no query member: absent, "false" or "0" is no, "true" or "1" yes; anything else is
// refused rather than guessed, since a replace taken for an append loses the file's content.
std::expected<bool, ApiError> flag(const http::Request& r, std::string_view name) {
  std::string value = r.QueryValue(name);
  if (value.empty() || value == "false" || value == "0") return false;
  if (value == "true" || value == "1") return true;
  return std::unexpected(
      failed(400, std::string(name) + " must be true or false, not \"" + value + "\""));
}

// Where the body's bytes go: the file opened for appending, or a replacement of its content.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::expected<void, base::Error> Write(std::string_view bytes) = 0;
  // Ends a body that arrived whole.
  virtual std::expected<void, base::Error> Finish() = 0;
  // The version of the file written, once finished; nullopt for a file without one.
  virtual std::optional<std::string> Version() const = 0;
};

class AppendSink : public Sink {
 public:
  AppendSink(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  std::expected<void, base::Error> Write(std::string_view bytes) override {
    return base::WriteAll(fd_.get(), bytes, path_);
  }
  std::expected<void, base::Error> Finish() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) == 0) version_ = base::FileETag(fd_.get(), st);
    if (fd_.Close() != 0) return std::unexpected(base::Error::FromErrno("close", path_, errno));
    return {};
  }
  std::optional<std::string> Version() const override { return version_; }

 private:
  base::UniqueFd fd_;
  std::string path_;
  std::optional<std::string> version_;
};

class ReplaceSink : public Sink {
 public:
  explicit ReplaceSink(base::FileReplacement out) : out_(std::move(out)) {}
  std::expected<void, base::Error> Write(std::string_view bytes) override {
    return out_.Write(bytes);
  }
  std::expected<void, base::Error> Finish() override { return out_.Commit(); }
  std::optional<std::string> Version() const override { return out_.etag(); }

 private:
  base::FileReplacement out_;  // aborted by its destructor unless committed
};

// The conditions of the request's If-Match and If-None-Match headers. If-None-Match takes only
// "*" (the file must not exist); a tag there would ask to write unless the file is of that
// version, which no editor means.
std::expected<void, ApiError> conditions(const http::Request& r, base::ReplaceOptions& options) {
  if (std::string_view v = r.headers.Get("If-Match"); !v.empty()) {
    for (std::string_view each : r.headers.Values("If-Match")) {
      for (std::string& tag : base::ETagList(each)) options.ifMatch.push_back(std::move(tag));
    }
    // A header that names nothing (malformed) matches nothing.
    if (options.ifMatch.empty()) options.ifMatch.emplace_back();
  }
  if (std::string_view v = r.headers.Get("If-None-Match"); !v.empty()) {
    if (base::TrimBlanks(v) != "*") {
      return std::unexpected(failed(400, "If-None-Match must be \"*\""));
    }
    options.noReplace = true;
  }
  return {};
}

// The reply of a write refused by the file system, or by a condition on the file's version.
ApiError refused(const base::Error& e, int status) {
  return failed(base::PreconditionFailed(e) ? 412 : status, e.Text());
}

ApiResult fsUpload(const http::Request& r) {
  std::string path = r.QueryValue("path");
  if (path.empty()) return std::unexpected(failed(400, "path is required"));
  auto append = flag(r, "append");
  if (!append) return std::unexpected(append.error());
  auto mkdirs = flag(r, "mkdirs");
  if (!mkdirs) return std::unexpected(mkdirs.error());
  base::ReplaceOptions options{.createMode = kFileMode, .stageInPlace = true};
  if (auto given = conditions(r, options); !given) return std::unexpected(given.error());

  if (*mkdirs) {
    if (auto made = base::MkdirAll(base::DirName(path), kDirMode); !made) {
      return std::unexpected(failed(400, made.error().Text()));
    }
  }
  // Opened before any body byte is read, so that a target that cannot be written is refused
  // before the client sends it (a client waiting for "100 Continue" sends nothing).
  std::unique_ptr<Sink> sink;
  if (*append) {
    // Without waiting, so that a named pipe nobody reads is refused instead of holding the
    // request; writes then block as usual.
    // A file that must exist is not created; one that must not is created exclusively.
    int create = !options.ifMatch.empty() ? 0 : options.noReplace ? O_CREAT | O_EXCL : O_CREAT;
    auto fd = base::OpenWithoutBlocking(path, O_WRONLY | O_APPEND | create | O_CLOEXEC, kFileMode);
    if (!fd && options.noReplace && fd.error().errnum == EEXIST) {
      return std::unexpected(refused(base::PreconditionError(path, "exists"), 400));
    }
    if (!fd && !options.ifMatch.empty() && fd.error().errnum == ENOENT) {
      return std::unexpected(refused(base::PreconditionError(path, "not found"), 400));
    }
    if (!fd) return std::unexpected(failed(400, fd.error().Text()));
    if (!options.ifMatch.empty()) {
      struct stat st;
      if (::fstat(fd->get(), &st) != 0 || !base::VersionAccepted(fd->get(), st, options.ifMatch)) {
        return std::unexpected(refused(base::PreconditionError(path, "changed"), 400));
      }
    }
    sink = std::make_unique<AppendSink>(std::move(*fd), path);
  } else {
    // A target that must be written in place (hard links, a device, a pipe) gets the bytes only
    // once the body is complete, so a client that goes away mid-body changes nothing.
    auto out = base::FileReplacement::Open(path, options);
    if (!out) return std::unexpected(refused(out.error(), 400));
    sink = std::make_unique<ReplaceSink>(std::move(*out));
  }

  if (kUploadBodyLimit >= 0) r.body.SetLimit(kUploadBodyLimit);
  // Only one piece is held at a time, so memory stays the same whatever the file's size.
  std::string piece(kUploadPiece, '\0');
  size_t written = 0;
  for (;;) {
    auto n = r.body.Read(piece);
    if (!n) return std::unexpected(failed(400, "read request body: " + n.error()));
    if (*n == 0) break;
    if (auto wrote = sink->Write({piece.data(), *n}); !wrote) {
      return std::unexpected(failed(500, wrote.error().Text()));
    }
    written += *n;
  }
  if (auto done = sink->Finish(); !done) return std::unexpected(refused(done.error(), 500));

  base::json::Writer j;
  j.BeginObject().Key("bytes").Int(static_cast<int64_t>(written));
  // A conditional write names the version it made, for the next one to name in turn.
  bool conditional = !options.ifMatch.empty() || options.noReplace;
  if (auto version = sink->Version(); conditional && version) j.Key("etag").String(*version);
  j.Key("path").String(path).EndObject();
  return j;
}

}  // namespace

http::Handler FSUploadEndpoint() { return JSONEndpoint(Methods::kPost, fsUpload); }

}  // namespace server
