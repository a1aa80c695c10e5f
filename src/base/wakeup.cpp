#include "base/wakeup.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

namespace base {

std::expected<Wakeup, Error> Wakeup::Create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return std::unexpected(Error::FromErrno("eventfd", "", errno));
  return Wakeup(std::move(fd));
}

void Wakeup::Notify() const {
  const uint64_t one = 1;
  // Only a counter at its maximum refuses, and that counter is raised already.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

bool Wakeup::Clear() const {
  uint64_t count = 0;
  return ::read(fd_.get(), &count, sizeof count) == sizeof count;
}

}  // namespace base
