// A program started through /api/exec with a raiseTitle is brought to the front: the server,
// started with DISPLAY naming a private Xvfb with a window manager, asks the window manager to
// activate the window whose title matches, though its _NET_WM_PID says nothing about the command.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "harness.h"
#include "x11_harness.h"

namespace {

// Fills `dir` as an application folder; its path.
std::string appFolder(const e2e::TempDir& dir) {
  e2e::MakeAppFolder(dir.path());
  return dir.path();
}

// The server with DISPLAY naming `display` and the raiser's diagnostic lines on.
struct RaisingServer {
  explicit RaisingServer(const x11test::Display& display)
      : server({
            .args = {"-port", "0", "-no-browser", "-dir", appFolder(app)},
            .env = {{"XDG_CONFIG_HOME", config.path()},
                    {"DISPLAY", display.name()},
                    {"XFOCUS_DEBUG", "1"}},
        }) {}

  // Runs `body` through /api/exec; the reply, nullopt when there was none.
  std::optional<e2e::Response> Exec(const std::string& body) {
    auto banner = server.WaitForBanner();
    if (!banner) return std::nullopt;
    return e2e::RoundTrip(banner->port,
                          e2e::BuildRequest("POST", "/api/exec", banner->port,
                                            {{"X-QuoVenk-Token", banner->token}}, body));
  }

  e2e::TempDir app;  // the application folder, filled before the server starts
  e2e::TempDir config;
  e2e::Process server;
};

std::string foundLine(unsigned window) {
  char line[64];
  std::snprintf(line, sizeof line, "found window 0x%x for pid", window);
  return line;
}

TEST(ExecRaise, WindowWithTheRaiseTitleBecomesActive) {
  x11test::Display display(x11test::Display::Wm::kOpenbox);
  ASSERT_TRUE(display.ok()) << display.error();
  RaisingServer s(display);

  // The client keeps its window open while its standard input is; pid 1 keeps the process
  // rule out of play, so only the title can find the window.
  std::string command = std::string("sleep 2 | ") + X11_CLIENT + " --pid 1 --net-name 'Raise me'";
  auto reply = s.Exec("{\"command\":\"" + command + "\",\"raiseTitle\":\"Raise me\"}");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  unsigned window = 0;
  size_t at = reply->body.find("window 0x");
  ASSERT_NE(at, std::string::npos) << reply->body;
  ASSERT_EQ(std::sscanf(reply->body.c_str() + at, "window 0x%x", &window), 1);

  EXPECT_TRUE(s.server.WaitForStderr(foundLine(window))) << s.server.Stderr();
  display.Sync();
  EXPECT_GE(display.RequestsFor(window), 1);
  bool wasActive = false;
  for (const auto& change : display.activeChanges()) wasActive |= change.window == window;
  EXPECT_TRUE(wasActive);
}

// A session reports the window it brought to the front in its output stream, with the
// window's title.
TEST(ExecRaise, ASessionReportsTheWindowItRaised) {
  x11test::Display display(x11test::Display::Wm::kOpenbox);
  ASSERT_TRUE(display.ok()) << display.error();
  RaisingServer s(display);
  auto banner = s.server.WaitForBanner();
  ASSERT_TRUE(banner);
  auto call = [&](std::string_view method, const std::string& target, std::string_view body) {
    return e2e::RoundTrip(banner->port,
                          e2e::BuildRequest(method, target, banner->port,
                                            {{"X-QuoVenk-Token", banner->token}}, body));
  };
  std::string command = std::string("sleep 2 | ") + X11_CLIENT + " --pid 1 --net-name 'Raise me'";
  auto started =
      call("POST", "/api/proc", "{\"command\":\"" + command + "\",\"raiseTitle\":\"Raise me\"}");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 201) << started->body;
  const size_t idAt = started->body.find("\"id\":\"");
  ASSERT_NE(idAt, std::string::npos);
  const std::string id = started->body.substr(idAt + 6, 32);
  auto output = call("GET", "/api/proc/" + id + "/output", "");
  ASSERT_TRUE(output);
  unsigned window = 0;
  size_t at = output->body.find("window 0x");
  ASSERT_NE(at, std::string::npos) << output->body;
  ASSERT_EQ(std::sscanf(output->body.c_str() + at, "window 0x%x", &window), 1);
  EXPECT_NE(output->body.find("{\"raised\":{\"title\":\"Raise me\",\"window\":" +
                              std::to_string(window) + "}}\n"),
            std::string::npos)
      << output->body;
  EXPECT_NE(output->body.find("{\"exitCode\":0,"), std::string::npos) << output->body;
}

class ExecRaiseUnderEachWm : public ::testing::TestWithParam<x11test::Display::Wm> {};
INSTANTIATE_TEST_SUITE_P(Wm, ExecRaiseUnderEachWm,
                         ::testing::Values(x11test::Display::Wm::kOpenbox,
                                           x11test::Display::Wm::kXfwm4),
                         [](const ::testing::TestParamInfo<x11test::Display::Wm>& info) {
                           return std::string(x11test::WmName(info.param));
                         });

