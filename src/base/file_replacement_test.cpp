#include "base/file_replacement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/etag.h"
#include "test_support/files.h"
#include "test_support/in_child.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_for.h"

namespace base {
namespace {

using test_support::NamesIn;
using test_support::ReadFile;
using test_support::WriteFile;

// A test folder reachable by the unprivileged user some cases switch to.
struct TempDir : test_support::TempDir {
  TempDir() { chmod(path().c_str(), 0755); }
};

struct stat statOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

std::string outcome(const std::expected<void, Error>& r) { return r ? "ok" : r.error().Text(); }

TEST(FileReplacementTest, ReplacesThroughARenameKeepingModeAndOwner) {
  TempDir t;
  const std::string file = t / "settings.json";
  WriteFile(file, "old");
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  }
  // After the owner: changing it clears the set-user-id bit.
  ASSERT_EQ(chmod(file.c_str(), 04750), 0);
  const ino_t before = statOf(file).st_ino;

  EXPECT_EQ(outcome(ReplaceFile(file, "new content")), "ok");
  EXPECT_EQ(ReadFile(file), "new content");
  struct stat st = statOf(file);
  EXPECT_NE(st.st_ino, before) << "not renamed into place";
  EXPECT_EQ(st.st_mode & 07777, 04750u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(NamesIn(t.path()), std::set<std::string>{"settings.json"});
}

TEST(FileReplacementTest, NewFileGetsTheCreationModeLessTheMask) {
  TempDir t;
  mode_t old = umask(027);
  auto made = ReplaceFile(t / "new.txt", "x", {.createMode = 0644});
  umask(old);
  EXPECT_EQ(outcome(made), "ok");
  EXPECT_EQ(statOf(t / "new.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(t / "new.txt"), "x");
}

// The full disk: writes fail past a file-size limit as they would on a full file system.
TEST(FileReplacementTest, FailedWriteKeepsTheOldContentAndLeavesNothingBehind) {
  TempDir t;
  const std::string file = t / "kept.txt";
  WriteFile(file, "old content");
  std::string got = test_support::InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{.rlim_cur = 1000, .rlim_max = 1000};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string big(5000, 'z');
    return outcome(ReplaceFile(file, big)) + "|" + outcome(ReplaceFile(t / "fresh.txt", big));
  });
  EXPECT_EQ(got,
            "write " + file + ": file too large|write " + t / "fresh.txt" + ": file too large");
  EXPECT_EQ(ReadFile(file), "old content");
  EXPECT_EQ(NamesIn(t.path()), std::set<std::string>{"kept.txt"});
}

TEST(FileReplacementTest, WrittenInPieces) {
  TempDir t;
  const std::string file = t / "f";
  WriteFile(file, "old");
  {
    auto out = FileReplacement::Open(file);
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_TRUE(out->Write("piece one, "));
    ASSERT_TRUE(out->Write("piece two"));
    // Nothing shows before the commit.
    EXPECT_EQ(ReadFile(file), "old");
    ASSERT_TRUE(out->Commit());
    EXPECT_EQ(out->written(), 20u);
  }
  EXPECT_EQ(ReadFile(file), "piece one, piece two");
  // Given up, explicitly or by the destructor: the old content stays and nothing is left.
  {
    auto out = FileReplacement::Open(file);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->Write("lost"));
    out->Abort();
    EXPECT_FALSE(out->Commit());
    auto dropped = FileReplacement::Open(file);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->Write("lost too"));
  }
  EXPECT_EQ(ReadFile(file), "piece one, piece two");
  EXPECT_EQ(NamesIn(t.path()), std::set<std::string>{"f"});
}

TEST(FileReplacementTest, HardLinkedFileIsWrittenInPlace) {
  TempDir t;
  WriteFile(t / "a", "old old old");
  ASSERT_EQ(link((t / "a").c_str(), (t / "b").c_str()), 0);
  const ino_t before = statOf(t / "a").st_ino;
  auto out = FileReplacement::Open(t / "a");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->inPlace());
  ASSERT_TRUE(out->Write("new"));
  ASSERT_TRUE(out->Commit());
  EXPECT_EQ(statOf(t / "a").st_ino, before);
  EXPECT_EQ(ReadFile(t / "a"), "new");
  EXPECT_EQ(ReadFile(t / "b"), "new");
}

