#pragma once

// The server's one inotify instance and the watches it holds for the requests of
// /api/fs/watch. A user has few inotify instances (128 by default, shared with every other
// program), so all requests share one, made when the first request asks for it; requests that
// watch the same folder share its watch descriptor too. One thread reads the instance and hands
// each event to the requests that watch its folder, each of which keeps a bounded queue: a
// request that falls behind loses events and is told so, instead of the server holding more.
//
// Besides the sessions table this is the one piece of state the server changes after it is
// built; one lock guards all of it and is held only to add, remove or hand over.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/cancellation.h"
#include "base/error.h"
#include "base/inotify.h"
#include "base/wakeup.h"

namespace server {

class WatchRegistry {
 public:
  // What a request receives at a time: the events since the last take, in order, and whether
  // events were lost after them (the kernel's queue or the request's own overflowed).
  struct Batch {
    std::vector<base::InotifyEvent> events;
    bool overflowed = false;
  };

  // One request's share: the watches it holds and the events that arrived for them. The
  // destructor gives its watches up (each ends once no other request holds it).
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Watches the directory `path` (a link to one is followed unless `followLinks` is false)
    // and returns its descriptor, the same for every path of the same folder. Errors
    // "watch P: description"; "no space left on device" when the user's watches are used up.
    std::expected<int, base::Error> Add(const std::string& path, bool followLinks);
    // Gives up the watch `wd`.
    void Remove(int wd);
    // Waits until events arrive, `cancel` fires or `timeout` passes (negative: no limit).
    base::Cancellation::Wake Wait(const base::Cancellation& cancel,
                                  std::chrono::milliseconds timeout) const;
    // Takes what arrived since the last take.
    Batch Take();
    // Ends a Wait at once, as arriving events would (the server's end uses it).
    void Wake() const { wakeup_.Notify(); }

   private:
    friend class WatchRegistry;
    Subscription(WatchRegistry& registry, base::Wakeup wakeup, size_t queueLimit)
        : registry_(registry), wakeup_(std::move(wakeup)), queueLimit_(queueLimit) {}

    WatchRegistry& registry_;
    base::Wakeup wakeup_;      // raised when events arrive
    const size_t queueLimit_;  // events held for the request at most
    // Guarded by the registry's lock:
    std::vector<base::InotifyEvent> queue_;  // events not yet taken
    bool overflowed_ = false;                // events were lost after queue_
    std::unordered_set<int> wds_;            // the watches this request holds
  };

  WatchRegistry() = default;
  // Stops the reading thread; the instance and every watch end with it. Every subscription
  // must be gone first.
  ~WatchRegistry();
  WatchRegistry(const WatchRegistry&) = delete;
  WatchRegistry& operator=(const WatchRegistry&) = delete;

  // A new subscription that holds at most `queueLimit` events not yet taken. The first one
  // makes the instance and its reading thread; fails ("inotify_init1: too many open files")
  // when the instance cannot be made, and the next request tries again.
  std::expected<std::unique_ptr<Subscription>, base::Error> Subscribe(size_t queueLimit);

 private:
  // The reading thread: hands each event to the subscriptions that watch its folder.
  void readEvents();
  // Hands `e` over. Called with the lock held.
  void dispatch(base::InotifyEvent& e);
  // Drops `s`'s share of `wd`, ending the watch when no one else holds it. Lock held.
  void release(Subscription& s, int wd);

  std::mutex mu_;
  std::optional<base::Inotify> inotify_;  // made by the first Subscribe
  std::optional<base::Wakeup> stop_;      // raised to end the reading thread
  std::thread reader_;
  std::unordered_map<int, std::vector<Subscription*>> watchers_;  // wd → who holds it
  std::unordered_set<Subscription*> subscriptions_;               // every live one
};

}  // namespace server
