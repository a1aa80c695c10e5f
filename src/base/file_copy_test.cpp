#include "base/file_copy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/fd.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(FileCopyTest, TreeCopyGivenUpLeavesNothing) {
  test_support::TempDir d;
  test_support::WriteFile(d.path() + "/tree/sub/f", "x");
  // A client that has gone: the peer of the socket is closed.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd mine(pair[0]);
  ::close(pair[1]);
  Cancellation gone = Cancellation::FromSocket(mine.get());
  ASSERT_TRUE(gone.Cancelled());
  auto copied = CopyTree(d.path() + "/tree", d.path() + "/copy", gone);
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().Text().find("operation canceled"), std::string::npos)
      << copied.error().Text();
  EXPECT_EQ(test_support::NamesIn(d.path()), std::set<std::string>{"tree"});
}

TEST(FileCopyTest, RenameNoReplace) {
  struct Case {
    const char* label;
    bool targetExists;
    bool fromIsDir;
    int err;  // 0 for success
  };
  const Case kCases[] = {
      {"file to a free name", false, false, 0},
      {"folder to a free name", false, true, 0},
      {"file onto a file", true, false, EEXIST},
      {"folder onto a file", true, true, EEXIST},
  };
  for (const Case& c : kCases) {
    test_support::TempDir d;
    std::string from = d.path() + "/from", to = d.path() + "/to";
    if (c.fromIsDir) {
      fs::create_directory(from);
    } else {
      test_support::WriteFile(from, "new");
    }
    if (c.targetExists) test_support::WriteFile(to, "old");
    int rc = RenameNoReplace(from, to);
    EXPECT_EQ(rc == 0 ? 0 : errno, c.err) << c.label;
    EXPECT_EQ(fs::exists(from), c.err != 0) << c.label;
    if (c.targetExists) {
      EXPECT_EQ(test_support::ReadFile(to), c.err != 0 ? "old" : "new") << c.label;
    }
  }
}

}  // namespace
}  // namespace base
