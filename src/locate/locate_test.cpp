#include "locate/locate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace locate {
namespace {

namespace fs = std::filesystem;

using test_support::ModeOf;
using test_support::TempDir;
using test_support::WriteFile;

TEST(Valid, NeedsIndexFileAndJsDirectoryFollowingLinks) {
  enum Layout { kNothing, kIndexOnly, kIndexDir, kJsFile, kBoth, kLinks, kBrokenLink };
  struct Case {
    Layout layout;
    bool valid;
  };
  constexpr Case kCases[] = {
      {kNothing, false}, {kIndexOnly, false}, {kIndexDir, false},   {kJsFile, false},
      {kBoth, true},     {kLinks, true},      {kBrokenLink, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    TempDir t;
    std::string app = t / "app";
    fs::create_directory(app);
    switch (c.layout) {
      case kNothing:
        break;
      case kIndexOnly:
        WriteFile(app + "/index.html", "");
        break;
      case kIndexDir:
        fs::create_directory(app + "/index.html");
        fs::create_directory(app + "/js");
        break;
      case kJsFile:
        WriteFile(app + "/index.html", "");
        WriteFile(app + "/js", "");
        break;
      case kBoth:
        WriteFile(app + "/index.html", "");
        fs::create_directory(app + "/js");
        break;
      case kLinks:
        WriteFile(t / "page.html", "");
        fs::create_directory(t / "scripts");
        fs::create_symlink("../page.html", app + "/index.html");
        fs::create_symlink("../scripts", app + "/js");
        break;
      case kBrokenLink:
        fs::create_symlink("../missing.html", app + "/index.html");
        fs::create_directory(app + "/js");
        break;
    }
    EXPECT_EQ(Valid(app), c.valid);
  }
  EXPECT_FALSE(Valid(""));
}

TEST(MakeCGIExecutable, AddsExecuteBitsToScriptsOnly) {
  struct Case {
    const char* name;
    mode_t before;
    mode_t after;
  };
  constexpr Case kFiles[] = {
      {"run.PY", 0644, 0755},    {"x.sh", 0600, 0711},       {"t.Pl", 0640, 0751},
      {"notes.txt", 0644, 0644}, {"noext", 0600, 0600},      {"a.py.txt", 0600, 0600},
      {"s.sh", 04700, 04711},    {"already.py", 0755, 0755},
  };
  TempDir t;
  std::string cgi = t / "cgi-bin";
  fs::create_directory(cgi);
  for (const Case& c : kFiles) WriteFile(cgi + "/" + c.name, "", c.before);
  fs::create_directory(cgi + "/lib.py");
  ::chmod((cgi + "/lib.py").c_str(), 0700);
  WriteFile(t / "target.pl", "", 0640);
  fs::create_symlink("../target.pl", cgi + "/tool.pl");
  fs::create_symlink("../missing.sh", cgi + "/dangling.sh");

  MakeCGIExecutable(t.path());

  for (const Case& c : kFiles) EXPECT_EQ(ModeOf(cgi + "/" + c.name), c.after) << c.name;
  EXPECT_EQ(ModeOf(cgi + "/lib.py"), 0700u);
  EXPECT_EQ(ModeOf(t / "target.pl"), 0751u);
  EXPECT_TRUE(fs::is_symlink(cgi + "/dangling.sh"));
}

TEST(MakeCGIExecutable, MissingOrPlainCgiBinIsIgnored) {
  TempDir t;
  MakeCGIExecutable(t.path());
  WriteFile(t / "cgi-bin", "", 0644);
  MakeCGIExecutable(t.path());
  EXPECT_EQ(ModeOf(t / "cgi-bin"), 0644u);
}

TEST(MakeScriptExecutable, FollowsTheStartRuleButNeverALink) {
  struct Case {
    std::string name;  // as requested below cgi-bin
    mode_t before;     // 0: not created as a file here
    mode_t after;
    std::string want;  // "already", "made", "not a script" or "error"
  };
  const Case kCases[] = {
      {"late.PY", 0644, 0755, "made"},       {"x.sh", 0600, 0711, "made"},
      {"s.pl", 04700, 04711, "made"},        {"partly.sh", 0744, 0755, "made"},
      {"done.sh", 0755, 0755, "already"},    {"notes.txt", 0644, 0644, "not a script"},
      {"noext", 0644, 0644, "not a script"}, {"sub/inner.sh", 0644, 0644, "not a script"},
      {"missing.sh", 0, 0, "error"},
  };
  TempDir t;
  std::string cgi = t / "cgi-bin";
  fs::create_directories(cgi + "/sub");
  for (const Case& c : kCases) {
    if (c.before != 0) WriteFile(cgi + "/" + c.name, "", c.before);
  }
  fs::create_directory(cgi + "/lib.py");
  ::chmod((cgi + "/lib.py").c_str(), 0700);
  WriteFile(t / "target.pl", "", 0640);
  fs::create_symlink("../target.pl", cgi + "/tool.pl");

  auto outcome = [&](std::string_view name) -> std::string {
    auto made = MakeScriptExecutable(t.path(), name);
    if (!made) return "error";
    switch (*made) {
      case ScriptMode::kAlreadyExecutable:
        return "already";
      case ScriptMode::kMadeExecutable:
        return "made";
      case ScriptMode::kNotAScript:
        return "not a script";
    }
    return "?";
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.name), c.want);
    if (c.before != 0) {
      EXPECT_EQ(ModeOf(cgi + "/" + c.name), c.after);
    }
  }
  EXPECT_EQ(outcome("lib.py"), "not a script");
  EXPECT_EQ(ModeOf(cgi + "/lib.py"), 0700u);
  // A link is never followed, unlike at start: its target keeps its mode.
  EXPECT_EQ(outcome("tool.pl"), "not a script");
  EXPECT_EQ(ModeOf(t / "target.pl"), 0640u);
  EXPECT_EQ(outcome("../target.pl"), "not a script");
  EXPECT_EQ(outcome(".."), "not a script");
}

