#include "server/fs_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/file_replacement.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace server {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
// Decoded content is written in pieces of about this size.
constexpr size_t kWritePiece = 1024 * 1024;

// The body of /api/fs/write.
struct fsWriteRequest {
  std::string Path;      // "path": the file to write
  std::string Content;   // "content": text, or base64 text when Encoding says so
  std::string Encoding;  // "encoding": exactly "base64" makes Content base64
  bool Append = false;   // "append": add to the end instead of replacing
  bool Mkdirs = false;   // "mkdirs": create missing parent directories first
};

base::json::DecodeResult decodeRequest(std::string&& text, fsWriteRequest& req) {
  const base::json::Field fields[] = {
      {"path", &req.Path},     {"content", &req.Content}, {"encoding", &req.Encoding},
      {"append", &req.Append}, {"mkdirs", &req.Mkdirs},
  };
  return base::json::Decode(std::move(text), fields);
}

FileWriteOutcome failed(int status, std::string error) {
  return {.status = status, .error = std::move(error)};
}

FileWriteOutcome invalidJSON(const std::string& error) {
  return failed(400, "invalid JSON: " + error);
}

bool isBase64(const fsWriteRequest& req) { return req.Encoding == "base64"; }

// Carries out a request read whole.
FileWriteOutcome writeWhole(fsWriteRequest& req) {
  if (req.Path.empty()) return failed(400, "path is required");
  // Decoded before anything on disk is touched, so bad content leaves the file as it was.
  if (isBase64(req)) {
    if (auto decoded = base::DecodeBase64InPlace(req.Content); !decoded) {
      return failed(400, "base64: " + decoded.error().Text());
    }
  }
  if (req.Mkdirs) {
    if (auto made = base::MkdirAll(base::DirName(req.Path), kDirMode); !made) {
      return failed(400, made.error().Text());
    }
  }
  size_t written = 0;
  if (req.Append) {
    // Without O_NONBLOCK, a named pipe that nobody reads would hold the request forever; with
    // it, such a pipe is refused ("no such device or address"). Writes then block as usual.
    base::UniqueFd fd(base::OpenPath(
        req.Path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_APPEND, kFileMode));
    if (!fd) return failed(400, base::Error::FromErrno("open", req.Path, errno).Text());
    // Of the status flags only O_APPEND stays.
    ::fcntl(fd.get(), F_SETFL, O_APPEND);
    auto wrote = base::WriteAll(fd.get(), req.Content, req.Path, written);
    // Closed whatever the write's outcome; a failed close (a delayed write error on some file
    // systems) is reported only when the write itself went through.
    int closeErr = fd.Close() == 0 ? 0 : errno;
    if (!wrote) return failed(500, wrote.error().Text());
    if (closeErr != 0)
      return failed(500, base::Error::FromErrno("close", req.Path, closeErr).Text());
  } else {
    // Replaced through a temporary file: a write that fails keeps the old content whole.
    auto out = base::FileReplacement::Open(req.Path, {.createMode = kFileMode});
    if (!out) return failed(400, out.error().Text());
    auto done = out->Write(req.Content);
    if (done) done = out->Commit();
    if (!done) return failed(500, done.error().Text());
    written = out->written();
  }
  return {.bytes = written, .path = req.Path};
}

// Takes the content member as it arrives once path and encoding are known: decodes it (base64
// too, when asked) into the temporary file of the replacement. Declines, leaving the body to be
// read whole, wherever the outcome could differ from reading it whole: a body that is not
// sound up to the content, no path yet, an append, or a target that is not replaced through a
// temporary file (one to be written in place, or whose folder is still to be made).
class ContentStream : public base::json::StringDiversion {
 public:
  bool Matches(std::string_view key) const override { return base::EqualFold(key, "content"); }

  bool Begin(std::string_view before) override {
    std::string text(before);
    text += "\"\"}";
    if (!decodeRequest(std::move(text), start_) || start_.Path.empty() || start_.Append) {
      return false;
    }
    // Only a plain file is replaced; anything else is not opened here at all.
    struct stat st;
    if (base::LstatPath(start_.Path, &st) == 0) {
      if (::stat(start_.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        return false;
      }
    }
    auto out =
        base::FileReplacement::Open(start_.Path, {.createMode = kFileMode, .allowInPlace = false});
    if (!out) return false;
    out_.emplace(std::move(*out));
    base64_ = isBase64(start_);
    if (base64_) decoder_.KeepText();
    return true;
  }

  void Piece(std::string_view decoded) override {
    if (base64_) {
      decoder_.Feed(decoded, pending_);
    } else {
      pending_.append(decoded);
    }
    if (pending_.size() >= kWritePiece) flush();
  }

  // Carries out the request `req`, read from the body with the content taken here.
  FileWriteOutcome Finish(fsWriteRequest& req, bool laterContent) {
    std::optional<std::string> base64Error;
    if (base64_) {
      if (auto done = decoder_.Finish(pending_); !done) base64Error = done.error().Text();
    }
    flush();
    if (laterContent || req.Path != start_.Path || req.Encoding != start_.Encoding ||
        req.Append != start_.Append) {
      // A later member changed what the content means: it is taken back as it was sent and
      // the request carried out as if read whole.
      if (!laterContent) {
        auto content = contentText();
        if (!content) return failed(500, content.error().Text());
        req.Content = std::move(*content);
      }
      out_->Abort();
      return writeWhole(req);
    }
    if (base64Error) return failed(400, "base64: " + *base64Error);
    if (req.Mkdirs) {
      if (auto made = base::MkdirAll(base::DirName(req.Path), kDirMode); !made) {
        return failed(400, made.error().Text());
      }
    }
    if (writeError_) return failed(500, writeError_->Text());
    if (auto done = out_->Commit(); !done) return failed(500, done.error().Text());
    return {.bytes = out_->written(), .path = req.Path};
  }

 private:
  void flush() {
    if (!writeError_ && !pending_.empty()) {
      if (auto wrote = out_->Write(pending_); !wrote) writeError_ = wrote.error();
    }
    pending_.clear();
  }

  // The content string as sent, from what was written.
  std::expected<std::string, base::Error> contentText() const {
    if (writeError_) return std::unexpected(*writeError_);
    auto written = out_->ReadWritten();
    if (!written || !base64_) return written;
    return decoder_.Text(*written);
  }

  fsWriteRequest start_;  // the request as known when the content began
  std::optional<base::FileReplacement> out_;
  bool base64_ = false;
  base::Base64Decoder decoder_;
  std::string pending_;  // decoded bytes not written yet
  std::optional<base::Error> writeError_;
};

}  // namespace

FileWriteOutcome WriteFileFromBody(const base::json::ReadFn& read, size_t sizeHint,
                                   WriteReading reading) {
  fsWriteRequest req;
  if (reading == WriteReading::kWhole) {
    auto text = base::json::ReadFirstValue(read, sizeHint);
    if (!text) return invalidJSON(text.error());
    if (auto decoded = decodeRequest(std::move(*text), req); !decoded) {
      return invalidJSON(decoded.error());
    }
    return writeWhole(req);
  }
  ContentStream stream;
  auto value = base::json::ReadFirstValueDiverting(read, sizeHint, stream);
  if (!value) return invalidJSON(value.error());
  if (auto decoded = decodeRequest(std::move(value->text), req); !decoded) {
    return invalidJSON(decoded.error());
  }
  if (!value->diverted) return writeWhole(req);
  return stream.Finish(req, value->laterMatch);
}

}  // namespace server
