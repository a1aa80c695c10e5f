#include "base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"/a/./b/", "/a/b"},
      {"/a/../..", "/"},
      {"a/../..", ".."},
      {"../a/../b", "../b"},
      {"/x/../y//z/.", "/y/z"},
      {"./", "."},
      {"a/b/../../c", "c"},
      // Paths that are clean already come back as they are.
      {"/a/b.c", "/a/b.c"},
      {"a", "a"},
      {"/..a/b..", "/..a/b.."},
      {".hidden/...", ".hidden/..."},
      {"..", ".."},
      {".", "."},
      {"/..", "/"},
      {"a/.", "a"},
  };
  for (const auto& c : kCases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, JoinDirBase) {
  EXPECT_EQ(JoinPath("app", "js", "utility-*.js"), "app/js/utility-*.js");
  EXPECT_EQ(JoinPath("/a/", "../b"), "/b");
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(DirName("a/b/c"), "a/b");
  EXPECT_EQ(DirName("file"), ".");
  EXPECT_EQ(DirName("/file"), "/");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(AbsPath("/x/./y/..").value_or(""), "/x");
  EXPECT_EQ(AbsPath("rel").value_or("").substr(0, 1), "/");
}

}  // namespace
}  // namespace base
