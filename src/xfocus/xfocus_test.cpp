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
    StopFunc stop = Watch(111111, "title");
    EXPECT_EQ(threadCount(), before);
    stop();
    stop();
    StopFunc copy = stop;
    copy();
  }
  setenv("DISPLAY", ":65533", 1);
  Watch(222222, "")();
  ASSERT_TRUE(err.WaitFor("failed")) << err.Text();
  EXPECT_EQ(err.Text().find("111111"), std::string::npos) << err.Text();
}

TEST(Watch, UnreachableDisplayEndsQuietly) {
  enableDebug();
  CapturedStderr err;
  setenv("DISPLAY", ":65533", 1);
  StopFunc stop = Watch(333333, "a \"b\"\n");
  ASSERT_TRUE(err.WaitFor("xfocus: connecting to display \":65533\" failed: ")) << err.Text();
  stop();
  stop();
  std::string text = err.Text();
  EXPECT_NE(text.find(" xfocus: watch start pid=333333 title=\"a \\\"b\\\"\\n\"\n"),
            std::string::npos)
      << text;
  // Nothing after the failure: no stop line, since the watch had already ended.
  EXPECT_EQ(text.find("stopped early"), std::string::npos) << text;
}

}  // namespace
}  // namespace xfocus
