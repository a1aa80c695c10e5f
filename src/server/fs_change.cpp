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
#include "server/fs_write.h"
#include "server/limits.h"
#include "server/server.h"

namespace server {
namespace {

constexpr mode_t kDirMode = 0755;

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
  r.body.SetLimit(kWriteBodyLimit);
  // The declared length lets a body read whole land in one buffer.
  int64_t hint = std::min<int64_t>(std::max<int64_t>(r.contentLength, 0), kWriteBodyLimit);
  FileWriteOutcome done = WriteFileFromBody([&](std::span<char> buf) { return r.body.Read(buf); },
                                            static_cast<size_t>(hint));
  if (done.status != 200) {
    writeErr(w, done.status, done.error);
    return;
  }
  base::json::Writer j;
  j.BeginObject()
      .Key("bytes")
      .Int(static_cast<int64_t>(done.bytes))
      .Key("path")
      .String(done.path)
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
