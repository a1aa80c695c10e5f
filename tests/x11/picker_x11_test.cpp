// The folder picker with the real zenity on a private Xvfb display managed by openbox: the
// program starts with no folder known, the dialog comes up and is brought to the front by the
// program, and xdotool answers it like a user at the keyboard.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "harness.h"
#include "x11_harness.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTitle = "Please select the quovenk folder:";
constexpr std::string_view kQuestion = "Please enter the path to the quovenk folder: ";
constexpr std::string_view kTryAgain = "Try again.\n";
constexpr auto kDialogLimit = 60s;  // for zenity to come up and be activated
// The file chooser drops keys that arrive while it switches to its location entry after the
// leading "/", so the folder is typed at a pace it keeps up with.
constexpr char kTypingDelayMs[] = "60";
// A typed path that lost keys nonetheless comes back as an answer that is no folder, upon
// which the program opens the dialog again: the folder is typed again, this many times at most.
constexpr int kTypingAttempts = 3;

// The text of a string property of `w` (_NET_WM_NAME, WM_NAME); nullopt when absent.
std::optional<std::string> stringProperty(x11test::Display& d, xcb_window_t w,
                                          const std::string& name) {
  xcb_get_property_cookie_t cookie =
      xcb_get_property(d.conn(), 0, w, d.Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(d.conn(), cookie, nullptr);
  if (reply == nullptr) return std::nullopt;
  std::optional<std::string> text;
  if (reply->format == 8 && reply->type != XCB_NONE) {
    text.emplace(static_cast<const char*>(xcb_get_property_value(reply)),
                 static_cast<size_t>(xcb_get_property_value_length(reply)));
  }
  free(reply);
  return text;
}

int count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

class PickerX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << display_.error();
    e2e::MakeAppFolder(app());
    // PATH holds the real zenity and nothing else, so no kdialog of the machine takes part.
    auto zenity = base::LookPath("zenity");
    ASSERT_TRUE(zenity) << zenity.error().Text();
    e2e::WriteFile(t_ / "bin/.keep", "");
    ASSERT_EQ(::symlink(zenity->c_str(), (t_ / "bin/zenity").c_str()), 0);
  }

  std::string app() const { return t_ / "app"; }

  e2e::ProcessOptions Options(std::optional<std::string> stdinText = std::nullopt) const {
    return {
        .args = {"-no-browser"},
        .env = {{"PATH", t_ / "bin"},
                {"DISPLAY", display_.name()},
                {"XDG_CONFIG_HOME", t_ / "config"},
                {"HOME", t_ / "home"},
                // zenity runs only if the program's x11 back-end setting replaces this one.
                {"GDK_BACKEND", "wayland"},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"XFOCUS_DEBUG", std::nullopt},
                // Keep GTK from looking for a settings daemon and an accessibility bus.
                {"GSETTINGS_BACKEND", "memory"},
                {"NO_AT_BRIDGE", "1"}},
        .stdinText = std::move(stdinText),
    };
  }

  // Waits until the program has asked the window manager to activate a new dialog window (one
  // more than `seen` activation requests) and that window is the active one, then checks it is
  // the dialog of the program's zenity child. Returns the window, or 0 after a failure.
  xcb_window_t WaitRaisedDialog(e2e::Process& program, size_t seen) {
    xcb_window_t dialog = 0;
    bool raised = display_.WaitUntil(
        [&] {
          const auto& requests = display_.activationRequests();
          if (requests.size() <= seen) return false;
          dialog = requests.back().window;
          return display_.ActiveWindow() == dialog;
        },
        kDialogLimit);
    if (!raised) {
      ADD_FAILURE() << "no dialog was activated; stdout: " << program.Stdout()
                    << " stderr: " << program.Stderr();
      return 0;
    }
    const auto& request = display_.activationRequests().back();
    EXPECT_EQ(request.source, 2u) << "activation asked for as a pager acting for the user";
    EXPECT_EQ(stringProperty(display_, dialog, "_NET_WM_NAME"), kTitle);
    std::optional<uint32_t> pid = display_.Card32(dialog, "_NET_WM_PID");
    EXPECT_TRUE(pid);
    std::vector<pid_t> children = program.Children();
    EXPECT_EQ(children.size(), 1u);
    if (pid && !children.empty()) {
      EXPECT_EQ(static_cast<pid_t>(*pid), children.front());
    }
    return dialog;
  }

  // Runs xdotool with `args` against the test display.
  void Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    x11test::Process xdotool(
        {.argv = args, .env = {"DISPLAY=" + display_.name()}, .quietStdout = true});
    ASSERT_TRUE(xdotool.ok());
    EXPECT_EQ(xdotool.Wait(), 0);
  }

  x11test::Display display_{x11test::Display::Wm::kOpenbox};
  e2e::TempDir t_;
};

TEST_F(PickerX11, FolderTypedIntoTheRaisedDialogIsServed) {
  e2e::Process program(Options());
  size_t seen = 0;
  bool answered = false;
  for (int attempt = 1; attempt <= kTypingAttempts && !answered; attempt++) {
    SCOPED_TRACE(attempt);
    ASSERT_NE(WaitRaisedDialog(program, seen), 0u);
    int retries = count(program.Stdout(), kTryAgain);
    // With the trailing slash the file chooser takes the folder itself at the first Return.
    Xdotool({"type", "--delay", kTypingDelayMs, app() + "/"});
    Xdotool({"key", "Return"});
    ASSERT_TRUE(e2e::WaitFor([&] {
      std::string out = program.Stdout();
      return out.find(" is running ") != std::string::npos || count(out, kTryAgain) > retries;
    })) << program.Stdout();
    answered = count(program.Stdout(), kTryAgain) == retries;
    // Requests about this dialog have all arrived by now; the next dialog's come after them.
    display_.Pump(0ms);
    seen = display_.activationRequests().size();
  }
  ASSERT_TRUE(answered) << program.Stdout();

  auto banner = program.WaitForBanner();
  ASSERT_TRUE(banner) << program.Stdout() << program.Stderr();
  EXPECT_EQ(program.Stdout().find(kQuestion), std::string::npos);
  auto index = e2e::RoundTrip(banner->port, e2e::BuildRequest("GET", "/", banner->port));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, e2e::kIndexHtml);
  EXPECT_NE(program.Stderr().find("quovenk dir: " + app() + "\n"), std::string::npos)
      << program.Stderr();
  // The dialog has been waited for.
  EXPECT_TRUE(program.Children().empty());
}

TEST_F(PickerX11, EscapeInTheDialogLeadsToTheConsoleQuestion) {
  e2e::Process program(Options(app() + "\n"));
  ASSERT_NE(WaitRaisedDialog(program, 0), 0u);
  EXPECT_EQ(program.Stdout(), "");
  Xdotool({"key", "Escape"});

  auto banner = program.WaitForBanner();
  ASSERT_TRUE(banner) << program.Stdout() << program.Stderr();
  EXPECT_EQ(program.Stdout().rfind(kQuestion, 0), 0u) << program.Stdout();
  auto index = e2e::RoundTrip(banner->port, e2e::BuildRequest("GET", "/", banner->port));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, e2e::kIndexHtml);
  EXPECT_TRUE(program.Children().empty());
}

}  // namespace
