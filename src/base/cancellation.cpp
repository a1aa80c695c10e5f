#include "base/cancellation.h"

#include "base/wakeup.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace base {

bool Cancellation::Cancelled() const {
  if (fd_ < 0) return false;
  pollfd p{.fd = fd_, .events = POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Cancellation::Wake Cancellation::Wait(const Wakeup& wakeup,
                                      std::chrono::milliseconds timeout) const {
  pollfd p[2] = {{.fd = wakeup.fd_.get(), .events = POLLIN, .revents = 0},
                 {.fd = fd_, .events = POLLRDHUP, .revents = 0}};
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int waitMs = -1;
    if (timeout.count() >= 0) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      waitMs = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    const int n = ::poll(p, fd_ >= 0 ? 2 : 1, waitMs);
    if (n < 0 && errno == EINTR) continue;
    // A failed poll cannot wait again: the caller is told to look, as if woken.
    if (n < 0) return Wake::kWoken;
    if (fd_ >= 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return Wake::kCancelled;
    if (p[0].revents != 0) return Wake::kWoken;
    if (n == 0) return Wake::kTimedOut;
  }
}

}  // namespace base
