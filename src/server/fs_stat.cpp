#include "server/fs_stat.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "base/etag.h"
#include "base/fs.h"
#include "base/path.h"
#include "server/fs_query.h"

namespace server {

ApiResult FSStat(const http::Request& r) {
  std::string path = r.QueryValue("path");
  if (path.empty()) return std::unexpected(ApiError{400, "path is required"});
  base::json::Writer j;
  struct stat st;
  if (base::LstatPath(path, &st) != 0) {
    int err = errno;
    if (err != ENOENT) {
      return std::unexpected(ApiError{400, base::Error::FromErrno("lstat", path, err).Text()});
    }
    j.BeginObject().Key("exists").Bool(false).Key("path").String(path).EndObject();
    return j;
  }
  j.BeginObject().Key("entry");
  writeEntry(j, entryFor(path, base::BaseName(path), st));
  // The version of what a read or a write acts on: a link's target.
  if (auto tag = base::PathETag(path)) j.Key("etag").String(*tag);
  j.Key("exists").Bool(true).Key("path").String(path).EndObject();
  return j;
}

}  // namespace server
