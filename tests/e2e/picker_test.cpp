// The folder question at a start with no folder known: the graphical picker (zenity, else
// kdialog) first, then the console. Stand-in dialog programs on the program's PATH record how
// they were run and answer as each case needs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

constexpr std::string_view kQuestion = "Please enter the path to the quovenk folder: ";
constexpr std::string_view kZenityArgs =
    "[--file-selection]\n[--directory]\n[--title=Please select the quovenk folder:]\n";
constexpr std::string_view kKdialogArgs =
    "[--getexistingdirectory]\n[]\n[--title]\n[Please select the quovenk folder:]\n";

// A start with no folder known: empty settings, nothing beside the binary, no display, no
// browser, and PATH holding only the stand-ins' folder.
class PickerStart {
 public:
  PickerStart() {
    MakeAppFolder(t_ / "app");
    WriteFile(t_ / "records/.keep", "");
    WriteFile(t_ / "bin/.keep", "");
  }

  std::string app() const { return t_ / "app"; }

  // A stand-in for `name` on PATH: it appends its arguments (each in brackets, one a line) to
  // records/<name>.args and its environment to records/<name>.env, then runs `answer`.
  // Tools are named by full path, since PATH holds nothing else.
  void StandIn(std::string_view name, std::string_view answer) {
    std::string rec = t_ / ("records/" + std::string(name));
    WriteScript(t_ / ("bin/" + std::string(name)), "printf '[%s]\\n' \"$@\" >> '" + rec +
                                                       ".args'\n/usr/bin/env >> '" + rec +
                                                       ".env'\n" + std::string(answer) + "\n");
  }

  // The arguments `name` was run with, every run appended; nullopt when it never ran.
  std::optional<std::string> Args(std::string_view name) const {
    return ReadFile(t_ / ("records/" + std::string(name) + ".args"));
  }
  std::optional<std::string> Env(std::string_view name) const {
    return ReadFile(t_ / ("records/" + std::string(name) + ".env"));
  }

  ProcessOptions Options(std::optional<std::string> stdinText = std::nullopt) const {
    return {
        .args = {"-no-browser"},
        .env = {{"PATH", t_ / "bin"},
                {"XDG_CONFIG_HOME", t_ / "config"},
                {"HOME", t_ / "home"},
                {"DISPLAY", std::nullopt},
                {"GDK_BACKEND", "wayland"},
                {"QT_QPA_PLATFORM", "wayland"}},
        .stdinText = std::move(stdinText),
    };
  }

  std::optional<std::string> SavedSettings() const {
    return ReadFile(t_ / "config/quovenkHost/config.json");
  }

 private:
  TempDir t_;
};

// Waits for the banner and checks that the application folder is served.
void expectServes(Process& p) {
  auto banner = p.WaitForBanner();
  ASSERT_TRUE(banner) << p.Stdout() << p.Stderr();
  auto index = RoundTrip(banner->port, BuildRequest("GET", "/", banner->port));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, kIndexHtml);
}

TEST(Picker, ZenityChoiceIsServedAndSaved) {
  PickerStart s;
  s.StandIn("zenity", "printf '%s\\n' '" + s.app() + "'");
  s.StandIn("kdialog", "exit 1");
  Process p(s.Options());
  expectServes(p);
  EXPECT_EQ(s.Args("zenity"), kZenityArgs);
  EXPECT_EQ(s.Args("kdialog"), std::nullopt);
  // The added entry replaces the inherited one; the other toolkit's setting is left alone.
  std::string env = s.Env("zenity").value_or("");
  EXPECT_NE(env.find("\nGDK_BACKEND=x11\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("GDK_BACKEND=wayland"), std::string::npos) << env;
  EXPECT_NE(env.find("\nQT_QPA_PLATFORM=wayland\n"), std::string::npos) << env;
  EXPECT_EQ(p.Stdout().find(kQuestion), std::string::npos);
  auto saved = s.SavedSettings();
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"" + s.app() + "\""), std::string::npos) << *saved;
}

TEST(Picker, KdialogAfterCancelledZenity) {
  PickerStart s;
  s.StandIn("zenity", "exit 1");
  s.StandIn("kdialog", "printf '%s\\n' '" + s.app() + "'");
  Process p(s.Options());
  expectServes(p);
  EXPECT_EQ(s.Args("zenity"), kZenityArgs);
  EXPECT_EQ(s.Args("kdialog"), kKdialogArgs);
  std::string env = s.Env("kdialog").value_or("");
  EXPECT_NE(env.find("\nQT_QPA_PLATFORM=xcb\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("QT_QPA_PLATFORM=wayland"), std::string::npos) << env;
  EXPECT_EQ(p.Stdout().find(kQuestion), std::string::npos);
}

// An answer that is not an application folder opens the dialog again.
TEST(Picker, DialogReopensAfterAnAnswerThatIsNoFolder) {
  PickerStart s;
  // The first run answers a path that does not exist, the next ones the application folder.
  std::string asked = s.app() + ".asked";
  s.StandIn("zenity", "if [ -e '" + asked + "' ]; then printf '%s\\n' '" + s.app() +
                          "'; else : > '" + asked + "'; printf '/no/such/folder\\n'; fi");
  Process p(s.Options());
  expectServes(p);
  EXPECT_EQ(s.Args("zenity"), std::string(kZenityArgs) + std::string(kZenityArgs));
  EXPECT_NE(
      p.Stdout().find(
          "/no/such/folder does not look like a quovenk folder (no index.html). Try again.\n"),
      std::string::npos)
      << p.Stdout();
  EXPECT_EQ(p.Stdout().find(kQuestion), std::string::npos);
}

// Each way the picker gives no folder leads to the console question, which the test answers.
TEST(Picker, ConsoleQuestionFollowsWhenNoFolderIsPicked) {
  struct Case {
    const char* name;
    std::optional<std::string_view> zenity;   // nullopt: not installed
    std::optional<std::string_view> kdialog;  // nullopt: not installed
    bool kdialogRuns;
  };
  const Case kCases[] = {
      {"both cancelled", "exit 1", "exit 1", true},
      {"zenity empty answer", "exit 0", "exit 1", false},
      {"zenity killed, no kdialog", "kill -9 $$", std::nullopt, false},
      {"neither installed", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PickerStart s;
    if (c.zenity) s.StandIn("zenity", *c.zenity);
    if (c.kdialog) s.StandIn("kdialog", *c.kdialog);
    Process p(s.Options(s.app() + "\n"));
    expectServes(p);
    EXPECT_EQ(s.Args("zenity").has_value(), c.zenity.has_value());
    EXPECT_EQ(s.Args("kdialog").has_value(), c.kdialogRuns);
    EXPECT_EQ(p.Stdout().rfind(kQuestion, 0), 0u) << p.Stdout();
  }
}

// Without an answer on the console either, start-up ends with the console's error.
TEST(Picker, NoFolderAnywhereEndsStartUp) {
  PickerStart s;
  s.StandIn("zenity", "exit 1");
  Process p(s.Options());
  EXPECT_EQ(p.WaitExit(), 1);
  EXPECT_EQ(p.Stdout(), kQuestion);
  EXPECT_NE(p.Stderr().find("quovenkHost: EOF\n"), std::string::npos) << p.Stderr();
  EXPECT_EQ(s.Args("zenity"), kZenityArgs);
}

}  // namespace
}  // namespace e2e
