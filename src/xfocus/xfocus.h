#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The window raiser: finds the window of a freshly started process on the X11 display named by
// DISPLAY and asks the window manager to activate it, raising and focusing it directly as well.
// Raising is best effort; the caller never learns whether a window was found.
namespace xfocus {

// The owner of one running watch. Move-only. The destructor stops the watch (see Stop); a
// default-made handle, or one moved from, watches nothing.
class WatchHandle {
 public:
  WatchHandle() = default;
  // A handle whose Stop runs `stop`, at most once (how Watch makes its handles; also for
  // stand-ins of Watch in tests).
  explicit WatchHandle(std::function<void()> stop);
  WatchHandle(WatchHandle&&) noexcept = default;
  WatchHandle& operator=(WatchHandle&& other) noexcept;
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;
  ~WatchHandle() { Stop(); }

  // Ends the watch early, at its next wait. Returns at once; the first call does it, later
  // ones do nothing, and calls may come from several threads at once.
  void Stop();

 private:
  struct State {
    std::function<void()> stop;
    std::once_flag once;
  };
  std::unique_ptr<State> state_;  // null when the handle watches nothing
};

// Reads XFOCUS_DEBUG once; call at program start. When it was non-empty, watches write
// diagnostic lines ("xfocus: ...") through the program's logger. Without a call, they write none.
void InitDebug();

// Starts a watch, on a thread of its own with its own X11 connection, for the window of process
// `pid` (or one of its descendants), or one titled exactly `title` (an empty title switches that
// rule off), or a dialog that appears within the first 5 s. Returns at once. The watch ends by
// itself after activating one window or after 15 s; the returned handle ends it earlier, at
// the watch's next wait, when it is stopped or goes away. A window that already carries the
// title is looked for at once, so it is raised even when the handle is stopped right after
// Watch returns; an activation that has begun is completed (it takes at most three requests,
// 150 ms apart at most). With DISPLAY empty or unset nothing happens at all.
WatchHandle Watch(int pid, std::string title);

// Watch, and in addition `onRaised` is called on the watch's thread with the window and its
// title once the window has been activated, also when the handle has been stopped or has gone
// away by then.
using RaisedFn = std::function<void(uint32_t window, const std::string& title)>;
WatchHandle WatchAndReport(int pid, std::string title, RaisedFn onRaised);

}  // namespace xfocus
