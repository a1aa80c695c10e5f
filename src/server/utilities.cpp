#include "server/utilities.h"

#include <algorithm>
#include <string_view>

#include "base/fs.h"
#include "base/path.h"

namespace server {

std::vector<std::string> utilityScripts(const std::string& root) {
  constexpr std::string_view kPrefix = "utility-";
  constexpr std::string_view kSuffix = ".js";
  std::vector<std::string> found;
  auto entries = base::ReadDir(base::JoinPath(root, "js"));
  if (!entries) return found;
  for (const base::DirEntry& e : *entries) {
    std::string_view name = e.name;
    if (name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
        name.ends_with(kSuffix)) {
      found.push_back("js/" + std::string(name));
    }
  }
  return found;
}

ApiResult Utilities(const std::string& root) {
  std::vector<std::string> scripts = utilityScripts(root);
  std::sort(scripts.begin(), scripts.end());
  base::json::Writer j;
  j.BeginObject().Key("utilities").BeginArray();
  for (const auto& s : scripts) j.String(s);
  j.EndArray().EndObject();
  return j;
}

}  // namespace server
