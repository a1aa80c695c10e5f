// The window raiser against a real X server (Xvfb) and window manager (openbox; the main cases
// under xfwm4 with focus-stealing prevention as well). Each test starts its own display; windows
// come from the x11_client helper, the watch runs in xfocus_driver, and the outcome is read from
// outside: the root's _NET_ACTIVE_WINDOW, the activation requests that reach the root, window
// properties and the watch's diagnostic lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x11_harness.h"

namespace x11test {
namespace {

using namespace std::chrono_literals;

constexpr int kNoProcess = 0x3fffffff;  // beyond any pid: the process rule never matches
// The watch builds its set of already existing windows right after it connects; windows opened
// this long after its first line count as new.
constexpr auto kSeenSettle = 500ms;
constexpr auto kDialogTime = 5s;        // how long the watch accepts new dialogs
constexpr auto kDialogMargin = 1500ms;  // opened this much after that, a dialog is surely late
constexpr auto kTimeoutLimit = 40s;     // generous bound for the 15 s time-out line

constexpr char kDialog[] = "_NET_WM_WINDOW_TYPE_DIALOG";
constexpr char kNormal[] = "_NET_WM_WINDOW_TYPE_NORMAL";

// One window of the test client, and the process that keeps it open.
struct TestWindow {
  std::unique_ptr<Process> client;
  xcb_window_t id = 0;
  int pid = 0;  // the process that created the window (a descendant of the client with forks)
  xcb_window_t top = 0;  // the top-level window holding it (itself unless nested)
};

// The window id after `prefix` in `text` ("... 0x1a00001 ..."); nullopt when absent.
std::optional<xcb_window_t> hexAfter(const std::string& text, const std::string& prefix) {
  size_t at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<xcb_window_t>(std::strtoul(text.c_str() + at + prefix.size(), nullptr, 16));
}

// How a watch is started.
struct WatchOptions {
  std::string display;      // the display to watch; this test's own when empty
  bool stopAtOnce = false;  // stopped as soon as it starts, as after a command that ends at once
};

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    n++;
  }
  return n;
}

// A test with a display of its own, under the window manager `wm`.
class DisplayTest : public ::testing::Test {
 protected:
  explicit DisplayTest(Display::Wm wm) : wm_(wm), display_(wm) {}

  void SetUp() override { ASSERT_TRUE(display_.ok()) << display_.error(); }

  // Starts a test client with `args`; unless it is told to stay unmapped, waits until its window
  // is shown and, under a window manager, active (both focus new windows).
  TestWindow Open(std::vector<std::string> args) {
    bool unmapped = false, nested = false;
    for (const std::string& a : args) {
      unmapped = unmapped || a == "--unmapped";
      nested = nested || a == "--nested";
    }
    args.insert(args.begin(), X11_CLIENT);
    TestWindow w;
    w.client = std::make_unique<Process>(
        ProcessOptions{.argv = args, .env = {"DISPLAY=" + display_.name()}});
    std::optional<std::string> line = w.client->ReadLine(kStartLimit);
    unsigned id = 0, top = 0;
    if (!line || std::sscanf(line->c_str(), "window 0x%x pid %d top 0x%x", &id, &w.pid, &top) !=
                     (nested ? 3 : 2)) {
      ADD_FAILURE() << "the test client did not open a window: " << line.value_or("(nothing)");
      return w;
    }
    w.id = id;
    w.top = nested ? top : id;
    if (!unmapped || nested) {
      EXPECT_TRUE(display_.WaitUntil([&] {
        return display_.Viewable(w.top) &&
               (wm_ == Display::Wm::kNone || display_.ActiveWindow() == w.top);
      })) << "window 0x"
          << std::hex << w.top << " was not shown";
    }
    return w;
  }

  // Closes the client and waits until its window is gone.
  void Close(TestWindow& w) {
    w.client.reset();
    EXPECT_TRUE(display_.WaitUntil([&] { return display_.StackIndex(w.id) < 0; }));
  }

