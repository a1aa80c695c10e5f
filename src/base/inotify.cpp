#include "base/inotify.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "base/wakeup.h"

namespace base {

std::expected<Inotify, Error> Inotify::Create() {
  UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd) return std::unexpected(Error::FromErrno("inotify_init1", "", errno));
  return Inotify(std::move(fd));
}

std::expected<int, Error> Inotify::AddWatch(const std::string& path, uint32_t mask) const {
  if (HasNul(path)) return std::unexpected(Error::FromErrno("watch", path, EINVAL));
  const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), mask);
  if (wd < 0) return std::unexpected(Error::FromErrno("watch", path, errno));
  return wd;
}

void Inotify::RemoveWatch(int wd) const { ::inotify_rm_watch(fd_.get(), wd); }

std::expected<std::vector<InotifyEvent>, Error> Inotify::Read(const Wakeup& stop) const {
  std::vector<InotifyEvent> events;
  // Room for many events at once; one event with the longest name fits too.
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd p[2] = {{.fd = fd_.get(), .events = POLLIN, .revents = 0},
                   {.fd = stop.fd_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("poll", "", errno));
    }
    if (p[1].revents != 0) return events;
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(Error::FromErrno("read", "inotify", errno));
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event head;
      std::memcpy(&head, buf + at, sizeof head);
      const char* name = buf + at + sizeof head;
      // The name is padded with NUL bytes up to its recorded length.
      events.push_back({.wd = head.wd,
                        .mask = head.mask,
                        .cookie = head.cookie,
                        .name = std::string(name, ::strnlen(name, head.len))});
      at += static_cast<ssize_t>(sizeof head + head.len);
    }
    return events;
  }
}

}  // namespace base