// Runs prompt() with standard input reading `input` from a pipe and standard output going to
// a file, restoring both afterwards. Returns the answers of `questions` calls.
struct PromptRun {
  std::vector<std::string> answers;  // the answer or "error: <text>" per question
  std::string output;                // what was written to standard output
};

PromptRun runPrompts(const std::string& input, int questions) {
  TempDir t;
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The pipe holds the whole input before the first read, so that a single read sees it all.
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  int out = ::open((t / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  int savedIn = ::dup(STDIN_FILENO), savedOut = ::dup(STDOUT_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  PromptRun run;
  for (int i = 0; i < questions; ++i) {
    auto answer = prompt();
    run.answers.push_back(answer ? *answer : "error: " + answer.error().Text());
  }
  ::dup2(savedIn, STDIN_FILENO);
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedIn);
  ::close(savedOut);
  ::close(fds[0]);
  ::close(out);
  std::ifstream file(t / "out");
  run.output.assign(std::istreambuf_iterator<char>(file), {});
  return run;
}

TEST(Prompt, ReadsOneTrimmedLinePerBuffer) {
  struct Case {
    std::string input;
    int questions;
    std::vector<std::string> answers;
  };
  const std::string longLine(10000, 'a');
  const Case kCases[] = {
      {"/tmp/app\n", 1, {"/tmp/app"}},
      {"  \t/tmp/my app \r\n", 1, {"/tmp/my app"}},
      {"\u00a0app\u3000\n", 1, {"app"}},
      {"", 1, {"error: EOF"}},
      {"/tmp/app", 1, {"error: EOF"}},
      {"   \n", 1, {"error: no quovenk folder selected"}},
      {"\n", 1, {"error: no quovenk folder selected"}},
      // The second line was taken into the first question's buffer and is gone with it.
      {"first\nsecond\n", 2, {"first", "error: EOF"}},
      // A line longer than the buffer is read whole; what follows it in the last buffer too.
      {longLine + "\nnext\n", 2, {longLine, "error: EOF"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    PromptRun run = runPrompts(c.input, c.questions);
    EXPECT_EQ(run.answers, c.answers);
    std::string questions;
    for (int i = 0; i < c.questions; ++i)
      questions += "Please enter the path to the quovenk folder: ";
    EXPECT_EQ(run.output, questions);
  }
}

}  // namespace
}  // namespace locate