  // Starts a watch in the driver and waits for its first line.
  std::unique_ptr<Process> Watch(int pid, const std::string& title, WatchOptions options = {}) {
    std::string displayName = options.display.empty() ? display_.name() : options.display;
    std::vector<std::string> argv = {XFOCUS_DRIVER, std::to_string(pid), title};
    if (options.stopAtOnce) argv.push_back("stop-at-once");
    auto driver = std::make_unique<Process>(ProcessOptions{
        .argv = argv, .env = {"DISPLAY=" + displayName, "XFOCUS_DEBUG=1"}, .captureStderr = true});
    EXPECT_EQ(driver->ReadLine(kStartLimit), "watching");
    EXPECT_TRUE(driver->WaitForStderr("xfocus: watch start pid=" + std::to_string(pid)))
        << driver->Stderr();
    return driver;
  }

  // Waits until the watch has activated a window; returns that window (0 when none was).
  // Events are read meanwhile, so that the times they arrived are recorded.
  xcb_window_t Found(Process& driver) {
    if (!display_.WaitUntil([&] {
          return driver.Stderr().find("xfocus: active window now 0x") != std::string::npos;
        })) {
      ADD_FAILURE() << "no window was activated; lines:\n" << driver.Stderr();
      return 0;
    }
    return hexAfter(driver.Stderr(), "xfocus: found window 0x").value_or(0);
  }

  // Ends the driver through end of input and checks that it exits cleanly.
  void Finish(Process& driver) {
    driver.CloseStdin();
    EXPECT_EQ(driver.Wait(), 0) << driver.Stderr();
  }

  const Display::Wm wm_;
  Display display_;
};

template <Display::Wm kWm>
class WithDisplay : public DisplayTest {
 protected:
  WithDisplay() : DisplayTest(kWm) {}
};

using Openbox = WithDisplay<Display::Wm::kOpenbox>;
using NoWindowManager = WithDisplay<Display::Wm::kNone>;

// The main cases run under each window manager: openbox, and xfwm4 with focus-stealing
// prevention on.
class UnderEachWm : public DisplayTest, public ::testing::WithParamInterface<Display::Wm> {
 protected:
  UnderEachWm() : DisplayTest(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Wm, UnderEachWm,
                         ::testing::Values(Display::Wm::kOpenbox, Display::Wm::kXfwm4),
                         [](const ::testing::TestParamInfo<Display::Wm>& info) {
                           return std::string(WmName(info.param));
                         });

// A window of the target, of its child or of its grandchild is found and activated while
// another window is active; older windows of unrelated processes, lower in the stack, are not.
TEST_P(UnderEachWm, WindowOfTargetOrDescendantIsActivated) {
  std::vector<TestWindow> keep;
  for (int depth : {0, 1, 2}) {
    SCOPED_TRACE("fork depth " + std::to_string(depth));
    TestWindow target = Open({"--fork-depth", std::to_string(depth)});
    TestWindow other = Open({"--no-pid"});
    ASSERT_EQ(target.pid != target.client->pid(), depth > 0);
    auto driver = Watch(target.client->pid(), "");
    EXPECT_EQ(Found(*driver), target.id) << driver->Stderr();
    EXPECT_TRUE(display_.WaitUntil([&] { return display_.ActiveWindow() == target.id; }));
    EXPECT_EQ(hexAfter(driver->Stderr(), "active window now 0x"), target.id);
    Finish(*driver);
    keep.push_back(std::move(target));
    keep.push_back(std::move(other));
  }
}

// Target pid 1: neither a window claiming pid 1 nor one whose process descends from it (every
// process does) matches; the title window above them does.
TEST_F(Openbox, ProcessOneIsNeverCompared) {
  TestWindow claimsOne = Open({"--pid", "1"});
  TestWindow descendant = Open({});
  TestWindow marker = Open({"--no-pid", "--net-name", "marker"});
  ASSERT_LT(display_.StackIndex(claimsOne.id), display_.StackIndex(marker.id));
  ASSERT_LT(display_.StackIndex(descendant.id), display_.StackIndex(marker.id));
  auto driver = Watch(1, "marker");
  EXPECT_EQ(Found(*driver), marker.id) << driver->Stderr();
  Finish(*driver);
}

// The title rule compares raw bytes of the first non-empty of _NET_WM_NAME and WM_NAME. Each case
// opens a candidate window and, above it, a window of the target process: the candidate is
// activated only when its title matches.
TEST_F(Openbox, TitleMatchesByteForByte) {
  struct TitleCase {
    const char* what;
    std::vector<std::string> names;  // the candidate's title options
    bool matches;
  };
  const std::string title = "Hello W\xc3\xb6rld";
  const TitleCase cases[] = {
      {"same _NET_WM_NAME", {"--net-name", title}, true},
      {"WM_NAME alone", {"--wm-name", title}, true},
      {"empty _NET_WM_NAME, WM_NAME", {"--net-name", "", "--wm-name", title}, true},
      {"same _NET_WM_NAME, other WM_NAME", {"--net-name", title, "--wm-name", "x"}, true},
      {"other case", {"--net-name", "hello w\xc3\xb6rld"}, false},
      {"trailing blank", {"--net-name", title + " "}, false},
      {"a prefix", {"--net-name", "Hello W"}, false},
      {"Latin-1 bytes", {"--wm-name", "Hello W\xf6rld"}, false},
      {"_NET_WM_NAME shadows WM_NAME", {"--net-name", "Other", "--wm-name", title}, false},
      {"no title", {}, false},
  };
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--no-pid"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    TestWindow candidate = Open(args);
    TestWindow target = Open({});
    ASSERT_LT(display_.StackIndex(candidate.id), display_.StackIndex(target.id));
    auto driver = Watch(target.client->pid(), title);
    EXPECT_EQ(Found(*driver), c.matches ? candidate.id : target.id) << driver->Stderr();
    Finish(*driver);
    Close(candidate);
    Close(target);
  }
}

