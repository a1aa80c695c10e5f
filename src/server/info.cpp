#include "server/info.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace server {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kPlatform = "linux/amd64";
#elif defined(__aarch64__)
constexpr std::string_view kPlatform = "linux/arm64";
#else
constexpr std::string_view kPlatform = "linux/unknown";
#endif

}  // namespace

base::json::Writer Info(const std::string& root, const std::string& version) {
  const char* home = std::getenv("HOME");
  base::json::Writer j;
  // clang-format off
  j.BeginObject()
      .Key("homeDir").String(home ? home : "")
      .Key("name").String("quovenkHost")
      .Key("pid").Int(getpid())
      .Key("platform").String(kPlatform)
      .Key("quovenkDir").String(root)
      .Key("version").String(version)
      .EndObject();
  // clang-format on
  return j;
}

}  // namespace server
