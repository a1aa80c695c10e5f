// The /proc/<pid>/stat parser of the window raiser.
#include <cstdint>
#include <string_view>

#include "xfocus/process_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int64_t parent = xfocus::parentPidFromStat(text);
  if (text.find(')') == std::string_view::npos && parent != 0) __builtin_trap();
  return 0;
}
