// Path cleaning: the route table's and the file system helpers'.
#include <cstdint>
#include <string>

#include "base/path.h"
#include "http/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string clean = base::CleanPath(in);
  if (base::CleanPath(clean) != clean) __builtin_trap();
  if (!in.empty() && in[0] == '/' && (clean.find("/../") != std::string::npos || clean.ends_with("/.."))) {
    __builtin_trap();
  }
  std::string request = http::CleanRequestPath(in);
  if (request.empty() || request[0] != '/') __builtin_trap();
  if (http::CleanRequestPath(request) != request) __builtin_trap();
  return 0;
}
