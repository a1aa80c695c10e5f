#include "server/fs_upload.h"

#include <fcntl.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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
};

class AppendSink : public Sink {
 public:
  AppendSink(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  std::expected<void, base::Error> Write(std::string_view bytes) override {
    return base::WriteAll(fd_.get(), bytes, path_);
  }
  std::expected<void, base::Error> Finish() override {
    if (fd_.Close() != 0) return std::unexpected(base::Error::FromErrno("close", path_, errno));
    return {};
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

class ReplaceSink : public Sink {
 public:
  explicit ReplaceSink(base::FileReplacement out) : out_(std::move(out)) {}
  std::expected<void, base::Error> Write(std::string_view bytes) override {
    return out_.Write(bytes);
  }
  std::expected<void, base::Error> Finish() override { return out_.Commit(); }

 private:
  base::FileReplacement out_;  // aborted by its destructor unless committed
};

ApiResult fsUpload(const http::Request& r) {
  std::string path = r.QueryValue("path");
  if (path.empty()) return std::unexpected(failed(400, "path is required"));
  auto append = flag(r, "append");
  if (!append) return std::unexpected(append.error());
  auto mkdirs = flag(r, "mkdirs");
  if (!mkdirs) return std::unexpected(mkdirs.error());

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
    auto fd = base::OpenWithoutBlocking(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (!fd) return std::unexpected(failed(400, fd.error().Text()));
    sink = std::make_unique<AppendSink>(std::move(*fd), path);
  } else {
    // A target that must be written in place (hard links, a device, a pipe) gets the bytes only
    // once the body is complete, so a client that goes away mid-body changes nothing.
    auto out = base::FileReplacement::Open(path, {.createMode = kFileMode, .stageInPlace = true});
    if (!out) return std::unexpected(failed(400, out.error().Text()));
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
  if (auto done = sink->Finish(); !done) return std::unexpected(failed(500, done.error().Text()));

  base::json::Writer j;
  j.BeginObject()
      .Key("bytes")
      .Int(static_cast<int64_t>(written))
      .Key("path")
      .String(path)
      .EndObject();
  return j;
}

}  // namespace

http::Handler FSUploadEndpoint() { return JSONEndpoint(Methods::kPost, fsUpload); }

}  // namespace server
