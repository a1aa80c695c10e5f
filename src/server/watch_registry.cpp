#include "server/watch_registry.h"

#include <sys/inotify.h>

#include <algorithm>

#include "base/log.h"

namespace server {
namespace {

// Everything a watch reports; IN_ONLYDIR makes a path that is no directory fail, and
// IN_EXCL_UNLINK keeps events of files that are already unlinked but still open away.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

WatchRegistry::~WatchRegistry() {
  if (reader_.joinable()) {
    stop_->Notify();
    reader_.join();
  }
}

std::expected<std::unique_ptr<WatchRegistry::Subscription>, base::Error> WatchRegistry::Subscribe(
    size_t queueLimit) {
  auto wakeup = base::Wakeup::Create();
  if (!wakeup) return std::unexpected(wakeup.error());
  std::lock_guard lock(mu_);
  if (!inotify_) {
    auto stop = base::Wakeup::Create();
    if (!stop) return std::unexpected(stop.error());
    auto made = base::Inotify::Create();
    if (!made) return std::unexpected(made.error());
    inotify_.emplace(std::move(*made));
    stop_.emplace(std::move(*stop));
    reader_ = std::thread([this] { readEvents(); });
  }
  std::unique_ptr<Subscription> s(new Subscription(*this, std::move(*wakeup), queueLimit));
  subscriptions_.insert(s.get());
  return s;
}

void WatchRegistry::readEvents() {
  for (;;) {
    auto events = inotify_->Read(*stop_);
    if (!events) {
      base::Log("quovenkHost: file watches stop: " + events.error().Text());
      return;
    }
    if (events->empty()) return;  // stopped
    std::lock_guard lock(mu_);
    for (base::InotifyEvent& e : *events) dispatch(e);
  }
}

void WatchRegistry::dispatch(base::InotifyEvent& e) {
  // A request is woken when the first thing since its last take arrives; later ones find it
  // awake already.
  auto hand = [](Subscription& s, const base::InotifyEvent* e) {
    const bool idle = s.queue_.empty() && !s.overflowed_;
    if (e && s.queue_.size() < s.queueLimit_ && !s.overflowed_) {
      s.queue_.push_back(*e);
    } else {
      // Once events are lost, later ones are of no use until the request has caught up.
      s.overflowed_ = true;
    }
    if (idle) s.wakeup_.Notify();
  };
  if (e.mask & IN_Q_OVERFLOW) {
    for (Subscription* s : subscriptions_) hand(*s, nullptr);
    return;
  }
  auto it = watchers_.find(e.wd);
  if (it == watchers_.end()) return;
  for (Subscription* s : it->second) hand(*s, &e);
  if (e.mask & IN_IGNORED) {
    // The kernel has ended the watch (its folder is gone): no one gives it up any more.
    for (Subscription* s : it->second) s->wds_.erase(e.wd);
    watchers_.erase(it);
  }
}

void WatchRegistry::release(Subscription& s, int wd) {
  if (s.wds_.erase(wd) == 0) return;
  auto it = watchers_.find(wd);
  if (it == watchers_.end()) return;
  std::erase(it->second, &s);
  if (it->second.empty()) {
    watchers_.erase(it);
    inotify_->RemoveWatch(wd);
  }
}

WatchRegistry::Subscription::~Subscription() {
  std::lock_guard lock(registry_.mu_);
  for (int wd : std::vector<int>(wds_.begin(), wds_.end())) registry_.release(*this, wd);
  registry_.subscriptions_.erase(this);
}

std::expected<int, base::Error> WatchRegistry::Subscription::Add(const std::string& path,
                                                                 bool followLinks) {
  std::lock_guard lock(registry_.mu_);
  auto wd = registry_.inotify_->AddWatch(path, kWatchMask | (followLinks ? 0 : IN_DONT_FOLLOW));
  if (!wd) return wd;
  if (wds_.insert(*wd).second) registry_.watchers_[*wd].push_back(this);
  return wd;
}

void WatchRegistry::Subscription::Remove(int wd) {
  std::lock_guard lock(registry_.mu_);
  registry_.release(*this, wd);
}

base::Cancellation::Wake WatchRegistry::Subscription::Wait(
    const base::Cancellation& cancel, std::chrono::milliseconds timeout) const {
  return cancel.Wait(wakeup_, timeout);
}

WatchRegistry::Batch WatchRegistry::Subscription::Take() {
  std::lock_guard lock(registry_.mu_);
  wakeup_.Clear();
  Batch b{.events = std::move(queue_), .overflowed = overflowed_};
  queue_.clear();
  overflowed_ = false;
  return b;
}

}  // namespace server
