#include "http/socket_io.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace http {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool SendFileAll(int sock, int fd, int64_t offset, int64_t length) {
  off_t off = offset;
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, 1 << 30));
    ssize_t n = ::sendfile(sock, fd, &off, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // the file shrank under us
    length -= n;
  }
  return true;
}

}  // namespace http
