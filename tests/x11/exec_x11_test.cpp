// A program started through /api/exec with a raiseTitle is brought to the front: the server,
// started with DISPLAY naming a private Xvfb with openbox, asks the window manager to activate
// the window whose title matches, though its _NET_WM_PID says nothing about the command.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness.h"
#include "x11_harness.h"

namespace {

TEST(ExecRaise, WindowWithTheRaiseTitleBecomesActive) {
  x11test::Display display(x11test::Display::Wm::kOpenbox);
  ASSERT_TRUE(display.ok()) << display.error();
  e2e::TempDir app, config;
  e2e::MakeAppFolder(app.path());
  e2e::Process server({
      .args = {"-port", "0", "-no-browser", "-dir", app.path()},
      .env = {{"XDG_CONFIG_HOME", config.path()}, {"DISPLAY", display.name()}, {"XFOCUS_DEBUG", "1"}},
  });
  auto banner = server.WaitForBanner();
  ASSERT_TRUE(banner);

  // The client keeps its window open while its standard input is; pid 1 keeps the process
  // rule out of play, so only the title can find the window.
  std::string command = std::string("sleep 2 | ") + X11_CLIENT + " --pid 1 --net-name 'Raise me'";
  std::string body = "{\"command\":\"" + command + "\",\"raiseTitle\":\"Raise me\"}";
  auto reply = e2e::RoundTrip(banner->port,
                              e2e::BuildRequest("POST", "/api/exec", banner->port,
                                                {{"X-QuoVenk-Token", banner->token}}, body));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  unsigned window = 0;
  size_t at = reply->body.find("window 0x");
  ASSERT_NE(at, std::string::npos) << reply->body;
  ASSERT_EQ(std::sscanf(reply->body.c_str() + at, "window 0x%x", &window), 1);

  char found[64];
  std::snprintf(found, sizeof found, "found window 0x%x for pid", window);
  EXPECT_TRUE(server.WaitForStderr(found)) << server.Stderr();
  display.Sync();
  EXPECT_GE(display.RequestsFor(window), 1);
  bool wasActive = false;
  for (const auto& change : display.activeChanges()) wasActive |= change.window == window;
  EXPECT_TRUE(wasActive);
}

}  // namespace
