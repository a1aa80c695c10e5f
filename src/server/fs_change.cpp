// /api/fs/write, /api/fs/mkdir, /api/fs/delete, /api/fs/rename: the page changes the file
// system wherever the server's user may. Paths are used as sent; relative ones are taken
// against the server's own working directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/file_replacement.h"
#include "base/fs.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "server/limits.h"
#include "server/server.h"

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
};

// The body of /api/fs/mkdir, /api/fs/delete and /api/fs/rename; each reads its own fields.
struct fsPathRequest {
  std::string Path;        // "path": mkdir, delete
  std::string From;        // "from": rename
  std::string To;          // "to": rename
  bool Recursive = false;  // "recursive": delete the whole tree
};

std::optional<std::string> readPathRequest(const http::Request& r, fsPathRequest& req) {
  const base::json::Field fields[] = {
      {"path", &req.Path},
      {"from", &req.From},
      {"to", &req.To},
      {"recursive", &req.Recursive},
  };
  return readJSONBody(r, kPathBodyLimit, fields);
}

bool requirePost(http::ResponseWriter& w, const http::Request& r) {
  if (r.method == "POST") return true;
  writeErr(w, 405, "POST required");
  return false;
}

// Renames `from` to `to`, refusing to replace an existing directory: a `to` that is a directory
// (not following a final link) is refused with EEXIST, unless `from` is another path of that
// same directory. A missing `from` reports its own error first.
std::expected<void, base::Error> renamePath(const std::string& from, const std::string& to) {
  auto fail = [&](int err) {
    base::Error e = base::Error::FromErrno("rename", from, err);
    e.path2 = to;
    return std::unexpected(e);
  };
  if (base::HasNul(from) || base::HasNul(to)) return fail(EINVAL);
  struct stat toSt;
  if (::lstat(to.c_str(), &toSt) == 0 && S_ISDIR(toSt.st_mode)) {
    struct stat fromSt;
    if (::lstat(from.c_str(), &fromSt) != 0) return fail(errno);
    if (from == to || fromSt.st_dev != toSt.st_dev || fromSt.st_ino != toSt.st_ino) {
      return fail(EEXIST);
    }
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

void Server::handleFSWrite(http::ResponseWriter& w, const http::Request& r) const {
  if (!requirePost(w, r)) return;
  fsWriteRequest req;
  const base::json::Field fields[] = {
      {"path", &req.Path},     {"content", &req.Content}, {"encoding", &req.Encoding},
      {"append", &req.Append}, {"mkdirs", &req.Mkdirs},
  };
  if (auto err = readJSONBody(r, kWriteBodyLimit, fields)) {
    writeErr(w, 400, "invalid JSON: " + *err);
    return;
  }
  if (req.Path.empty()) {
    writeErr(w, 400, "path is required");
    return;
  }
  // Decoded before anything on disk is touched, so bad content leaves the file as it was.
  if (req.Encoding == "base64") {
    if (auto decoded = base::DecodeBase64InPlace(req.Content); !decoded) {
      writeErr(w, 400, "base64: " + decoded.error());
      return;
    }
  }
  if (req.Mkdirs) {
    if (auto made = base::MkdirAll(base::DirName(req.Path), kDirMode); !made) {
      writeErr(w, 400, made.error().Text());
      return;
    }
  }
  size_t written = 0;
  if (req.Append) {
    // Without O_NONBLOCK, a named pipe that nobody reads would hold the request forever; with
    // it, such a pipe is refused ("no such device or address"). Writes then block as usual.
    base::UniqueFd fd(base::OpenPath(
        req.Path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_APPEND, kFileMode));
    if (!fd) {
      writeErr(w, 400, base::Error::FromErrno("open", req.Path, errno).Text());
      return;
    }
    // Of the status flags only O_APPEND stays.
    ::fcntl(fd.get(), F_SETFL, O_APPEND);
    auto wrote = base::WriteAll(fd.get(), req.Content, req.Path, written);
    // Closed whatever the write's outcome; a failed close (a delayed write error on some file
    // systems) is reported only when the write itself went through.
    int closeErr = fd.Close() == 0 ? 0 : errno;
    if (!wrote) {
      writeErr(w, 500, wrote.error().Text());
      return;
    }
    if (closeErr != 0) {
      writeErr(w, 500, base::Error::FromErrno("close", req.Path, closeErr).Text());
      return;
    }
  } else {
    // Replaced through a temporary file: a write that fails keeps the old content whole.
    auto out = base::FileReplacement::Open(req.Path, {.createMode = kFileMode});
    if (!out) {
      writeErr(w, 400, out.error().Text());
      return;
    }
    auto done = out->Write(req.Content);
    if (done) done = out->Commit();
    if (!done) {
      writeErr(w, 500, done.error().Text());
      return;
    }
    written = out->written();
  }
  base::json::Writer j;
  j.BeginObject()
      .Key("bytes")
      .Int(static_cast<int64_t>(written))
      .Key("path")
      .String(req.Path)
      .EndObject();
  writeJSON(w, 200, j);
}

void Server::handleFSMkdir(http::ResponseWriter& w, const http::Request& r) const {
  if (!requirePost(w, r)) return;
  fsPathRequest req;
  if (readPathRequest(r, req) || req.Path.empty()) {
    writeErr(w, 400, "path is required");
    return;
  }
  if (auto made = base::MkdirAll(req.Path, kDirMode); !made) {
    writeErr(w, 400, made.error().Text());
    return;
  }
  base::json::Writer j;
  j.BeginObject().Key("path").String(req.Path).EndObject();
  writeJSON(w, 200, j);
}

void Server::handleFSDelete(http::ResponseWriter& w, const http::Request& r) const {
  if (!requirePost(w, r)) return;
  fsPathRequest req;
  if (readPathRequest(r, req) || req.Path.empty()) {
    writeErr(w, 400, "path is required");
    return;
  }
  auto removed = req.Recursive ? base::RemoveAll(req.Path) : base::Remove(req.Path);
  if (!removed) {
    writeErr(w, 400, removed.error().Text());
    return;
  }
  base::json::Writer j;
  j.BeginObject().Key("deleted").Bool(true).Key("path").String(req.Path).EndObject();
  writeJSON(w, 200, j);
}

void Server::handleFSRename(http::ResponseWriter& w, const http::Request& r) const {
  if (!requirePost(w, r)) return;
  fsPathRequest req;
  if (readPathRequest(r, req) || req.From.empty() || req.To.empty()) {
    writeErr(w, 400, "from and to are required");
    return;
  }
  if (auto renamed = renamePath(req.From, req.To); !renamed) {
    writeErr(w, 400, renamed.error().Text());
    return;
  }
  base::json::Writer j;
  j.BeginObject().Key("from").String(req.From).Key("to").String(req.To).EndObject();
  writeJSON(w, 200, j);
}

}  // namespace server
