#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include "test_support/files.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace config {
namespace {

namespace fs = std::filesystem;

using test_support::ModeOf;
using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

// Sets the process's file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Dir, FollowsConfigHomeRules) {
  TempDir t;
  const std::string xdg = t.path() + "/xdg";
  const std::string home = t.path() + "/home";
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string want;  // the folder, or the error text prefixed with "error: "
  };
  const Case kCases[] = {
      {xdg, home, xdg + "/quovenkHost"},
      {xdg + "/", std::nullopt, xdg + "/quovenkHost"},
      {"", home, home + "/.config/quovenkHost"},
      {std::nullopt, home, home + "/.config/quovenkHost"},
      {"relative/dir", home, "error: path in $XDG_CONFIG_HOME is relative"},
      {std::nullopt, "", "error: neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"", std::nullopt, "error: neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  ScopedUmask mask(0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    auto dir = Dir();
    EXPECT_EQ(dir ? *dir : "error: " + dir.error().Text(), c.want);
    if (dir) {
      EXPECT_EQ(ModeOf(*dir), 0755u);
      EXPECT_EQ(ModeOf(fs::path(*dir).parent_path()), 0755u);
    }
  }
  EXPECT_FALSE(fs::exists("relative"));
}

TEST(Dir, ReportsFolderThatCannotBeCreated) {
  TempDir t;
  WriteFile(t.path() + "/file", "");
  ScopedEnv x("XDG_CONFIG_HOME", t.path() + "/file");
  auto dir = Dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "mkdir " + t.path() + "/file: not a directory");
}

TEST(SaveLoad, WritesExactBytesAndReadsThemBack) {
  struct Case {
    std::string folder;
    std::string stored;  // the JSON string as written
  };
  const Case kCases[] = {
      {"/home/me/app", "\"/home/me/app\""},
      {"app", "\"app\""},
      {"/a&b<c>d", "\"/a\\u0026b\\u003cc\\u003ed\""},
      {"/q\"uote\\back", "\"/q\\\"uote\\\\back\""},
      {"/tab\there\n", "\"/tab\\there\\n\""},
      {"/caf\u00e9 \u2028", "\"/caf\u00e9 \\u2028\""},
      {"", "\"\""},
  };
  TempDir t;
  ScopedEnv x("XDG_CONFIG_HOME", t.path());
  const std::string file = t.path() + "/quovenkHost/config.json";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.folder);
    ASSERT_TRUE(Save(c.folder));
    EXPECT_EQ(ReadFile(file), "{\n  \"quovenkDir\": " + c.stored + "\n}");
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(*loaded, c.folder);
  }
}

TEST(SaveLoad, InvalidUtf8IsReplaced) {
  TempDir t;
  ScopedEnv x("XDG_CONFIG_HOME", t.path());
  ASSERT_TRUE(Save("/a\xff"));
  EXPECT_EQ(Load().value_or("?"), "/a\uFFFD");
}

TEST(Save, CreatesFile0644AndKeepsModeOfExistingFile) {
  TempDir t;
  ScopedEnv x("XDG_CONFIG_HOME", t.path());
  ScopedUmask mask(0);
  const std::string file = t.path() + "/quovenkHost/config.json";
  ASSERT_TRUE(Save("/first/long/path"));
  EXPECT_EQ(ModeOf(file), 0644u);
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(Save("/x"));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ReadFile(file), "{\n  \"quovenkDir\": \"/x\"\n}");
}

TEST(Save, ReportsUnwritableFile) {
  TempDir t;
  ScopedEnv x("XDG_CONFIG_HOME", t.path());
  fs::create_directories(t.path() + "/quovenkHost/config.json");
  auto saved = Save("/x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "open " + t.path() + "/quovenkHost/config.json: is a directory");
}

// A save that cannot be completed (here: past a file-size limit, as on a full disk) leaves the
// saved folder as it was.
TEST(Save, FailedSaveKeepsTheSavedFolder) {
  TempDir t;
  ScopedEnv x("XDG_CONFIG_HOME", t.path());
  ASSERT_TRUE(Save("/kept"));
  const std::string file = t.path() + "/quovenkHost/config.json";
  const std::string before = ReadFile(file).value_or("");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{.rlim_cur = 40, .rlim_max = 40};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto saved = Save("/a/much/longer/folder/that/does/not/fit");
    ::_exit(!saved && saved.error().Text() == "write " + file + ": file too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_EQ(Load().value_or("?"), "/kept");
  EXPECT_EQ(
      std::distance(fs::directory_iterator(t.path() + "/quovenkHost"), fs::directory_iterator()),
      1);
}

TEST(Load, ReadsContentRules) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::string want;                    // the folder, or "error" for any failure
  };
  const Case kCases[] = {
      {std::nullopt, ""},
      {"{\"quovenkDir\":\"/a\"}", "/a"},
      {"{\"QUOVENKDIR\": \"/b\"}", "/b"},
      {"{\"quovenkdir\": \"/c\", \"other\": [1, {}]}", "/c"},
      {" \n{\"quovenkDir\": \"/d\"}\n\t ", "/d"},
      {"{\"quovenkDir\": \"/e\", \"quovenkDir\": \"/f\"}", "/f"},
      {"{\"quovenkDir\": null}", ""},
      {"{}", ""},
      {"null", ""},
      {"", "error"},
      {"   ", "error"},
      {"{", "error"},
      {"not json", "error"},
      {"{\"quovenkDir\": 5}", "error"},
      {"[\"/a\"]", "error"},
      {"{\"quovenkDir\": \"/a\"} x", "error"},
      {"{\"quovenkDir\": \"/a\"}{}", "error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.content.value_or("(none)"));
    TempDir t;
    ScopedEnv x("XDG_CONFIG_HOME", t.path());
    fs::create_directories(t.path() + "/quovenkHost");
    if (c.content) WriteFile(t.path() + "/quovenkHost/config.json", *c.content);
    auto loaded = Load();
    EXPECT_EQ(loaded ? *loaded : "error", c.want) << (loaded ? "" : loaded.error().Text());
  }
}

TEST(Load, ReportsMissingConfigDirectory) {
  ScopedEnv x("XDG_CONFIG_HOME", "rel");
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "path in $XDG_CONFIG_HOME is relative");
}

