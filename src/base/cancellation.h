#pragma once

#include <chrono>

namespace base {

class Process;
class Wakeup;

// A signal that a piece of work should be abandoned because the one who asked for it has gone
// away. Made from a connected stream socket: it fires once the peer has closed its side (or the
// connection failed). A default-made Cancellation never fires. Copyable; it borrows the socket,
// which must stay open as long as any copy is in use.
class Cancellation {
 public:
  Cancellation() = default;

  // Fires once the peer of the connected socket `fd` has gone.
  static Cancellation FromSocket(int fd) { return Cancellation(fd); }

  // Whether it has fired, looking without waiting.
  bool Cancelled() const;

  // What ended a Wait.
  enum class Wake { kWoken, kCancelled, kTimedOut };
  // Waits until `wakeup` is raised, this cancellation fires or `timeout` has passed (a negative
  // one: no limit). A firing cancellation wins over a raised wakeup. The wakeup stays raised.
  Wake Wait(const Wakeup& wakeup, std::chrono::milliseconds timeout) const;

 private:
  // Process::Wait watches the socket in its own poll loop.
  friend class Process;

  explicit Cancellation(int fd) : fd_(fd) {}

  int fd_ = -1;  // the borrowed socket; -1 for one that never fires
};

}  // namespace base
