// The command-line parser: arguments are the input split at NUL bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  args.push_back(cur);
  int64_t port = 0;
  std::string dir;
  bool noBrowser = false, version = false;
  base::FlagSet flags("quovenkHost");
  flags.Int("port", &port, "TCP port to listen on (0 = pick a free port)");
  flags.String("dir", &dir, "quovenk folder (skips auto-discovery and the folder dialog)");
  flags.Bool("no-browser", &noBrowser, "don't open the default browser on startup");
  flags.Bool("version", &version, "print version and exit");
  base::FlagResult result = flags.Parse(args);
  if (result.status == base::FlagResult::Status::kError && result.message.empty()) __builtin_trap();
  return 0;
}
