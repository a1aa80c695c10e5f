#include "server/fs_rename.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <expected>

#include "base/error.h"
#include "base/file_copy.h"
#include "base/fs.h"
#include "base/path.h"
#include "server/fs_path_request.h"

namespace server {
namespace {

constexpr std::string_view kPathsRequired = "from and to are required";

// Renames `from` to `to`, refusing to replace an existing directory: a `to` that is a directory
// (not following a final link) is refused with EEXIST, unless `from` is another path of that
// same directory. A missing `from` reports its own error first. With `noReplace`, anything at
// `to` is refused.
std::expected<void, base::Error> renamePath(const std::string& from, const std::string& to,
                                            bool noReplace) {
  auto fail = [&](int err) {
    base::Error e = base::Error::FromErrno("rename", from, err);
    e.path2 = to;
    return std::unexpected(e);
  };
  if (base::HasNul(from) || base::HasNul(to)) return fail(EINVAL);
  if (noReplace) {
    if (base::RenameNoReplace(from, to) != 0) return fail(errno);
    return {};
  }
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

ApiResult renameRequest(fsPathRequest& req) {
  if (req.From.empty() || req.To.empty()) {
    return std::unexpected(ApiError{400, std::string(kPathsRequired)});
  }
  if (auto renamed = renamePath(req.From, req.To, req.NoReplace); !renamed) {
    return std::unexpected(ApiError{400, renamed.error().Text()});
  }
  base::json::Writer j;
  j.BeginObject().Key("from").String(req.From).Key("to").String(req.To).EndObject();
  return j;
}

}  // namespace

http::Handler FSRenameEndpoint() {
  return BodyEndpoint<fsPathRequest>(
      pathBody(kPathsRequired),
      [](fsPathRequest& req, const http::Request&) { return renameRequest(req); });
}

}  // namespace server
