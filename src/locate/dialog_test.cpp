#include "locate/dialog.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "locate/locate.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace locate {
namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

// A stand-in for a dialog program, written to dir/name: it records, under records/name.*, its
// arguments (each in brackets, one a line), its environment, where its standard input and
// standard error lead and its process id, then runs `answer` (a shell snippet). Tools are named
// by their full paths, so that the test PATH can leave out the system's own dialogs.
void writeStandIn(const std::string& dir, std::string_view name, const std::string& records,
                  std::string_view answer, mode_t mode = 0755) {
  std::string rec = records + "/" + std::string(name);
  std::string script = "#!/bin/sh\n";
  script += "printf '[%s]\\n' \"$@\" > '" + rec + ".args'\n";
  script += "/usr/bin/env > '" + rec + ".env'\n";
  script += "/usr/bin/readlink /proc/$$/fd/0 > '" + rec + ".stdin'\n";
  script += "/usr/bin/readlink /proc/$$/fd/2 > '" + rec + ".stderr'\n";
  script += "echo $$ > '" + rec + ".pid'\n";
  script += std::string(answer) + "\n";
  WriteFile(dir + "/" + std::string(name), script, mode);
}

// The lines of a recorded environment that set `name`.
std::vector<std::string> entriesOf(const std::string& env, std::string_view name) {
  std::vector<std::string> found;
  std::string prefix = std::string(name) + "=";
  size_t start = 0;
  while (start < env.size()) {
    size_t end = env.find('\n', start);
    if (end == std::string::npos) end = env.size();
    std::string line = env.substr(start, end - start);
    if (line.starts_with(prefix)) found.push_back(line);
    start = end + 1;
  }
  return found;
}

std::string textOf(const std::expected<std::string, base::Error>& result) {
  return result ? *result : "error: " + result.error().Text();
}

constexpr std::string_view kZenityArgs =
    "[--file-selection]\n[--directory]\n[--title=Please select the quovenk folder:]\n";
constexpr std::string_view kKdialogArgs =
    "[--getexistingdirectory]\n[]\n[--title]\n[Please select the quovenk folder:]\n";

// What the user does in a stand-in dialog.
constexpr std::string_view kChoose = "printf '/chosen/app\\n'";
constexpr std::string_view kCancel = "exit 1";
constexpr std::string_view kEmpty = "exit 0";
constexpr std::string_view kKilled = "kill -9 $$";