// A dialog opened within the first 5 s matches by its type; one that existed before the watch
// (lower in the stack, so it would be found first) does not.
TEST_P(UnderEachWm, NewDialogMatchesOldOneDoesNot) {
  TestWindow old = Open({"--no-pid", "--type", kDialog});
  auto driver = Watch(kNoProcess, "");
  std::this_thread::sleep_for(kSeenSettle);
  TestWindow fresh = Open({"--no-pid", "--type", kNormal, "--type", kDialog});
  ASSERT_LT(display_.StackIndex(old.id), display_.StackIndex(fresh.id));
  EXPECT_EQ(Found(*driver), fresh.id) << driver->Stderr();
  EXPECT_TRUE(display_.WaitUntil([&] { return display_.ActiveWindow() == fresh.id; }));
  Finish(*driver);
}

// Only the first eight entries of the type list are read: a dialog type in ninth place is not
// seen, in eighth place it is.
TEST_F(Openbox, DialogTypeBeyondEighthEntryIsNotSeen) {
  auto typeList = [](int position) {
    std::vector<std::string> args = {"--no-pid"};
    for (int i = 1; i < position; i++) args.insert(args.end(), {"--type", kNormal});
    args.insert(args.end(), {"--type", kDialog});
    return args;
  };
  auto driver = Watch(kNoProcess, "");
  std::this_thread::sleep_for(kSeenSettle);
  TestWindow ninth = Open(typeList(9));
  TestWindow eighth = Open(typeList(8));
  ASSERT_LT(display_.StackIndex(ninth.id), display_.StackIndex(eighth.id));
  EXPECT_EQ(Found(*driver), eighth.id) << driver->Stderr();
  Finish(*driver);
}

// A dialog that turns up after the first 5 s does not match; the title window opened after it
// (above it) does.
TEST_F(Openbox, LateDialogDoesNotMatch) {
  auto driver = Watch(kNoProcess, "marker");
  Clock::time_point started = Clock::now();
  std::this_thread::sleep_until(started + kDialogTime + kDialogMargin);
  TestWindow late = Open({"--no-pid", "--type", kDialog});
  TestWindow marker = Open({"--no-pid", "--net-name", "marker"});
  ASSERT_LT(display_.StackIndex(late.id), display_.StackIndex(marker.id));
  EXPECT_EQ(Found(*driver), marker.id) << driver->Stderr();
  Finish(*driver);
}

