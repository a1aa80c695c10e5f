#include "server/fs_delete.h"

#include "base/fs.h"
#include "server/fs_path_request.h"

namespace server {
namespace {

constexpr std::string_view kPathRequired = "path is required";

ApiResult deletePath(fsPathRequest& req) {
  if (req.Path.empty()) return std::unexpected(ApiError{400, std::string(kPathRequired)});
  auto removed = req.Recursive ? base::RemoveAll(req.Path) : base::Remove(req.Path);
  if (!removed) return std::unexpected(ApiError{400, removed.error().Text()});
  base::json::Writer j;
  j.BeginObject().Key("deleted").Bool(true).Key("path").String(req.Path).EndObject();
  return j;
}

}  // namespace

http::Handler FSDeleteEndpoint() {
  return BodyEndpoint<fsPathRequest>(
      pathBody(kPathRequired),
      [](fsPathRequest& req, const http::Request&) { return deletePath(req); });
}

}  // namespace server
