#include "base/inotify.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <thread>

#include "base/wakeup.h"
#include "test_support/temp_dir.h"

namespace base {
namespace {

using test_support::TempDir;

TEST(InotifyTest, ReportsTheEventsOfAWatchedFolder) {
  TempDir t;
  auto in = Inotify::Create();
  ASSERT_TRUE(in) << in.error().Text();
  auto stop = Wakeup::Create();
  ASSERT_TRUE(stop);
  auto wd = in->AddWatch(t.path(), IN_CREATE | IN_ONLYDIR);
  ASSERT_TRUE(wd) << wd.error().Text();
  // The same folder by another spelling is the same watch.
  EXPECT_EQ(in->AddWatch(t.path() + "/.", IN_CREATE | IN_ONLYDIR), *wd);
  t.Write("a-file-with-a-longer-name", "x");
  auto events = in->Read(*stop);
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].wd, *wd);
  EXPECT_EQ((*events)[0].mask, uint32_t{IN_CREATE});
  EXPECT_EQ((*events)[0].name, "a-file-with-a-longer-name");
}

TEST(InotifyTest, RefusesWhatItCannotWatch) {
  TempDir t;
  auto in = Inotify::Create();
  ASSERT_TRUE(in);
  const std::string file = t.Write("f", "x");
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {file, "watch " + file + ": not a directory"},
      {t / "missing", "watch " + t / "missing" + ": no such file or directory"},
      {std::string("a\0b", 3), std::string("watch a\0b: invalid argument", 27)},
  };
  for (const Case& c : cases) {
    auto wd = in->AddWatch(c.path, IN_CREATE | IN_ONLYDIR);
    ASSERT_FALSE(wd) << c.path;
    EXPECT_EQ(wd.error().Text(), c.text);
  }
}

TEST(InotifyTest, ReadReturnsNothingOnceStopIsRaised) {
  auto in = Inotify::Create();
  ASSERT_TRUE(in);
  auto stop = Wakeup::Create();
  ASSERT_TRUE(stop);
  std::thread raiser([&] { stop->Notify(); });
  auto events = in->Read(*stop);
  raiser.join();
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

}  // namespace
}  // namespace base