// An unmapped window of the target with the expected title (inside a shown window, so that the
// search meets it first) does not match; a new dialog does.
TEST_F(Openbox, UnmappedWindowDoesNotMatch) {
  TestWindow hidden = Open({"--nested", "--unmapped", "--net-name", "marker"});
  ASSERT_FALSE(display_.Viewable(hidden.id));
  auto driver = Watch(hidden.pid, "marker");
  std::this_thread::sleep_for(kSeenSettle);
  TestWindow dialog = Open({"--no-pid", "--type", kDialog});
  ASSERT_LT(display_.StackIndex(hidden.id), display_.StackIndex(dialog.id));
  EXPECT_EQ(Found(*driver), dialog.id) << driver->Stderr();
  Finish(*driver);
}

// Of two matching windows at the same level, the lower one in the stacking order is activated,
// whichever was opened first.
TEST_F(Openbox, LowerOfTwoMatchesWins) {
  for (bool raiseFirst : {false, true}) {
    SCOPED_TRACE(raiseFirst ? "first raised" : "as opened");
    TestWindow first = Open({});
    TestWindow second = Open({"--pid", std::to_string(first.pid)});
    if (raiseFirst) {
      display_.RequestActivation(first.id);
      ASSERT_TRUE(display_.WaitUntil([&] { return display_.ActiveWindow() == first.id; }));
    }
    const TestWindow& lower = raiseFirst ? second : first;
    const TestWindow& upper = raiseFirst ? first : second;
    ASSERT_LT(display_.StackIndex(lower.id), display_.StackIndex(upper.id));
    auto driver = Watch(first.pid, "");
    EXPECT_EQ(Found(*driver), lower.id) << driver->Stderr();
    Finish(*driver);
    Close(first);
    Close(second);
  }
}

