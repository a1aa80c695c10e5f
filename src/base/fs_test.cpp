#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd.h"
#include "test_support/temp_dir.h"

namespace base {
namespace {

// A tree deeper than a small call stack could follow level by level is still removed whole:
// run on a thread whose stack holds only a few hundred frames of a recursive walk.
TEST(FsTest, RemoveAllOfADeepTreeNeedsLittleStack) {
  char tmpl[] = "/tmp/qv-fs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string top = std::string(tmpl) + "/deep";
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  // Built one level at a time through descriptors: the whole path is far beyond PATH_MAX.
  constexpr int kDepth = 1500;
  UniqueFd dir(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(mkdirat(dir.get(), "level", 0755), 0) << i;
    int file = openat(dir.get(), "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    close(file);
    dir.Reset(openat(dir.get(), "level", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir) << i;
  }
  dir.Reset();

  struct Job {
    std::string path;
    bool ok = false;
    std::string error;
  } job{top};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  auto removed = RemoveAll(j->path);
                  j->ok = removed.has_value();
                  if (!removed) j->error = removed.error().Text();
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);

  EXPECT_TRUE(job.ok) << job.error;
  struct stat st;
  EXPECT_NE(lstat(top.c_str(), &st), 0);
  rmdir(tmpl);
}

// A path of very many elements fails as a whole: nothing is made, and the parents are not
// followed one call level each until the stack runs out.
TEST(FsTest, MkdirAllOfAnOverlongPathMakesNothing) {
  char tmpl[] = "/tmp/qv-fs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = tmpl;
  for (int i = 0; i < 100000; ++i) path += "/a";
  auto made = MkdirAll(path, 0755);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().errnum, ENAMETOOLONG);
  EXPECT_EQ(made.error().op, "mkdir");
  struct stat st;
  EXPECT_NE(lstat((std::string(tmpl) + "/a").c_str(), &st), 0);
  rmdir(tmpl);
}

// Every entry but "." and "..", with the type the directory gives (a link is not followed),
// also when another reader of the same descriptor has moved its offset.
TEST(FsTest, ReadDirListsEntriesWithTheirTypes) {
  test_support::TempDir t;
  t.Write("file", "x");
  ASSERT_EQ(mkdir((t / "sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", (t / "link").c_str()), 0);
  auto entries = ReadDir(t.path());
  ASSERT_TRUE(entries) << entries.error().Text();
  std::vector<std::pair<std::string, int>> got;
  for (const DirEntry& e : *entries) got.emplace_back(e.name, e.type);
  std::sort(got.begin(), got.end());
  const std::vector<std::pair<std::string, int>> want = {
      {"file", DT_REG}, {"link", DT_LNK}, {"sub", DT_DIR}};
  EXPECT_EQ(got, want);

  UniqueFd dir(open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(ReadDirAt(dir.get()));
  auto again = ReadDirAt(dir.get());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->size(), 3u);
}

TEST(FsTest, ReadDirErrorsNameTheCallAndPath) {
  test_support::TempDir t;
  t.Write("file", "x");
  struct Case {
    std::string path;
    std::string text;
  };
  const Case kCases[] = {
      {t / "missing", "open " + (t / "missing") + ": no such file or directory"},
      {t / "file", "open " + (t / "file") + ": not a directory"},
  };
  for (const Case& c : kCases) {
    auto entries = ReadDir(c.path);
    ASSERT_FALSE(entries) << c.path;
    EXPECT_EQ(entries.error().Text(), c.text);
  }
}

// A file longer than one read comes whole up to its limit, and a byte over fails without a
// partial result.
TEST(FsTest, ReadSmallFileReadsUpToItsLimit) {
  test_support::TempDir t;
  std::string content;
  for (int i = 0; content.size() < 40000; ++i) content += std::to_string(i) + "\n";
  const std::string path = t.Write("table", content);

  auto whole = ReadSmallFile(path, content.size());
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(*whole, content);

  auto over = ReadSmallFile(path, content.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "read " + path + ": file too large");

  auto missing = ReadSmallFile(t / "missing", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (t / "missing") + ": no such file or directory");
}

// A named pipe with no writer opens at once, and what is opened blocks again afterwards while
// the status flags the caller asked for stay.
TEST(FsTest, OpenWithoutBlockingReturnsABlockingDescriptor) {
  test_support::TempDir t;
  ASSERT_EQ(mkfifo((t / "pipe").c_str(), 0600), 0);
  auto pipe = OpenWithoutBlocking(t / "pipe", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(pipe) << pipe.error().Text();
  EXPECT_EQ(fcntl(pipe->get(), F_GETFL) & O_NONBLOCK, 0);

  auto file = OpenWithoutBlocking(t / "file", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(fcntl(file->get(), F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);

  auto missing = OpenWithoutBlocking(t / "missing", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (t / "missing") + ": no such file or directory");
}

}  // namespace
}  // namespace base
