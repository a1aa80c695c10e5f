#include "x11_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace x11test {
namespace {

constexpr auto kStopGrace = std::chrono::seconds(3);          // from SIGTERM to SIGKILL
constexpr auto kProbeLimit = std::chrono::milliseconds(500);  // for openbox to focus a probe

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Appends what `fd` has to offer within `waitMs` to `buf`; false at end of file or error.
bool readSome(int fd, std::string& buf, int waitMs) {
  pollfd p{.fd = fd, .events = POLLIN};
  int n = ::poll(&p, 1, waitMs);
  if (n <= 0) return true;
  char chunk[4096];
  ssize_t r = ::read(fd, chunk, sizeof chunk);
  if (r > 0) {
    buf.append(chunk, static_cast<size_t>(r));
    return true;
  }
  return r < 0 && (errno == EAGAIN || errno == EINTR);
}

template <class T>
struct Freed {
  T* p;
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace

Process::Process(const ProcessOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2] = {-1, -1};
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (options.captureStderr && ::pipe2(errPipe, O_CLOEXEC) != 0) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  if (options.quietStdout) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  }
  if (options.captureStderr) {
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (options.passFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.passFd, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view entry = *e;
    bool replaced = false;
    for (const std::string& o : options.env) {
      replaced = replaced || entry.substr(0, entry.find('=')) == o.substr(0, o.find('='));
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (rc == 0) pid_ = pid;
}

Process::~Process() {
  Stop();
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::WriteLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  if (in_ >= 0) [[maybe_unused]]
    ssize_t n = ::write(in_, text.data(), text.size());
}

void Process::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<std::string> Process::ReadLine(Clock::duration limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    size_t nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    if (!readSome(out_, outBuf_, remainingMs(deadline))) return std::nullopt;
  }
}

const std::string& Process::Stderr() {
  while (err_ >= 0) {
    pollfd p{.fd = err_, .events = POLLIN};
    if (::poll(&p, 1, 0) <= 0) break;
    char chunk[4096];
    ssize_t r = ::read(err_, chunk, sizeof chunk);
    if (r <= 0) break;
    errBuf_.append(chunk, static_cast<size_t>(r));
  }
  return errBuf_;
}

bool Process::WaitForStderr(std::string_view needle, Clock::duration limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (errBuf_.find(needle) != std::string::npos) return true;
    if (err_ < 0 || Clock::now() >= deadline) return false;
    if (!readSome(err_, errBuf_, remainingMs(deadline))) {
      return errBuf_.find(needle) != std::string::npos;
    }
  }
}

std::optional<int> Process::Wait(Clock::duration limit) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (r < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::Stop() {
  if (pid_ <= 0 || stopped_) return;
  stopped_ = true;
  ::kill(-pid_, SIGTERM);
  if (!reaped_) {
    Wait(kStopGrace);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
  }
  // Whatever else is left of the group (descendants of a client) goes too.
  ::kill(-pid_, SIGKILL);
}

Display::Display(Wm wm) {
  int displayPipe[2];
  if (::pipe2(displayPipe, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // Xvfb picks a free display number itself and writes it to descriptor 3 once it is ready.
  xvfb_ = std::make_unique<Process>(ProcessOptions{
      .argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
      .quietStdout = true,
      .passFd = displayPipe[1]});
  ::close(displayPipe[1]);
  std::string number;
  Clock::time_point deadline = Clock::now() + kStartLimit;
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (!readSome(displayPipe[0], number, remainingMs(deadline))) break;
  }
  ::close(displayPipe[0]);
  if (!xvfb_->ok() || number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not start (is the xvfb package installed?)";
    return;
  }
  name_ = ":";
  name_.append(number, 0, number.find('\n'));

  int screen = 0;
  xcb_connection_t* c = xcb_connect(name_.c_str(), &screen);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    error_ = "cannot connect to Xvfb on " + name_;
    return;
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  conn_ = c;
  activeAtom_ = Atom("_NET_ACTIVE_WINDOW");
  uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &mask);

  if (wm != Wm::kNone && !startWm(wm)) {
    error_ = wm == Wm::kOpenbox
                 ? "openbox did not start (is the openbox package installed?)"
                 : "xfwm4 did not start (are the xfwm4 and dbus packages installed?)";
    xcb_disconnect(conn_);
    conn_ = nullptr;
    return;
  }
}

bool Display::startWm(Wm wm) {
  if (wm == Wm::kOpenbox) {
    wm_ = std::make_unique<Process>(
        ProcessOptions{.argv = {"openbox", "--sm-disable", "--config-file", OPENBOX_RC},
                       .env = {"DISPLAY=" + name_},
                       .quietStdout = true});
  } else {
    // xfwm4 reads its settings from the xfconf service, found over the session bus and reading
    // its files below XDG_CONFIG_HOME: a private bus and folder keep the machine's out.
    std::string dir = (std::filesystem::temp_directory_path() / "xfwm4-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return false;
    configDir_ = dir;
    std::error_code ec;
    std::filesystem::path channels = configDir_ + "/xfce4/xfconf/xfce-perchannel-xml";
    std::filesystem::create_directories(channels, ec);
    std::filesystem::copy_file(XFWM4_SETTINGS, channels / "xfwm4.xml", ec);
    if (ec) return false;
    wm_ = std::make_unique<Process>(ProcessOptions{
        .argv = {"dbus-run-session", "--", "xfwm4", "--compositor=off", "--sm-client-disable"},
        .env = {"DISPLAY=" + name_, "XDG_CONFIG_HOME=" + configDir_,
                "XDG_CACHE_HOME=" + configDir_ + "/cache", "XDG_DATA_HOME=" + configDir_ + "/data",
                "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"},
        .quietStdout = true});
  }
  if (!wm_->ok()) return false;
  // A window manager takes the WM_S0 selection and manages windows well before it is done
  // starting, but a window it manages meanwhile may stay unmapped and is not focused: it is
  // ready once it focuses a fresh probe window.
  xcb_connection_t* c = conn_;
  Clock::time_point deadline = Clock::now() + kStartLimit;
  while (Clock::now() < deadline) {
    xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root_, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c, probe);
    xcb_flush(c);
    bool ready = WaitUntil([&] { return ActiveWindow() == probe; }, kProbeLimit);
    xcb_destroy_window(c, probe);
    WaitUntil([&] { return StackIndex(probe) < 0; }, kStartLimit);
    if (ready) return true;
  }
  return false;
}

Display::~Display() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
  wm_.reset();
  xvfb_.reset();
  if (!configDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(configDir_, ec);
  }
}

void Display::KillServer() {
  wm_.reset();
  xvfb_.reset();
}

xcb_atom_t Display::Atom(const std::string& name) {
  Freed<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr)};
  return r ? r->atom : 0;
}

