#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace base {

std::expected<std::string, Error> RandomHex(size_t byteCount) {
  std::vector<unsigned char> bytes(byteCount);
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("getrandom", "", errno));
    }
    filled += static_cast<size_t>(n);
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace base
