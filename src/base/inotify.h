#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace base {

class Wakeup;

// One event an inotify instance reported.
struct InotifyEvent {
  int wd = -1;          // the watch it concerns; -1 for IN_Q_OVERFLOW
  uint32_t mask = 0;    // IN_CREATE, IN_MOVED_FROM, ..., with IN_ISDIR for a directory
  uint32_t cookie = 0;  // pairs the two halves of a rename
  std::string name;     // the entry of the watched directory; empty for the directory itself
};

// An inotify instance: the one owner of its descriptor. The destructor closes it, which ends
// every watch it holds.
class Inotify {
 public:
  // Fails with "inotify_init1: too many open files" when the user's instances are used up.
  static std::expected<Inotify, Error> Create();

  // Watches `path` for the events in `mask` (IN_ONLYDIR, IN_DONT_FOLLOW and the like included)
  // and returns the watch descriptor, the same one for every path that reaches the same
  // object. A second call for that object replaces its mask. Errors "watch P: description";
  // "no space left on device" means the user's watches are used up.
  std::expected<int, Error> AddWatch(const std::string& path, uint32_t mask) const;
  // Ends the watch `wd`; its IN_IGNORED event follows. A watch already gone is no error.
  void RemoveWatch(int wd) const;

  // Waits until events can be read or `stop` is raised, then returns the events waiting (none
  // once `stop` is raised). Fails only when reading fails.
  std::expected<std::vector<InotifyEvent>, Error> Read(const Wakeup& stop) const;

 private:
  explicit Inotify(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;  // the instance, non-blocking
};

}  // namespace base