std::optional<uint32_t> Display::Card32(xcb_window_t w, const std::string& property) {
  Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, w, Atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
      nullptr)};
  if (!r || r->format != 32 || xcb_get_property_value_length(r.p) < 4) return std::nullopt;
  return *static_cast<uint32_t*>(xcb_get_property_value(r.p));
}

bool Display::Viewable(xcb_window_t w) {
  Freed<xcb_get_window_attributes_reply_t> r{
      xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr)};
  return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

xcb_window_t Display::ActiveWindow() { return Card32(root_, "_NET_ACTIVE_WINDOW").value_or(0); }

void Display::SetActiveWindow(xcb_window_t w) {
  if (w == 0) {
    xcb_delete_property(conn_, root_, activeAtom_);
  } else {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, activeAtom_, XCB_ATOM_WINDOW, 32, 1,
                        &w);
  }
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void Display::RequestActivation(xcb_window_t w) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = w;
  event.type = activeAtom_;
  event.data.data32[0] = 2;
  xcb_send_event(conn_, 0, root_,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(conn_);
}

int Display::StackIndex(xcb_window_t w) {
  // Climb to the child of the root that holds `w` (openbox puts managed windows in frames).
  xcb_window_t top = w;
  for (;;) {
    Freed<xcb_query_tree_reply_t> t{
        xcb_query_tree_reply(conn_, xcb_query_tree(conn_, top), nullptr)};
    if (!t) return -1;
    if (t->parent == root_ || t->parent == 0) break;
    top = t->parent;
  }
  Freed<xcb_query_tree_reply_t> t{
      xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr)};
  if (!t) return -1;
  const xcb_window_t* children = xcb_query_tree_children(t.p);
  for (int i = 0; i < xcb_query_tree_children_length(t.p); i++) {
    if (children[i] == top) return i;
  }
  return -1;
}

void Display::handle(xcb_generic_event_t* event) {
  Clock::time_point now = Clock::now();
  switch (event->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE: {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
      if (m->type == activeAtom_) requests_.push_back({now, m->window, m->data.data32[0]});
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
      if (p->window == root_ && p->atom == activeAtom_) {
        activeChanges_.push_back({now, ActiveWindow()});
      }
      break;
    }
    default:
      break;
  }
}

void Display::Pump(Clock::duration limit) {
  auto drain = [&] {
    bool any = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      handle(e);
      std::free(e);
      any = true;
    }
    return any;
  };
  // Events may already sit in xcb's queue (read while waiting for a reply): the socket would
  // not show them.
  if (drain() || limit <= Clock::duration::zero()) return;
  int waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(limit).count());
  pollfd p{.fd = xcb_get_file_descriptor(conn_), .events = POLLIN};
  ::poll(&p, 1, waitMs);
  drain();
}

void Display::Sync() {
  // The server answers in order: events it queued for us earlier arrive before the reply.
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  Pump(Clock::duration::zero());
}

bool Display::WaitUntil(const std::function<bool()>& done, Clock::duration limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    Pump(std::chrono::milliseconds(0));
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    Pump(std::chrono::milliseconds(5));
  }
}

int Display::RequestsFor(xcb_window_t w, size_t since) const {
  int n = 0;
  for (size_t i = since; i < requests_.size(); i++) n += requests_[i].window == w;
  return n;
}

const char* WmName(Display::Wm wm) {
  switch (wm) {
    case Display::Wm::kNone:
      return "None";
    case Display::Wm::kOpenbox:
      return "Openbox";
    case Display::Wm::kXfwm4:
      return "Xfwm4";
  }
  return "?";
}

void PrintTo(Display::Wm wm, std::ostream* out) { *out << WmName(wm); }

}  // namespace x11test
