#pragma once

// Support for tests against a real X server: child processes with pipes, a private Xvfb display
// with or without a window manager (openbox or xfwm4), and an observing connection that records
// what reaches the root window.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace x11test {

using Clock = std::chrono::steady_clock;

constexpr auto kStartLimit = std::chrono::seconds(10);  // for a server or a client to come up
constexpr auto kEventLimit = std::chrono::seconds(10);  // for an expected event or line

// How a test child is started.
struct ProcessOptions {
  std::vector<std::string> argv;  // program (looked up on PATH) and arguments
  std::vector<std::string> env;   // "NAME=value" entries replacing the inherited ones
  bool captureStderr = false;     // false: standard error goes to /dev/null
  bool quietStdout = false;       // true: standard output goes to /dev/null
  int passFd = -1;                // handed to the child as descriptor 3 when not -1
};

// A child process in a process group of its own, with pipes to its standard input and output
// (and error). The destructor ends the whole group (SIGTERM, then SIGKILL) and waits for it.
class Process {
 public:
  explicit Process(const ProcessOptions& options);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Whether the process was started.
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void WriteLine(std::string_view line);
  void CloseStdin();
  // The next line of standard output without its newline; nullopt at end of file or after
  // `limit`.
  std::optional<std::string> ReadLine(Clock::duration limit = kEventLimit);
  // Everything read from standard error so far, after reading what is available now.
  const std::string& Stderr();
  // Polls standard error until it holds `needle`.
  bool WaitForStderr(std::string_view needle, Clock::duration limit = kEventLimit);
  // The exit status once the process has ended; nullopt when it has not after `limit` or was
  // killed by a signal.
  std::optional<int> Wait(Clock::duration limit = kEventLimit);
  // Ends the group: SIGTERM, after a grace period SIGKILL; then waits.
  void Stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool stopped_ = false;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuf_;
  std::string errBuf_;
};

// What the observing connection saw at the root window.
struct ActiveChange {
  Clock::time_point when;  // when the change reached the observer
  xcb_window_t window;     // the root's _NET_ACTIVE_WINDOW afterwards (0 when absent)
};
struct ActivationRequest {
  Clock::time_point when;  // when the client message reached the observer
  xcb_window_t window;     // the window to activate
  uint32_t source;         // data[0]: the source indication
};

// A private X server on a free display number, optionally with a window manager, plus one
// connection of the test's own that watches the root window. The destructor stops both servers
// and removes the window manager's private configuration folder.
class Display {
 public:
  // The window manager: none, openbox with its defaults, or xfwm4 with focus-stealing
  // prevention on (in a D-Bus session of its own, which its settings service needs).
  enum class Wm { kNone, kOpenbox, kXfwm4 };

  explicit Display(Wm wm);
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  ~Display();

  // Whether the server (and window manager) came up; otherwise `error()` says why.
  bool ok() const { return conn_ != nullptr; }
  const std::string& error() const { return error_; }
  // The display name (":N") to put in DISPLAY.
  const std::string& name() const { return name_; }
  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t root() const { return root_; }

  // Ends the X server (and the window manager) at once; only the destructor may follow.
  void KillServer();

  xcb_atom_t Atom(const std::string& name);
  // The first 32-bit value of a property of `w`, nullopt when absent.
  std::optional<uint32_t> Card32(xcb_window_t w, const std::string& property);
  bool Viewable(xcb_window_t w);
  // The root's _NET_ACTIVE_WINDOW, 0 when absent.
  xcb_window_t ActiveWindow();
  // Sets (or with 0 deletes) the root's _NET_ACTIVE_WINDOW, as a window manager would.
  void SetActiveWindow(xcb_window_t w);
  // Asks the window manager to activate `w`, as a pager does.
  void RequestActivation(xcb_window_t w);
  // The position of the top-level window holding `w` among the root's children, bottom-most
  // first; -1 when it is not found.
  int StackIndex(xcb_window_t w);

  // Reads every event the server sent before now: what other clients' requests, already
  // processed, caused has then been recorded.
  void Sync();
  // Reads the events that have arrived, waiting up to `limit` for the first.
  void Pump(Clock::duration limit);
  // Pumps events until `done` answers true; false after `limit`.
  bool WaitUntil(const std::function<bool()>& done, Clock::duration limit = kEventLimit);

  const std::vector<ActiveChange>& activeChanges() const { return activeChanges_; }
  const std::vector<ActivationRequest>& activationRequests() const { return requests_; }
  // The activation requests seen for `w`, from the `since`th request on (window ids are reused
  // once a client has gone).
  int RequestsFor(xcb_window_t w, size_t since = 0) const;

 private:
  void handle(xcb_generic_event_t* event);
  // Starts the window manager and waits until it focuses new windows; false when it does not.
  bool startWm(Wm wm);

  std::string name_;
  std::string configDir_;  // the window manager's private configuration folder, if any
  std::string error_;
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> wm_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t activeAtom_ = 0;
  std::vector<ActiveChange> activeChanges_;
  std::vector<ActivationRequest> requests_;
};

// The window manager's name as test names show it ("Openbox").
const char* WmName(Display::Wm wm);
// Lets the test framework print a window manager by its name.
void PrintTo(Display::Wm wm, std::ostream* out);

}  // namespace x11test