TEST(Dialog, OffersZenityThenKdialog) {
  // Where a stand-in lies: absent, on an absolute PATH entry, on an absolute entry but not
  // executable, or only on a relative entry.
  enum Place { kAbsent, kOnPath, kNotExecutable, kRelative };
  struct Case {
    const char* name;
    Place zenityAt;
    std::string_view zenity;
    Place kdialogAt;
    std::string_view kdialog;
    std::string_view result;
    bool zenityRuns;
    bool kdialogRuns;
  };
  constexpr Case kCases[] = {
      {"zenity chosen", kOnPath, kChoose, kOnPath, kChoose, "/chosen/app", true, false},
      {"zenity cancelled", kOnPath, kCancel, kOnPath, kChoose, "/chosen/app", true, true},
      {"zenity killed", kOnPath, kKilled, kOnPath, kChoose, "/chosen/app", true, true},
      {"both cancelled", kOnPath, kCancel, kOnPath, kCancel, "error: no folder-picker available",
       true, true},
      {"zenity empty", kOnPath, kEmpty, kOnPath, kChoose, "", true, false},
      {"only kdialog", kAbsent, "", kOnPath, kChoose, "/chosen/app", false, true},
      {"neither", kAbsent, "", kAbsent, "", "error: no folder-picker available", false, false},
      {"zenity not executable", kNotExecutable, kChoose, kOnPath, kCancel,
       "error: no folder-picker available", false, true},
      {"zenity on relative entry", kRelative, kChoose, kAbsent, "",
       "error: no folder-picker available", false, false},
      {"kdialog on relative entry", kOnPath, kCancel, kRelative, kChoose,
       "error: no folder-picker available", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string bin = t / "bin", records = t / "records";
    fs::create_directories(records);
    fs::create_directories(t / "rel");
    auto place = [&](Place at, std::string_view name, std::string_view answer) {
      if (at == kOnPath) writeStandIn(bin, name, records, answer);
      if (at == kNotExecutable) writeStandIn(bin, name, records, answer, 0644);
      if (at == kRelative) writeStandIn(t / "rel", name, records, answer);
    };
    place(c.zenityAt, "zenity", c.zenity);
    place(c.kdialogAt, "kdialog", c.kdialog);

    // The relative entry comes first, so it is the first match when it holds the program.
    std::string cwd = fs::current_path();
    ASSERT_EQ(::chdir(t.path().c_str()), 0);
    ScopedEnv path("PATH", "rel:" + bin);
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv gdk("GDK_BACKEND", "wayland");
    ScopedEnv qt("QT_QPA_PLATFORM", "wayland");
    std::string result = textOf(dialog());
    ASSERT_EQ(::chdir(cwd.c_str()), 0);

    EXPECT_EQ(result, c.result);
    auto zenityArgs = ReadFile(records + "/zenity.args");
    auto kdialogArgs = ReadFile(records + "/kdialog.args");
    EXPECT_EQ(zenityArgs.has_value(), c.zenityRuns);
    EXPECT_EQ(kdialogArgs.has_value(), c.kdialogRuns);
    if (zenityArgs) {
      EXPECT_EQ(*zenityArgs, kZenityArgs);
      std::string env = ReadFile(records + "/zenity.env").value_or("");
      EXPECT_EQ(entriesOf(env, "GDK_BACKEND"), std::vector<std::string>{"GDK_BACKEND=x11"});
      EXPECT_EQ(entriesOf(env, "QT_QPA_PLATFORM"),
                std::vector<std::string>{"QT_QPA_PLATFORM=wayland"});
      EXPECT_EQ(ReadFile(records + "/zenity.stdin"), "/dev/null\n");
      EXPECT_EQ(ReadFile(records + "/zenity.stderr"), "/dev/null\n");
    }
    if (kdialogArgs) {
      EXPECT_EQ(*kdialogArgs, kKdialogArgs);
      std::string env = ReadFile(records + "/kdialog.env").value_or("");
      EXPECT_EQ(entriesOf(env, "QT_QPA_PLATFORM"), std::vector<std::string>{"QT_QPA_PLATFORM=xcb"});
      EXPECT_EQ(entriesOf(env, "GDK_BACKEND"), std::vector<std::string>{"GDK_BACKEND=wayland"});
      EXPECT_EQ(ReadFile(records + "/kdialog.stdin"), "/dev/null\n");
      EXPECT_EQ(ReadFile(records + "/kdialog.stderr"), "/dev/null\n");
    }
  }
}

// Records the calls of a watch and of its stop function.
struct WatchLog {
  int watchCalls = 0;
  int stopCalls = 0;
  int pid = 0;
  std::string title;
  bool childAliveAtWatch = false;
  bool childGoneAtStop = false;
};

WatchFunc recordingWatch(WatchLog& log, std::string goFile = "") {
  return [&log, goFile](int pid, std::string title) {
    ++log.watchCalls;
    log.pid = pid;
    log.title = title;
    log.childAliveAtWatch = ::kill(pid, 0) == 0;
    // Lets a child that waits for the watch go on.
    if (!goFile.empty()) WriteFile(goFile, "", 0644);
    return xfocus::WatchHandle([&log, pid] {
      ++log.stopCalls;
      log.childGoneAtStop = ::kill(pid, 0) != 0 && errno == ESRCH;
    });
  };
}

TEST(RunDialog, WatchesTheChildAndStopsOnceWhateverTheOutcome) {
  struct Case {
    const char* name;
    std::string_view body;
    std::string_view result;
  };
  constexpr Case kCases[] = {
      {"answer", "printf ' \\t/my folder/ \\n\\n'", "/my folder/"},
      {"answer without newline", "printf /x", "/x"},
      {"two lines", "printf '/a\\n/b\\n'", "/a\n/b"},
      {"cancelled", "exit 1", "error: exit status 1"},
      {"killed", "kill -9 $$", "error: signal: killed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // The child ends only after the watch has been started, so the watch sees it running.
    std::string body = "while [ ! -e '" + (t / "go") + "' ]; do sleep 0.01; done\n";
    body += "echo $$ > '" + (t / "pid") + "'\n";
    body += c.body;
    WriteFile(t / "dialog", "#!/bin/sh\n" + body + "\n", 0755);
    WatchLog log;
    const std::string extra[] = {"A=1"};
    auto result = runDialog({.program = t / "dialog", .args = {"dialog"}}, "Pick:", extra,
                            recordingWatch(log, t / "go"));
    EXPECT_EQ(textOf(result), c.result);
    EXPECT_EQ(log.watchCalls, 1);
    EXPECT_EQ(log.stopCalls, 1);
    EXPECT_EQ(log.title, "Pick:");
    EXPECT_EQ(std::to_string(log.pid) + "\n", ReadFile(t / "pid").value_or(""));
    EXPECT_TRUE(log.childAliveAtWatch);
    EXPECT_TRUE(log.childGoneAtStop);
  }
}

TEST(RunDialog, ChildThatCannotStartIsNotWatched) {
  TempDir t;
  WriteFile(t / "plain", "not a program", 0644);
  for (const std::string& program : {t / "missing", t / "plain"}) {
    SCOPED_TRACE(program);
    WatchLog log;
    auto result =
        runDialog({.program = program, .args = {program}}, "Pick:", {}, recordingWatch(log));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text().rfind("fork/exec " + program + ": ", 0), 0u)
        << result.error().Text();
    EXPECT_EQ(log.watchCalls, 0);
    EXPECT_EQ(log.stopCalls, 0);
  }
}

TEST(RunDialog, ExtraEntriesComeLastAndReplaceInheritedOnes) {
  TempDir t;
  WriteFile(t / "dialog", "#!/bin/sh\nenv\n", 0755);
  ScopedEnv inherited("QV_PICKER_TEST", "inherited");
  ScopedEnv kept("QV_PICKER_KEPT", "kept");
  const std::string extra[] = {"QV_PICKER_TEST=added", "QV_PICKER_NEW=new"};
  WatchLog log;
  auto env =
      runDialog({.program = t / "dialog", .args = {"dialog"}}, "Pick:", extra, recordingWatch(log));
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(entriesOf(*env, "QV_PICKER_TEST"), std::vector<std::string>{"QV_PICKER_TEST=added"});
  EXPECT_EQ(entriesOf(*env, "QV_PICKER_NEW"), std::vector<std::string>{"QV_PICKER_NEW=new"});
  EXPECT_EQ(entriesOf(*env, "QV_PICKER_KEPT"), std::vector<std::string>{"QV_PICKER_KEPT=kept"});
}

TEST(RunDialog, CapturesLargeOutputWhole) {
  TempDir t;
  // More than a pipe holds, so the output must be read while the child runs.
  WriteFile(t / "dialog", "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' x\n", 0755);
  WatchLog log;
  auto out =
      runDialog({.program = t / "dialog", .args = {"dialog"}}, "Pick:", {}, recordingWatch(log));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, std::string(300000, 'x'));
}

