#include "server/watch_registry.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "test_support/temp_dir.h"

namespace server {
namespace {

using test_support::TempDir;
using Wake = base::Cancellation::Wake;
constexpr auto kLimit = std::chrono::seconds(30);

// The names of the created entries in `b`.
std::vector<std::string> created(const WatchRegistry::Batch& b) {
  std::vector<std::string> names;
  for (const base::InotifyEvent& e : b.events) {
    if (e.mask & IN_CREATE) names.push_back(e.name);
  }
  return names;
}

TEST(WatchRegistryTest, RequestsShareAWatchUntilTheLastGivesItUp) {
  TempDir t;
  WatchRegistry registry;
  auto a = registry.Subscribe(16), b = registry.Subscribe(16);
  ASSERT_TRUE(a && b);
  auto wdA = (*a)->Add(t.path(), /*followLinks=*/true);
  auto wdB = (*b)->Add(t.path() + "/", /*followLinks=*/true);
  ASSERT_TRUE(wdA && wdB);
  EXPECT_EQ(*wdA, *wdB);
  t.Write("x", "");
  for (auto* s : {&*a, &*b}) {
    ASSERT_EQ((*s)->Wait(base::Cancellation(), kLimit), Wake::kWoken);
    EXPECT_EQ(created((*s)->Take()), std::vector<std::string>{"x"});
  }
  // One gives it up, the other still hears of changes. What reached the first before it gave
  // up (the rest of x's events may come after its create) is taken first.
  (*a)->Remove(*wdA);
  (void)(*a)->Take();
  t.Write("y", "");
  // The other may first be woken by the rest of x's events.
  std::vector<std::string> createdSince;
  for (auto end = std::chrono::steady_clock::now() + kLimit;
       createdSince.empty() && std::chrono::steady_clock::now() < end;) {
    ASSERT_EQ((*b)->Wait(base::Cancellation(), kLimit), Wake::kWoken);
    createdSince = created((*b)->Take());
  }
  EXPECT_EQ(createdSince, std::vector<std::string>{"y"});
  EXPECT_EQ((*a)->Wait(base::Cancellation(), std::chrono::milliseconds(0)), Wake::kTimedOut);
  EXPECT_TRUE((*a)->Take().events.empty());
}

TEST(WatchRegistryTest, ARequestThatFallsBehindLosesEventsAndIsTold) {
  TempDir t;
  WatchRegistry registry;
  auto s = registry.Subscribe(3);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Add(t.path(), /*followLinks=*/true));
  for (int i = 0; i < 10; ++i) t.Write(std::to_string(i), "");
  // Never more than three events held; past them the request learns that it lost some.
  WatchRegistry::Batch b;
  std::vector<std::string> names;
  for (auto end = std::chrono::steady_clock::now() + kLimit;
       !b.overflowed && std::chrono::steady_clock::now() < end;) {
    (*s)->Wait(base::Cancellation(), std::chrono::milliseconds(100));
    b = (*s)->Take();
    EXPECT_LE(b.events.size(), 3u);
    for (std::string& name : created(b)) names.push_back(std::move(name));
  }
  EXPECT_TRUE(b.overflowed);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "0");
  // Once it has taken what is left of the ten files' changes (which may still be arriving, and
  // overflow the queue again), the request hears of a new change whole.
  bool heard = false;
  for (int i = 0; !heard && i < 20; ++i) {
    const std::string name = "again" + std::to_string(i);
    t.Write(name, "");
    // A name lost to an overflow is never heard of: after a quiet while, the next one is tried.
    while (!heard && (*s)->Wait(base::Cancellation(), std::chrono::seconds(2)) == Wake::kWoken) {
      b = (*s)->Take();
      const std::vector<std::string> made = created(b);
      if (std::find(made.begin(), made.end(), name) != made.end()) {
        heard = !b.overflowed;
        break;
      }
    }
  }
  EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace server
