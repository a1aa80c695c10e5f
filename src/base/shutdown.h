#pragma once

// The server's orderly end. Whatever the server starts that must not outlive it (children,
// listeners, connections, streams a page holds) registers a hook here; ending the server runs
// every hook once, so each part stops or wakes what it owns, and the process can then exit.

#include <csignal>
#include <cstdint>
#include <functional>

namespace base {

// One registered hook. Destroying it removes the hook; a hook that is running is finished
// first. Move-only; a default-made one holds nothing.
class ShutdownHook {
 public:
  ShutdownHook() = default;
  explicit ShutdownHook(uint64_t id) : id_(id) {}
  ShutdownHook(ShutdownHook&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  ShutdownHook& operator=(ShutdownHook&& other) noexcept;
  ShutdownHook(const ShutdownHook&) = delete;
  ShutdownHook& operator=(const ShutdownHook&) = delete;
  ~ShutdownHook();

 private:
  uint64_t id_ = 0;  // 0: nothing registered
};

// Registers `hook`, to be called once when the server begins to end, in the order of
// registration. A hook registered after the end has begun is called at once, on the
// registering thread. A hook stops or wakes what it stands for (kills children, stops a
// listener, wakes a waiting stream) and returns at once: it runs under the registry's lock,
// so it must neither wait for other threads nor register or remove hooks.
[[nodiscard]] ShutdownHook OnShutdown(std::function<void()> hook);

// Begins the end: calls every registered hook. Later calls do nothing.
void BeginShutdown();

// Whether the end has begun.
bool ShuttingDown();

// The signals that end the server: SIGINT, SIGTERM, SIGHUP.
sigset_t EndSignals();

// Blocks the end signals in the calling thread and every thread it starts afterwards, so that
// only WaitForEndSignal takes them. Call first in main, before any thread starts. Children
// started by base::Process get the default mask back.
void BlockEndSignals();

// Waits until one of the end signals arrives and returns its number.
int WaitForEndSignal();

}  // namespace base