// Runs Ask() with standard input reading `input` and standard output going to a file.
struct AskRun {
  std::string answer;  // the answer or "error: <text>"
  std::string output;  // what was written to standard output
};

AskRun runAsk(const std::string& input) {
  TempDir t;
  WriteFile(t / "in", input, 0644);
  int in = ::open((t / "in").c_str(), O_RDONLY);
  int out = ::open((t / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  int savedIn = ::dup(STDIN_FILENO), savedOut = ::dup(STDOUT_FILENO);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  AskRun run{.answer = textOf(Ask())};
  ::dup2(savedIn, STDIN_FILENO);
  ::dup2(savedOut, STDOUT_FILENO);
  for (int fd : {in, out, savedIn, savedOut}) ::close(fd);
  run.output = ReadFile(t / "out").value_or("");
  return run;
}

TEST(Ask, TakesTheDialogsFolderElseAsksOnTheConsole) {
  constexpr std::string_view kQuestion = "Please enter the path to the quovenk folder: ";
  struct Case {
    const char* name;
    std::string_view zenity;  // empty: not installed
    std::string_view answer;
    bool asked;
  };
  constexpr Case kCases[] = {
      {"chosen in the dialog", kChoose, "/chosen/app", false},
      {"dialog cancelled", kCancel, "/typed/app", true},
      {"empty choice", kEmpty, "/typed/app", true},
      {"no picker", "", "/typed/app", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::create_directories(t / "bin");
    fs::create_directories(t / "records");
    if (!c.zenity.empty()) writeStandIn(t / "bin", "zenity", t / "records", c.zenity);
    ScopedEnv path("PATH", t / "bin");
    ScopedEnv display("DISPLAY", std::nullopt);
    AskRun run = runAsk("/typed/app\n");
    EXPECT_EQ(run.answer, c.answer);
    EXPECT_EQ(run.output, c.asked ? kQuestion : "");
  }
}

}  // namespace
}  // namespace locate
