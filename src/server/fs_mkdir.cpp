#include "server/fs_mkdir.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "server/fs_path_request.h"

namespace server {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr std::string_view kPathRequired = "path is required";

ApiResult makeDir(fsPathRequest& req) {
  if (req.Path.empty()) return std::unexpected(ApiError{400, std::string(kPathRequired)});
  if (auto made = base::MkdirAll(req.Path, kDirMode); !made) {
    return std::unexpected(ApiError{400, made.error().Text()});
  }
  base::json::Writer j;
  j.BeginObject().Key("path").String(req.Path).EndObject();
  return j;
}

}  // namespace

http::Handler FSMkdirEndpoint() {
  return BodyEndpoint<fsPathRequest>(
      pathBody(kPathRequired),
      [](fsPathRequest& req, const http::Request&) { return makeDir(req); });
}

}  // namespace server
