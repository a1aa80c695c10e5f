#include "base/etag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support/temp_dir.h"

namespace base {
namespace {

TEST(ETagTest, FormIsQuotedHexOfDeviceInodeSizeAndBothTimes) {
  struct stat st = {};
  st.st_dev = 0x801;
  st.st_ino = 0x1234;
  st.st_size = 10;
  st.st_mtim = {.tv_sec = 1, .tv_nsec = 5};
  st.st_ctim = {.tv_sec = 2, .tv_nsec = 0};
  EXPECT_EQ(ETagOf(st), "\"801-1234-a-3b9aca05-77359400\"");
}

TEST(ETagTest, SameSizeRewriteWithinTheSecondChangesTheTag) {
  test_support::TempDir dir;
  std::string path = dir.Write("f.txt", "aaaa");
  auto before = PathETag(path);
  ASSERT_TRUE(before);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "bbbb", 4, 0), 4);
    // The same whole second as before, as a coarse clock or another program would leave it.
    struct timespec times[2] = {
        st.st_atim, {.tv_sec = st.st_mtim.tv_sec, .tv_nsec = st.st_mtim.tv_nsec == 0 ? 1 : 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, st.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
  ASSERT_TRUE(PathETag(path));
  EXPECT_NE(*PathETag(path), *before);
}

TEST(ETagTest, OnlyRegularFilesOfTrackedFileSystemsHaveOne) {
  test_support::TempDir dir;
  std::string file = dir.Write("f", "x");
  ASSERT_EQ(::symlink("f", (dir.path() + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool has;
  };
  const Case kCases[] = {
      {file, true},
      {dir.path() + "/link", true},  // the link's target
      {dir.path(), false},
      {dir.path() + "/fifo", false},
      {dir.path() + "/missing", false},
      {"/proc/self/status", false},
      {"/dev/null", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(PathETag(c.path).has_value(), c.has) << c.path;
  EXPECT_EQ(PathETag(dir.path() + "/link"), PathETag(file));
}

TEST(ETagTest, Lists) {
  struct Case {
    const char* header;
    const char* tag;
    bool weak;
    bool has;
  };
  const Case kCases[] = {
      {"\"a\"", "\"a\"", false, true},
      {"\"b\", \"a\"", "\"a\"", false, true},
      {"W/\"a\"", "\"a\"", false, false},
      {"W/\"a\"", "\"a\"", true, true},
      {"\"a,b\"", "\"a\"", false, false},
      {"\"b\"", "\"a\"", true, false},
      {"*", "\"a\"", false, false},
      {"a, \"a\"", "\"a\"", false, false},  // malformed: nothing after it is read
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ETagListHas(c.header, c.tag, c.weak), c.has) << c.header << " " << c.tag;
  }
  EXPECT_EQ(ETagList(" \"a\",W/\"b\" , *, c"), (std::vector<std::string>{"\"a\"", "W/\"b\"", "*"}));
  EXPECT_TRUE(ETagListHasStar("\"a\", *"));
  EXPECT_FALSE(ETagListHasStar("\"*\""));
}

}  // namespace
}  // namespace base
