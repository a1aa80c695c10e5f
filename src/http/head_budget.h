#pragma once

// The memory that request heads still being read may hold together, so that many clients that
// each send most of a head and stop cannot make the server hold more than this.

#include <atomic>
#include <cstddef>

namespace http {

// The most bytes all unfinished request heads may hold at once.
inline constexpr size_t kHeadBudget = 64 * 1024 * 1024;

class HeadBudget {
 public:
  explicit HeadBudget(size_t limit) : limit_(limit) {}

  // The one budget of the process's connections.
  static HeadBudget& Get() {
    static HeadBudget* budget = new HeadBudget(kHeadBudget);  // never destroyed
    return *budget;
  }

  // Takes `n` bytes; false, taking nothing, when that would pass the limit.
  bool Take(size_t n) {
    size_t now = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - now) return false;
    } while (!used_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
  }
  // Gives back `n` bytes taken before.
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  // The bytes taken now.
  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace http