// A token maker that counts its calls and hands out `token`.
struct CountingMaker {
  std::string token;
  int calls = 0;
  TokenMaker Maker() {
    return [this]() -> std::expected<std::string, base::Error> {
      ++calls;
      return token;
    };
  }
};

constexpr std::string_view kTokenA = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kTokenB = "fedcba9876543210fedcba9876543210";

TEST(KeptToken, CreatesFile0600ThenReusesItUntilDeleted) {
  TempDir t;
  ScopedEnv x("XDG_CONFIG_HOME", t.path());
  ::umask(0);  // the file's mode must not depend on the umask
  CountingMaker first{std::string(kTokenA)};
  auto made = KeptToken(first.Maker());
  ::umask(022);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(*made, kTokenA);
  EXPECT_EQ(first.calls, 1);
  const std::string path = t / "quovenkHost/token";
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Nothing but the token file is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "quovenkHost"), fs::directory_iterator{}), 1);

  CountingMaker second{std::string(kTokenB)};
  auto reused = KeptToken(second.Maker());
  ASSERT_TRUE(reused) << reused.error().Text();
  EXPECT_EQ(*reused, kTokenA);
  EXPECT_EQ(second.calls, 0);

  fs::remove(path);
  auto renewed = KeptToken(second.Maker());
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_EQ(*renewed, kTokenB);
}

TEST(KeptToken, RefusesFilesThatAreNotTheUsersOwnSecret) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& dir)> prepare;
    std::string wantInError;
    bool rootOnly = false;
  };
  auto writeToken = [](const std::string& path, std::string_view content, mode_t mode) {
    WriteFile(path, std::string(content));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const Case kCases[] = {
      {"mode 0644", [&](auto& p, auto&) { writeToken(p, kTokenA, 0644); },
       "has mode 0644: group or others may know the token"},
      {"mode 0620", [&](auto& p, auto&) { writeToken(p, kTokenA, 0620); }, "has mode 0620"},
      {"link to a 0600 file",
       [&](auto& p, auto& d) {
         writeToken(d + "/elsewhere", kTokenA, 0600);
         fs::create_symlink(d + "/elsewhere", p);
       },
       "is a symbolic link"},
      {"dangling link", [&](auto& p, auto& d) { fs::create_symlink(d + "/nothing", p); },
       "is a symbolic link"},
      {"directory", [&](auto& p, auto&) { fs::create_directory(p); }, "is not a regular file"},
      {"named pipe", [&](auto& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"another owner",
       [&](auto& p, auto&) {
         writeToken(p, kTokenA, 0600);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "belongs to user 65534", true},
      {"empty", [&](auto& p, auto&) { writeToken(p, "", 0600); }, "does not hold an access token"},
      {"upper-case token",
       [&](auto& p, auto&) { writeToken(p, "0123456789ABCDEF0123456789ABCDEF", 0600); },
       "does not hold an access token"},
      {"33 characters", [&](auto& p, auto&) { writeToken(p, std::string(kTokenA) + "0", 0600); },
       "does not hold an access token"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && ::geteuid() != 0) continue;  // only root can give a file away
    TempDir t;
    const std::string path = t / "token";
    c.prepare(path, t.path());
    CountingMaker maker{std::string(kTokenB)};
    auto kept = KeptTokenAt(path, maker.Maker());
    ASSERT_FALSE(kept) << *kept;
    const std::string text = kept.error().Text();
    EXPECT_TRUE(text.starts_with(path + " ")) << text;
    EXPECT_NE(text.find(c.wantInError), std::string::npos) << text;
    EXPECT_NE(text.find("delete"), std::string::npos) << text;
    EXPECT_EQ(maker.calls, 0);
  }
}

TEST(KeptToken, AcceptsTheTokenWithAFinalNewline) {
  TempDir t;
  const std::string path = t / "token";
  WriteFile(path, std::string(kTokenA) + "\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  CountingMaker maker{std::string(kTokenB)};
  auto kept = KeptTokenAt(path, maker.Maker());
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(*kept, kTokenA);
}

TEST(KeptToken, ReportsAFolderWhereNoFileCanBeMade) {
  TempDir t;
  CountingMaker maker{std::string(kTokenB)};
  auto kept = KeptTokenAt(t / "missing/token", maker.Maker());
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().Text().find("no such file or directory"), std::string::npos)
      << kept.error().Text();
}

}  // namespace
}  // namespace config