// Staged, a target written in place gets nothing until Commit: given up before, every link
// keeps the old content; committed, it gets the bytes in place (same file, both links). No
// file is left in the folder either way, and a device takes its bytes the same way.
TEST(FileReplacementTest, StagedInPlaceWriteReachesTheTargetOnlyAtCommit) {
  TempDir t;
  WriteFile(t / "a", "old old old");
  ASSERT_EQ(link((t / "a").c_str(), (t / "b").c_str()), 0);
  const ino_t before = statOf(t / "a").st_ino;
  {
    auto out = FileReplacement::Open(t / "a", {.stageInPlace = true});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->inPlace());
    EXPECT_TRUE(out->staged());
    ASSERT_TRUE(out->Write("lost"));
    EXPECT_EQ(ReadFile(t / "a"), "old old old");
  }  // given up by the destructor
  EXPECT_EQ(ReadFile(t / "a"), "old old old");
  EXPECT_EQ(ReadFile(t / "b"), "old old old");

  auto out = FileReplacement::Open(t / "b", {.stageInPlace = true});
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Write("new, "));
  ASSERT_TRUE(out->Write(std::string(300 * 1024, 'x')));  // more than one copied piece
  EXPECT_EQ(ReadFile(t / "a"), "old old old");
  ASSERT_TRUE(out->Commit());
  const std::string want = "new, " + std::string(300 * 1024, 'x');
  EXPECT_EQ(ReadFile(t / "a"), want);
  EXPECT_EQ(ReadFile(t / "b"), want);
  EXPECT_EQ(statOf(t / "a").st_ino, before);
  EXPECT_EQ(NamesIn(t.path()), (std::set<std::string>{"a", "b"}));

  auto device = FileReplacement::Open("/dev/null", {.stageInPlace = true});
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->staged());
  EXPECT_TRUE(device->Write("gone"));
  EXPECT_TRUE(device->Commit());
  EXPECT_TRUE(S_ISCHR(statOf("/dev/null").st_mode));
}

TEST(FileReplacementTest, SymbolicLinkStaysALink) {
  TempDir t;
  ASSERT_EQ(mkdir((t / "sub").c_str(), 0755), 0);
  WriteFile(t / "sub/real", "old", 0600);
  // A chain: a relative link to a link to the file.
  ASSERT_EQ(symlink("sub/middle", (t / "link").c_str()), 0);
  ASSERT_EQ(symlink("real", (t / "sub/middle").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (t / "dangling").c_str()), 0);

  EXPECT_EQ(outcome(ReplaceFile(t / "link", "new")), "ok");
  EXPECT_TRUE(S_ISLNK(statOf(t / "link").st_mode));
  EXPECT_TRUE(S_ISLNK(statOf(t / "sub/middle").st_mode));
  EXPECT_EQ(ReadFile(t / "sub/real"), "new");
  EXPECT_EQ(statOf(t / "sub/real").st_mode & 07777, 0600u);
  // A link to nothing yet: the file it names is made.
  EXPECT_EQ(outcome(ReplaceFile(t / "dangling", "made")), "ok");
  EXPECT_TRUE(S_ISLNK(statOf(t / "dangling").st_mode));
  EXPECT_EQ(ReadFile(t / "nowhere"), "made");
  EXPECT_EQ(NamesIn(t.path()), (std::set<std::string>{"dangling", "link", "nowhere", "sub"}));
  EXPECT_EQ(NamesIn(t / "sub"), (std::set<std::string>{"middle", "real"}));
}