// The way a page brings an open window to the front: a command that ends at once, with the
// window's title. The window comes up over the one that was active, in one request.
TEST_P(ExecRaiseUnderEachWm, CommandThatEndsAtOnceRaisesTheOpenWindow) {
  x11test::Display display(GetParam());
  ASSERT_TRUE(display.ok()) << display.error();
  // Opens a test window and waits until the window manager has shown and focused it.
  auto open = [&](std::vector<std::string> args, unsigned& window) {
    args.insert(args.begin(), X11_CLIENT);
    auto client = std::make_unique<x11test::Process>(
        x11test::ProcessOptions{.argv = args, .env = {"DISPLAY=" + display.name()}});
    std::optional<std::string> line = client->ReadLine(x11test::kStartLimit);
    int pid = 0;
    EXPECT_TRUE(line && std::sscanf(line->c_str(), "window 0x%x pid %d", &window, &pid) == 2)
        << line.value_or("(no window)");
    EXPECT_TRUE(display.WaitUntil(
        [&] { return display.Viewable(window) && display.ActiveWindow() == window; }));
    return client;
  };
  unsigned editor = 0, other = 0;
  auto editorClient = open({"--pid", "1", "--net-name", "My Editor"}, editor);
  auto otherClient = open({}, other);
  ASSERT_LT(display.StackIndex(editor), display.StackIndex(other));

  RaisingServer s(display);
  auto reply = s.Exec(R"({"command":"true","raiseTitle":"My Editor"})");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_NE(reply->body.find("\"exitCode\":0"), std::string::npos) << reply->body;

  EXPECT_TRUE(s.server.WaitForStderr(foundLine(editor))) << s.server.Stderr();
  EXPECT_TRUE(display.WaitUntil([&] { return display.ActiveWindow() == editor; }))
      << s.server.Stderr();
  EXPECT_LT(display.StackIndex(other), display.StackIndex(editor));
  EXPECT_TRUE(s.server.WaitForStderr("active window now")) << s.server.Stderr();
  display.Sync();
  EXPECT_EQ(display.RequestsFor(editor), 1);
}

// The README's way to start a desktop program and leave it running: the command form that
// returns at once (output to /dev/null, input from /dev/null, in the background), then a command
// that ends at once with the window's title to bring it to the front once it is up.
TEST(ExecRaise, ProgramStartedInTheBackgroundIsLeftRunningAndRaisedByItsTitle) {
  x11test::Display display(x11test::Display::Wm::kOpenbox);
  ASSERT_TRUE(display.ok()) << display.error();
  e2e::TempDir t;
  // The test window stays open while its standard input is: a named pipe the test holds open.
  // Its first line (the window's id) goes to a file; the command form itself is the README's.
  const std::string hold = t / "hold", said = t / "window";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  int holdFd = ::open(hold.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holdFd, 0);
  const std::string program = std::string("sh -c 'exec ") + X11_CLIENT +
                              " --net-name \\\"Left running\\\" <" + hold + " >" + said + "'";

  unsigned window = 0;
  {
    RaisingServer s(display);
    auto reply = s.Exec("{\"command\":\"" + program + " >/dev/null 2>&1 </dev/null &\"}");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_NE(reply->body.find("\"stdout\":\"\",\"stderr\":\"\",\"exitCode\":0"), std::string::npos)
        << reply->body;
    // Nothing holds the command's output, so the reply does not wait out the 2-second rule.
    long durationMs = -1;
    size_t at = reply->body.find("\"durationMs\":");
    ASSERT_NE(at, std::string::npos) << reply->body;
    durationMs = std::stol(reply->body.substr(at + 13));
    EXPECT_LT(durationMs, 2000) << reply->body;

    ASSERT_TRUE(e2e::WaitFor([&] {
      auto line = e2e::ReadFile(said);
      return line && std::sscanf(line->c_str(), "window 0x%x", &window) == 1;
    }));
    EXPECT_TRUE(display.WaitUntil([&] { return display.Viewable(window); }));

    // Another window comes up over it; a command that ends at once brings it back by its title.
    auto other = std::make_unique<x11test::Process>(
        x11test::ProcessOptions{.argv = {X11_CLIENT}, .env = {"DISPLAY=" + display.name()}});
    std::optional<std::string> line = other->ReadLine(x11test::kStartLimit);
    unsigned otherWindow = 0;
    ASSERT_TRUE(line && std::sscanf(line->c_str(), "window 0x%x", &otherWindow) == 1);
    ASSERT_TRUE(display.WaitUntil([&] { return display.ActiveWindow() == otherWindow; }));
    reply = s.Exec(R"({"command":"true","raiseTitle":"Left running"})");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_TRUE(display.WaitUntil([&] { return display.ActiveWindow() == window; }))
        << s.server.Stderr();
  }  // the server is killed here

  // The program outlives the request and the server.
  display.Sync();
  EXPECT_TRUE(display.Viewable(window));
  ::close(holdFd);  // the test window closes at the end of its input
}

}  // namespace
