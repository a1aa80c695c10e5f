#include "xfocus/xfocus.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace xfocus {
namespace {

constexpr auto kLineLimit = std::chrono::seconds(10);  // generous wait for a watch's line

// Sends standard error into a memory file for its lifetime.
class CapturedStderr {
 public:
  CapturedStderr() : file_(memfd_create("stderr", MFD_CLOEXEC)), saved_(dup(STDERR_FILENO)) {
    dup2(file_, STDERR_FILENO);
  }
  ~CapturedStderr() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(file_);
  }
  std::string Text() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    for (off_t off = 0; (n = pread(file_, buf, sizeof buf, off)) > 0; off += n) text.append(buf, n);
    return text;
  }
  // Polls until the captured text holds `needle`.
  bool WaitFor(const std::string& needle) const {
    auto limit = std::chrono::steady_clock::now() + kLineLimit;
    while (std::chrono::steady_clock::now() < limit) {
      if (Text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  int file_;
  int saved_;
};

int threadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

void enableDebug() {
  setenv("XFOCUS_DEBUG", "1", 1);
  InitDebug();
}

// A handle stops its watch once, whether stopped, replaced or gone away, and a handle moved
// from stops nothing.
TEST(WatchHandle, StopsOnceWhenStoppedOrGone) {
  struct Case {
    const char* name;
    void (*use)(WatchHandle&);
  };
  const Case kCases[] = {
      {"goes away", [](WatchHandle&) {}},
      {"stopped twice", [](WatchHandle& h) { h.Stop(), h.Stop(); }},
      {"moved on", [](WatchHandle& h) { WatchHandle other = std::move(h); }},
      {"moved from, then stopped",
       [](WatchHandle& h) {
         WatchHandle other = std::move(h);
         h.Stop();
       }},
      {"replaced", [](WatchHandle& h) { h = WatchHandle(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int stops = 0;
    {
      WatchHandle handle([&stops] { ++stops; });
      c.use(handle);
    }
    EXPECT_EQ(stops, 1);
  }
}

// No display: no thread, no connection, no line; a watch for another pid on an unreachable
// display afterwards shows that lines would have been captured.
TEST(Watch, WithoutDisplayDoesNothing) {
  enableDebug();
  CapturedStderr err;
  for (bool empty : {false, true}) {
    if (empty) {
      setenv("DISPLAY", "", 1);
    } else {
      unsetenv("DISPLAY");
    }
    int before = threadCount();
    WatchHandle watch = Watch(111111, "title");
    EXPECT_EQ(threadCount(), before);
    watch.Stop();
    watch.Stop();
    WatchHandle moved = std::move(watch);
    moved.Stop();
  }
  setenv("DISPLAY", ":65533", 1);
  Watch(222222, "").Stop();
  ASSERT_TRUE(err.WaitFor("failed")) << err.Text();
  EXPECT_EQ(err.Text().find("111111"), std::string::npos) << err.Text();
}

TEST(Watch, UnreachableDisplayEndsQuietly) {
  enableDebug();
  CapturedStderr err;
  setenv("DISPLAY", ":65533", 1);
  WatchHandle watch = Watch(333333, "a \"b\"\n");
  ASSERT_TRUE(err.WaitFor("xfocus: connecting to display \":65533\" failed: ")) << err.Text();
  watch.Stop();
  watch.Stop();
  std::string text = err.Text();
  EXPECT_NE(text.find(" xfocus: watch start pid=333333 title=\"a \\\"b\\\"\\n\"\n"),
            std::string::npos)
      << text;
  // Nothing after the failure: no stop line, since the watch had already ended.
  EXPECT_EQ(text.find("stopped early"), std::string::npos) << text;
}

}  // namespace
}  // namespace xfocus