// In a sticky folder everyone may write to, a link is followed only when the folder's owner or
// this process's user owns it, as the system's own protection of such folders has it.
TEST(FileReplacementTest, LinkPlantedInASharedStickyFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "making a link of another user needs root";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    mode_t folderMode;
    uid_t folderOwner;
    uid_t linkOwner;
    bool followed;
  };
  const Case kCases[] = {
      {"someone else's link in a shared sticky folder", 01777, 0, kOther, false},
      {"own link there", 01777, 0, 0, true},
      {"the folder owner's link", 01777, kOther, kOther, true},
      {"not sticky", 0777, 0, kOther, true},
      {"sticky, not writable by all", 01755, 0, kOther, true},
  };
  for (const Case& c : kCases) {
    TempDir t;
    WriteFile(t / "victim", "old");
    ASSERT_EQ(mkdir((t / "shared").c_str(), 0700), 0);
    ASSERT_EQ(chmod((t / "shared").c_str(), c.folderMode), 0);
    ASSERT_EQ(chown((t / "shared").c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(symlink((t / "victim").c_str(), (t / "shared/link").c_str()), 0);
    ASSERT_EQ(lchown((t / "shared/link").c_str(), c.linkOwner, c.linkOwner), 0);
    const std::string want =
        c.followed ? "ok" : "open " + (t / "shared/link") + ": permission denied";
    EXPECT_EQ(outcome(ReplaceFile(t / "shared/link", "new")), want) << c.name;
    EXPECT_EQ(ReadFile(t / "victim"), c.followed ? "new" : "old") << c.name;
    EXPECT_TRUE(S_ISLNK(statOf(t / "shared/link").st_mode)) << c.name;
  }
}

TEST(FileReplacementTest, WhatCannotBeWrittenIsRefusedAsAPlainWriteWouldBe) {
  TempDir t;
  ASSERT_EQ(mkdir((t / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("loop", (t / "loop").c_str()), 0);
  struct Case {
    std::string path;
    std::string want;
  };
  const Case kCases[] = {
      {t / "dir", "open " + t / "dir" + ": is a directory"},
      {t / "missing/f", "open " + t / "missing/f" + ": no such file or directory"},
      {t / "fifo", "open " + t / "fifo" + ": no such device or address"},  // nobody reads it
      {t / "loop", "open " + t / "loop" + ": too many levels of symbolic links"},
      {std::string("nul\0name", 8), "open " + std::string("nul\0name", 8) + ": invalid argument"},
  };
  for (const Case& c : kCases) {
    auto out = FileReplacement::Open(c.path);
    EXPECT_EQ(out ? "ok" : out.error().Text(), c.want);
  }
  // A device is written in place and stays what it is.
  auto out = FileReplacement::Open("/dev/null");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->inPlace());
  EXPECT_TRUE(out->Write("gone"));
  EXPECT_TRUE(out->Commit());
  EXPECT_TRUE(S_ISCHR(statOf("/dev/null").st_mode));
  EXPECT_EQ(NamesIn(t.path()), (std::set<std::string>{"dir", "fifo", "loop"}));
}

// A file that may be written in a folder that takes no new file: in place, as before. A
// read-only file stays refused. Run as an unprivileged user, for whom permissions count.
TEST(FileReplacementTest, FolderThatRefusesNewFilesGetsTheWriteInPlace) {
  TempDir t;
  ASSERT_EQ(mkdir((t / "closed").c_str(), 0755), 0);
  WriteFile(t / "closed/open.txt", "old", 0666);
  WriteFile(t / "closed/readonly.txt", "old", 0444);
  ASSERT_EQ(chmod((t / "closed").c_str(), 0555), 0);
  std::string got = test_support::InChild([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return std::string("setuid");
    auto out = FileReplacement::Open(t / "closed/open.txt");
    std::string text = out ? (out->inPlace() ? "in place" : "renamed") : out.error().Text();
    if (out && (!out->Write("new") || !out->Commit())) text += " failed";
    auto refused = FileReplacement::Open(t / "closed/readonly.txt");
    return text + "|" + (refused ? "ok" : refused.error().Text());
  });
  EXPECT_EQ(got, "in place|open " + t / "closed/readonly.txt" + ": permission denied");
  EXPECT_EQ(ReadFile(t / "closed/open.txt"), "new");
  EXPECT_EQ(ReadFile(t / "closed/readonly.txt"), "old");
  chmod((t / "closed").c_str(), 0755);
}

TEST(FileReplacementTest, ConditionsAreCheckedAgainJustBeforeTheContentIsPutInPlace) {
  // What another program does between Open and Commit, and what Commit then says.
  struct Case {
    const char* label;
    bool hardLinked;  // the target is written in place (staged)
    bool noReplace;
    std::function<void(const std::string&)> meanwhile;
    const char* outcome;  // after "precondition failed: <path> "; "" for success
    const char* content;  // the target's content afterwards
  };
  // Repeated until the tag shows it: two writes within one tick of the file system's clock
  // leave the same times.
  auto rewrite = [](const std::string& p) {
    auto before = PathETag(p);
    ASSERT_TRUE(test_support::WaitFor([&] {
      WriteFile(p, "OLD");
      return PathETag(p) != before;
    }));
  };
  auto remove = [](const std::string& p) { unlink(p.c_str()); };
  auto create = [](const std::string& p) { WriteFile(p, "theirs"); };
  const Case kCases[] = {
      {"untouched", false, false, [](const std::string&) {}, "", "new"},
      {"rewritten", false, false, rewrite, "changed", "OLD"},
      {"removed", false, false, remove, "not found", nullptr},
      {"in place, rewritten", true, false, rewrite, "changed", "OLD"},
      {"made meanwhile", false, true, create, "exists", "theirs"},
  };
  for (const Case& c : kCases) {
    TempDir d;
    std::string path = d.path() + "/f";
    ReplaceOptions options{.stageInPlace = true, .noReplace = c.noReplace};
    if (!c.noReplace) {
      WriteFile(path, "old");
      if (c.hardLinked) {
        ASSERT_EQ(link(path.c_str(), (d.path() + "/other").c_str()), 0);
      }
      options.ifMatch = {*PathETag(path)};
    }
    auto out = FileReplacement::Open(path, options);
    ASSERT_TRUE(out) << c.label << ": " << out.error().Text();
    ASSERT_TRUE(out->Write("new"));
    c.meanwhile(path);
    auto done = out->Commit();
    std::string want = *c.outcome ? "precondition failed: " + path + " " + c.outcome : "ok";
    EXPECT_EQ(outcome(done), want) << c.label;
    EXPECT_EQ(ReadFile(path), c.content ? std::optional<std::string>(c.content) : std::nullopt)
        << c.label;
    std::set<std::string> left = NamesIn(d.path());
    left.erase("f");
    left.erase("other");
    EXPECT_TRUE(left.empty()) << c.label;
    if (!done) {
      EXPECT_TRUE(PreconditionFailed(done.error())) << c.label;
    }
  }
}

}  // namespace
}  // namespace base
