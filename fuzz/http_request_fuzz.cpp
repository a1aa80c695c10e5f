// Whole requests as a client sends them: request line, header fields, bodies (plain and
// chunked), pipelining, through the connection loop to a handler that reads the body.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "http/connection.h"

namespace {

void handler(http::ResponseWriter& w, const http::Request& r) {
  r.body.SetLimit(4096);
  auto body = r.body.ReadAll();
  (void)r.QueryValue("qv");
  w.header().Set("Content-Type", "text/plain");
  w.Write(r.path + (body ? *body : body.error()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread reader([fd = fds[1]] {
    char buf[65536];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  std::thread writer([fd = fds[1], data, size] {
    size_t off = 0;
    while (off < size) {
      ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
  });
  http::ServeConnection(base::UniqueFd(fds[0]), "127.0.0.1:9", handler);
  writer.join();
  reader.join();
  close(fds[1]);
  return 0;
}
