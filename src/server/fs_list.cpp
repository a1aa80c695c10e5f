#include "server/fs_list.h"

#include "base/path.h"
#include "server/fs_query.h"

namespace server {

ApiResult FSList(const std::string& root, const http::Request& r) {
  std::string path = r.QueryValue("path");
  if (path.empty()) path = root;
  auto entries = listDirectory(path);
  if (!entries) return std::unexpected(ApiError{400, entries.error().Text()});
  base::json::Writer j;
  // An entry takes about a hundred bytes of JSON.
  j.Reserve(128 * entries->size() + 256);
  j.BeginObject().Key("entries").BeginArray();
  for (const fsEntry& e : *entries) writeEntry(j, e);
  j.EndArray().Key("path").String(base::AbsPath(path).value_or("")).EndObject();
  return j;
}

}  // namespace server