// Activating a window while another is active: the found window is tied to the active one with
// WM_TRANSIENT_FOR, then the window manager activates it. The watch waits for that answer before
// it would try again, so one request does. Also measures how long that takes.
TEST_P(UnderEachWm, ActivatesOverTheActiveWindow) {
  TestWindow target = Open({});
  TestWindow active = Open({});
  auto driver = Watch(target.pid, "");
  ASSERT_EQ(Found(*driver), target.id) << driver->Stderr();
  ASSERT_TRUE(display_.WaitUntil([&] { return display_.ActiveWindow() == target.id; }));
  display_.Sync();
  EXPECT_EQ(display_.Card32(target.id, "WM_TRANSIENT_FOR"), active.id);
  EXPECT_EQ(hexAfter(driver->Stderr(), "active window now 0x"), target.id);

  int requests = display_.RequestsFor(target.id);
  EXPECT_EQ(requests, 1);
  // How long one activation takes: from the first request to the window manager reporting the
  // window active, and to the watch's last request.
  std::vector<Clock::time_point> asked;
  for (const ActivationRequest& r : display_.activationRequests()) {
    if (r.window != target.id) continue;
    EXPECT_EQ(r.source, 2u);
    asked.push_back(r.when);
  }
  ASSERT_FALSE(asked.empty());
  Clock::time_point done{};
  for (const ActiveChange& c : display_.activeChanges()) {
    if (c.window == target.id && c.when >= asked.front()) {
      done = c.when;
      break;
    }
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf(
      "activation: %d request(s); active %.2f ms after the first; last request after %.2f ms\n",
      requests, ms(done - asked.front()), ms(asked.back() - asked.front()));
  Finish(*driver);
}

// A window that is already active: one attempt, WM_TRANSIENT_FOR left alone; a stop after the
// watch has ended changes nothing.
TEST_P(UnderEachWm, AlreadyActiveWindowTakesOneAttempt) {
  TestWindow target = Open({});
  auto driver = Watch(target.pid, "");
  ASSERT_EQ(Found(*driver), target.id) << driver->Stderr();
  // The watch's last request, the read of the active window, came after the activation
  // requests: those have reached us by now.
  display_.Sync();
  EXPECT_EQ(display_.RequestsFor(target.id), 1);
  EXPECT_EQ(display_.Card32(target.id, "WM_TRANSIENT_FOR"), std::nullopt);
  for (int i = 0; i < 2; i++) {
    driver->WriteLine("stop");
    EXPECT_EQ(driver->ReadLine(), "ok");
  }
  Finish(*driver);
  EXPECT_EQ(count(driver->Stderr(), "stopped early"), 0) << driver->Stderr();
}

// A command that ends at once is stopped before the watch's first tick. A window that is open
// already and carries the title is raised all the same, in one attempt; without one, the stop
// ends the watch after that first search.
TEST_P(UnderEachWm, OpenWindowIsRaisedByTitleThoughStoppedAtOnce) {
  TestWindow titled = Open({"--no-pid", "--net-name", "My Editor"});
  TestWindow active = Open({});
  ASSERT_LT(display_.StackIndex(titled.id), display_.StackIndex(active.id));
  struct StopCase {
    const char* title;
    bool raised;
  };
  // The title that matches nothing comes first, while the titled window is still below.
  constexpr StopCase kCases[] = {{"My Editor ", false}, {"My Editor", true}};
  for (const StopCase& c : kCases) {
    SCOPED_TRACE(c.title);
    size_t before = display_.activationRequests().size();
    auto driver = Watch(kNoProcess, c.title, {.stopAtOnce = true});
    if (c.raised) {
      EXPECT_EQ(Found(*driver), titled.id) << driver->Stderr();
      EXPECT_TRUE(display_.WaitUntil([&] { return display_.ActiveWindow() == titled.id; }));
      EXPECT_LT(display_.StackIndex(active.id), display_.StackIndex(titled.id));
      display_.Sync();
      EXPECT_EQ(display_.RequestsFor(titled.id, before), 1);
      EXPECT_EQ(count(driver->Stderr(), "stopped early"), 0) << driver->Stderr();
    } else {
      // Well before the watch's own 15 s are up.
      EXPECT_TRUE(
          driver->WaitForStderr("xfocus: stopped early pid=" + std::to_string(kNoProcess) + "\n"))
          << driver->Stderr();
      EXPECT_EQ(count(driver->Stderr(), "found window"), 0) << driver->Stderr();
      EXPECT_EQ(display_.ActiveWindow(), active.id);
    }
    Finish(*driver);
  }
}

// Without a window manager nobody answers the activation request: three attempts. The active
// window as the test sets it decides WM_TRANSIENT_FOR and the number of attempts. A stop that
// comes while the activation is under way lets it make all its attempts.
TEST_F(NoWindowManager, AttemptsAndTransientForFollowTheActiveWindow) {
  enum class Preset { kNone, kOther, kTarget };
  struct AttemptCase {
    const char* what;
    Preset active;
    int requests;
    bool transient;
    bool stoppedAtOnce;  // found by its title, with the stop already fired
  };
  constexpr AttemptCase kCases[] = {
      {"no active window", Preset::kNone, 3, false, false},
      {"another window active", Preset::kOther, 3, true, false},
      {"target already active", Preset::kTarget, 1, false, false},
      {"another window active, stopped at once", Preset::kOther, 3, true, true},
  };
  for (const AttemptCase& c : kCases) {
    SCOPED_TRACE(c.what);
    TestWindow target = Open({"--net-name", "target"});
    TestWindow other = Open({"--no-pid"});
    xcb_window_t preset = c.active == Preset::kNone    ? 0
                          : c.active == Preset::kOther ? other.id
                                                       : target.id;
    display_.SetActiveWindow(preset);
    size_t before = display_.activationRequests().size();
    auto driver =
        c.stoppedAtOnce ? Watch(kNoProcess, "target", {.stopAtOnce = true}) : Watch(target.pid, "");
    ASSERT_EQ(Found(*driver), target.id) << driver->Stderr();
    display_.Sync();
    // Nobody else asks for activations here.
    EXPECT_EQ(display_.activationRequests().size() - before, static_cast<size_t>(c.requests));
    EXPECT_EQ(display_.RequestsFor(target.id, before), c.requests);
    EXPECT_EQ(display_.Card32(target.id, "WM_TRANSIENT_FOR"),
              c.transient ? std::optional<uint32_t>(other.id) : std::nullopt);
    EXPECT_EQ(hexAfter(driver->Stderr(), "active window now 0x"), preset) << driver->Stderr();
    Finish(*driver);
    Close(target);
    Close(other);
  }
}

// The child ended without a window; the caller stops the watch from two threads at once and
// again: the watch ends once with "stopped early" and nothing fails.
TEST_F(Openbox, StopTwiceAndFromTwoThreads) {
  Process exited(ProcessOptions{.argv = {"true"}});
  ASSERT_EQ(exited.Wait(), 0);
  auto driver = Watch(exited.pid(), "");
  driver->WriteLine("stop-race");
  EXPECT_EQ(driver->ReadLine(), "ok");
  EXPECT_TRUE(
      driver->WaitForStderr("xfocus: stopped early pid=" + std::to_string(exited.pid()) + "\n"))
      << driver->Stderr();
  driver->WriteLine("stop");
  EXPECT_EQ(driver->ReadLine(), "ok");
  Finish(*driver);
  EXPECT_EQ(count(driver->Stderr(), "stopped early"), 1) << driver->Stderr();
  EXPECT_EQ(count(driver->Stderr(), "found window"), 0) << driver->Stderr();
}

// With nothing to find, the watch gives up after 15 s.
TEST_F(Openbox, SlowTimesOutWithoutMatchingWindow) {
  TestWindow unrelated = Open({});
  Clock::time_point started = Clock::now();
  auto driver = Watch(kNoProcess, "nothing has this title");
  std::string line = "xfocus: timed out waiting for window of pid " + std::to_string(kNoProcess);
  ASSERT_TRUE(driver->WaitForStderr(line + "\n", kTimeoutLimit)) << driver->Stderr();
  auto waited = Clock::now() - started;
  // Not a speed check: a watch that gave up long before its deadline is wrong.
  EXPECT_GE(waited, 14s);
  std::printf("timed out after %.1f s\n", std::chrono::duration<double>(waited).count());
  EXPECT_EQ(count(driver->Stderr(), "found window"), 0) << driver->Stderr();
  Finish(*driver);
}

// A screen number the server does not have: the watch ends quietly after its failure line.
TEST_F(Openbox, ScreenBeyondTheServersEndsQuietly) {
  std::string name = display_.name() + ".3";
  auto driver = Watch(kNoProcess, "", {.display = name});
  EXPECT_TRUE(driver->WaitForStderr("xfocus: connecting to display \"" + name + "\" failed: "))
      << driver->Stderr();
  driver->WriteLine("stop");
  EXPECT_EQ(driver->ReadLine(), "ok");
  Finish(*driver);
  EXPECT_EQ(count(driver->Stderr(), "stopped early"), 0) << driver->Stderr();
}

// The X server goes away while the watch searches: the watch ends, the program lives on.
TEST_F(NoWindowManager, ServerGoneEndsTheWatch) {
  auto driver = Watch(kNoProcess, "");
  std::this_thread::sleep_for(kSeenSettle);  // connected and searching by now
  display_.KillServer();
  EXPECT_TRUE(
      driver->WaitForStderr("xfocus: connection to display \"" + display_.name() + "\" lost: "))
      << driver->Stderr();
  driver->WriteLine("stop");
  EXPECT_EQ(driver->ReadLine(), "ok");
  Finish(*driver);
  EXPECT_EQ(count(driver->Stderr(), "stopped early"), 0) << driver->Stderr();
}

}  // namespace
}  // namespace x11test
