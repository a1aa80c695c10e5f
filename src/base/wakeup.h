#pragma once

#include <expected>

#include "base/error.h"
#include "base/fd.h"

namespace base {

class Cancellation;
class Inotify;

// A flag that one thread raises and another waits for, made from an eventfd so that a wait can
// watch it together with descriptors (Cancellation::Wait, Inotify::Read). Raising and lowering
// are safe from any thread. The one owner of its descriptor: the destructor closes it.
class Wakeup {
 public:
  // Fails with "eventfd: ..." when the descriptor cannot be made.
  static std::expected<Wakeup, Error> Create();

  // Raises the flag; raising a raised flag changes nothing.
  void Notify() const;
  // Lowers the flag; whether it was raised.
  bool Clear() const;

 private:
  // Both wait on the descriptor in poll loops of their own.
  friend class Cancellation;
  friend class Inotify;

  explicit Wakeup(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;  // the eventfd, non-blocking
};

}  // namespace base
