#include "xfocus/xfocus.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "xfocus/process_tree.h"

namespace xfocus {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWatchTime = std::chrono::seconds(15);           // how long a watch searches at most
constexpr auto kDialogTime = std::chrono::seconds(5);           // how long new dialogs count
constexpr auto kTick = std::chrono::milliseconds(50);           // search interval
constexpr int kActivationAttempts = 3;                          // activation attempts at most
constexpr auto kAttemptPause = std::chrono::milliseconds(150);  // pause between attempts
constexpr uint32_t kTitleLength = 512;   // 32-bit units asked for when reading a title
constexpr uint32_t kTypeListLength = 8;  // 32-bit units (atoms) of the window-type list
constexpr uint32_t kSourcePager = 2;     // EWMH source indication: acting for the user
constexpr uint32_t kActivationMask =
    XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;

// The debug switch: written once at program start, read by every watch.
std::atomic<bool> debugOn{false};
std::once_flag debugOnce;

// Writes one diagnostic line when the debug switch is on.
__attribute__((format(printf, 1, 2))) void debugf(const char* format, ...) {
  if (!debugOn.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  std::string line = "xfocus: " + base::VFormat(format, args);
  va_end(args);
  base::Log(line);
}

// The one-shot stop signal of a watch, shared by the watch thread and the stop function; the
// descriptor is closed when the last of them lets go, so a late stop never writes to a closed
// or reused descriptor.
class StopSignal {
 public:
  explicit StopSignal(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // Fires the signal on the first call; later calls do nothing. Never blocks.
  void Fire() {
    if (fired_.exchange(true)) return;
    uint64_t one = 1;
    // An eventfd counter that has been written once cannot be full, so this cannot block or fail.
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
  }

  // Readable once the signal has fired.
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  std::atomic<bool> fired_{false};
};

// libxcb, loaded by the first watch rather than at start: a server that never raises a window
// never maps it, nor the libraries it brings along.
struct Xcb {
  decltype(&::xcb_change_property) change_property;
  decltype(&::xcb_change_window_attributes) change_window_attributes;
  decltype(&::xcb_configure_window) configure_window;
  decltype(&::xcb_connect) connect;
  decltype(&::xcb_connection_has_error) connection_has_error;
  decltype(&::xcb_disconnect) disconnect;
  decltype(&::xcb_flush) flush;
  decltype(&::xcb_get_file_descriptor) get_file_descriptor;
  decltype(&::xcb_get_property) get_property;
  decltype(&::xcb_get_property_reply) get_property_reply;
  decltype(&::xcb_get_property_value) get_property_value;
  decltype(&::xcb_get_property_value_length) get_property_value_length;
  decltype(&::xcb_get_setup) get_setup;
  decltype(&::xcb_get_window_attributes) get_window_attributes;
  decltype(&::xcb_get_window_attributes_reply) get_window_attributes_reply;
  decltype(&::xcb_intern_atom) intern_atom;
  decltype(&::xcb_intern_atom_reply) intern_atom_reply;
  decltype(&::xcb_poll_for_event) poll_for_event;
  decltype(&::xcb_query_tree) query_tree;
  decltype(&::xcb_query_tree_children) query_tree_children;
  decltype(&::xcb_query_tree_children_length) query_tree_children_length;
  decltype(&::xcb_query_tree_reply) query_tree_reply;
  decltype(&::xcb_screen_next) screen_next;
  decltype(&::xcb_send_event) send_event;
  decltype(&::xcb_set_input_focus) set_input_focus;
  decltype(&::xcb_setup_roots_iterator) setup_roots_iterator;
};

const Xcb* xcb = nullptr;  // set once, before the first watch uses it

// Loads libxcb and its functions once; false (with the reason in `why`) when it cannot.
bool loadXcb(std::string& why) {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    void* handle = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      failure = ::dlerror();
      return;
    }
    static Xcb lib;
    // Each function by its name in the library: "xcb_" and the member's name.
#define QV_XCB_SYMBOL(name) \
  { "xcb_" #name, reinterpret_cast<void**>(&lib.name) }
    const std::pair<const char*, void**> symbols[] = {
        QV_XCB_SYMBOL(change_property),
        QV_XCB_SYMBOL(change_window_attributes),
        QV_XCB_SYMBOL(configure_window),
        QV_XCB_SYMBOL(connect),
        QV_XCB_SYMBOL(connection_has_error),
        QV_XCB_SYMBOL(disconnect),
        QV_XCB_SYMBOL(flush),
        QV_XCB_SYMBOL(get_file_descriptor),
        QV_XCB_SYMBOL(get_property),
        QV_XCB_SYMBOL(get_property_reply),
        QV_XCB_SYMBOL(get_property_value),
        QV_XCB_SYMBOL(get_property_value_length),
        QV_XCB_SYMBOL(get_setup),
        QV_XCB_SYMBOL(get_window_attributes),
        QV_XCB_SYMBOL(get_window_attributes_reply),
        QV_XCB_SYMBOL(intern_atom),
        QV_XCB_SYMBOL(intern_atom_reply),
        QV_XCB_SYMBOL(poll_for_event),
        QV_XCB_SYMBOL(query_tree),
        QV_XCB_SYMBOL(query_tree_children),
        QV_XCB_SYMBOL(query_tree_children_length),
        QV_XCB_SYMBOL(query_tree_reply),
        QV_XCB_SYMBOL(screen_next),
        QV_XCB_SYMBOL(send_event),
        QV_XCB_SYMBOL(set_input_focus),
        QV_XCB_SYMBOL(setup_roots_iterator),
    };
#undef QV_XCB_SYMBOL
    for (const auto& [name, slot] : symbols) {
      *slot = ::dlsym(handle, name);
      if (*slot == nullptr) {
        failure = std::string("libxcb.so.1 has no ") + name;
        return;
      }
    }
    xcb = &lib;
  });
  why = failure;
  return xcb != nullptr;
}

// The one owner of an X11 connection. The destructor closes it.
class Connection {
 public:
  explicit Connection(xcb_connection_t* c) : c_(c) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { xcb->disconnect(c_); }

  xcb_connection_t* get() const { return c_; }

 private:
  xcb_connection_t* c_;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A reply (or error) that xcb allocated with malloc.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The atoms a watch uses; 0 means "not available".
struct AtomSet {
  xcb_atom_t activeWindow;        // _NET_ACTIVE_WINDOW
  xcb_atom_t wmPid;               // _NET_WM_PID
  xcb_atom_t wmTransientFor;      // WM_TRANSIENT_FOR
  xcb_atom_t wmWindowType;        // _NET_WM_WINDOW_TYPE
  xcb_atom_t wmWindowTypeDialog;  // _NET_WM_WINDOW_TYPE_DIALOG
  xcb_atom_t netWmName;           // _NET_WM_NAME
  xcb_atom_t wmName;              // WM_NAME
};

using WindowSet = std::unordered_set<xcb_window_t>;

std::string connectionErrorText(int err) {
  switch (err) {
    case XCB_CONN_ERROR:
      return "no server answered, or it refused the connection";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "malformed display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen on the display";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "file descriptor passing failed";
    default:
      return "error " + std::to_string(err);
  }
}

// The root window of screen `screen`, 0 when the server has no such screen.
xcb_window_t rootOf(xcb_connection_t* c, int screen) {
  const xcb_setup_t* setup = xcb->get_setup(c);
  if (setup == nullptr || screen < 0) return 0;
  xcb_screen_iterator_t it = xcb->setup_roots_iterator(setup);
  for (int i = 0; i < screen && it.rem > 0; i++) xcb->screen_next(&it);
  return it.rem > 0 ? it.data->root : 0;
}

// InternAtom with only-if-exists False; 0 on any error.
xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_cookie_t cookie =
      xcb->intern_atom(c, /*only_if_exists=*/0, static_cast<uint16_t>(name.size()), name.data());
  xcb_generic_error_t* rawErr = nullptr;
  Reply<xcb_intern_atom_reply_t> reply(xcb->intern_atom_reply(c, cookie, &rawErr));
  Reply<xcb_generic_error_t> err(rawErr);
  if (err || !reply) return 0;
  return reply->atom;
}

// The children of `w` in stacking order, bottom-most first; null on error.
Reply<xcb_query_tree_reply_t> queryTree(xcb_connection_t* c, xcb_window_t w) {
  xcb_generic_error_t* rawErr = nullptr;
  Reply<xcb_query_tree_reply_t> reply(xcb->query_tree_reply(c, xcb->query_tree(c, w), &rawErr));
  Reply<xcb_generic_error_t> err(rawErr);
  if (err) return nullptr;
  return reply;
}

// GetProperty with delete False and long-offset 0; null on error.
Reply<xcb_get_property_reply_t> getProperty(xcb_connection_t* c, xcb_window_t w,
                                            xcb_atom_t property, xcb_atom_t type,
                                            uint32_t longLength) {
  xcb_get_property_cookie_t cookie =
      xcb->get_property(c, /*_delete=*/0, w, property, type, /*long_offset=*/0, longLength);
  xcb_generic_error_t* rawErr = nullptr;
  Reply<xcb_get_property_reply_t> reply(xcb->get_property_reply(c, cookie, &rawErr));
  Reply<xcb_generic_error_t> err(rawErr);
  if (err) return nullptr;
  return reply;
}

// The first 32-bit value of a format-32 property reply holding at least one; 0 otherwise.
uint32_t firstCard32(const Reply<xcb_get_property_reply_t>& reply) {
  if (!reply || reply->format != 32 || xcb->get_property_value_length(reply.get()) < 4) return 0;
  return *static_cast<const uint32_t*>(xcb->get_property_value(reply.get()));
}

// Adds `w` and, recursively, all its descendants to `seen`.
void markSeen(xcb_connection_t* c, xcb_window_t w, WindowSet& seen) {
  seen.insert(w);
  Reply<xcb_query_tree_reply_t> tree = queryTree(c, w);
  if (!tree) return;
  const xcb_window_t* children = xcb->query_tree_children(tree.get());
  int n = xcb->query_tree_children_length(tree.get());
  for (int i = 0; i < n; i++) markSeen(c, children[i], seen);
}

// Whether the window's map state is Viewable; false on error.
bool viewable(xcb_connection_t* c, xcb_window_t w) {
  xcb_generic_error_t* rawErr = nullptr;
  Reply<xcb_get_window_attributes_reply_t> reply(
      xcb->get_window_attributes_reply(c, xcb->get_window_attributes(c, w), &rawErr));
  Reply<xcb_generic_error_t> err(rawErr);
  return !err && reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

// The window's _NET_WM_PID, 0 when absent or unreadable.
int64_t windowPid(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pidAtom) {
  return firstCard32(getProperty(c, w, pidAtom, XCB_GET_PROPERTY_TYPE_ANY, 1));
}

// The raw bytes of the window's _NET_WM_NAME, else of its WM_NAME; empty when neither is a
// readable non-empty value.
std::string windowName(xcb_connection_t* c, xcb_window_t w, const AtomSet& atoms) {
  for (xcb_atom_t atom : {atoms.netWmName, atoms.wmName}) {
    if (atom == 0) continue;
    Reply<xcb_get_property_reply_t> reply =
        getProperty(c, w, atom, XCB_GET_PROPERTY_TYPE_ANY, kTitleLength);
    if (!reply) continue;
    int len = xcb->get_property_value_length(reply.get());
    if (len <= 0) continue;
    return std::string(static_cast<const char*>(xcb->get_property_value(reply.get())),
                       static_cast<size_t>(len));
  }
  return "";
}

// Whether the first eight entries of the window's type list hold the dialog type.
bool windowIsType(xcb_connection_t* c, xcb_window_t w, const AtomSet& atoms) {
  if (atoms.wmWindowType == 0 || atoms.wmWindowTypeDialog == 0) return false;
  Reply<xcb_get_property_reply_t> reply =
      getProperty(c, w, atoms.wmWindowType, XCB_GET_PROPERTY_TYPE_ANY, kTypeListLength);
  if (!reply || reply->format != 32) return false;
  const auto* types = static_cast<const uint32_t*>(xcb->get_property_value(reply.get()));
  int n = xcb->get_property_value_length(reply.get()) / 4;
  for (int i = 0; i < n; i++) {
    if (types[i] == atoms.wmWindowTypeDialog) return true;
  }
  return false;
}

// The matching rules, tried in order: viewable, process ancestry, exact title, new dialog.
bool matchWindow(xcb_connection_t* c, xcb_window_t w, bool seen, int pid, const std::string& title,
                 bool dialog, const AtomSet& atoms) {
  if (!viewable(c, w)) return false;
  // Process 1 is never compared: every process descends from it.
  for (int64_t p = windowPid(c, w, atoms.wmPid); p > 1; p = parentPid(p)) {
    if (p == pid) return true;
  }
  if (!title.empty() && windowName(c, w, atoms) == title) return true;
  if (dialog && !seen && windowIsType(c, w, atoms)) return true;
  return false;
}

// Depth-first search below `w`, each window before its descendants, siblings bottom-most
// first; the first accepted window, 0 when none is.
xcb_window_t scan(xcb_connection_t* c, xcb_window_t w, const WindowSet& seen, int pid,
                  const std::string& title, bool dialog, const AtomSet& atoms) {
  Reply<xcb_query_tree_reply_t> tree = queryTree(c, w);
  if (!tree) return 0;
  const xcb_window_t* children = xcb->query_tree_children(tree.get());
  int n = xcb->query_tree_children_length(tree.get());
  for (int i = 0; i < n; i++) {
    xcb_window_t child = children[i];
    if (matchWindow(c, child, seen.contains(child), pid, title, dialog, atoms)) return child;
    if (xcb_window_t found = scan(c, child, seen, pid, title, dialog, atoms)) return found;
  }
  return 0;
}

// The root's _NET_ACTIVE_WINDOW, 0 when absent or unreadable.
xcb_window_t activeWindow(xcb_connection_t* c, xcb_window_t root, xcb_atom_t activeAtom) {
  return firstCard32(getProperty(c, root, activeAtom, XCB_ATOM_WINDOW, 1));
}

// Asks the window manager to activate `w`, as a pager acting for the user would.
void sendActiveWindow(xcb_connection_t* c, xcb_window_t root, xcb_window_t w,
                      xcb_atom_t activeAtom) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = w;
  event.type = activeAtom;
  event.data.data32[0] = kSourcePager;
  event.data.data32[1] = XCB_CURRENT_TIME;
  event.data.data32[2] = 0;  // the requester's active window: none
  xcb->send_event(c, /*propagate=*/0, root, kActivationMask, reinterpret_cast<const char*>(&event));
}

// Reads what has arrived on the connection without blocking; true when a change of the root's
// _NET_ACTIVE_WINDOW was among it. Other events, and the errors of requests sent without a
// reply, are dropped.
bool activeWindowChanged(xcb_connection_t* c, xcb_window_t root, xcb_atom_t activeAtom) {
  bool changed = false;
  while (xcb_generic_event_t* raw = xcb->poll_for_event(c)) {
    Reply<xcb_generic_event_t> event(raw);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
    changed = changed || (notify->window == root && notify->atom == activeAtom);
  }
  return changed;
}

// Waits until the root's _NET_ACTIVE_WINDOW names `w`, or at most `limit`; true when it does.
// The window manager handles an activation request some milliseconds after it was sent, so the
// property is read at once and then after each change that the server reports.
bool awaitActive(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, xcb_atom_t activeAtom,
                 Clock::duration limit) {
  const Clock::time_point until = Clock::now() + limit;
  for (bool read = true;;) {
    if (read && activeWindow(c, root, activeAtom) == w) return true;
    // A reply just awaited may have brought the change with it: look at what is queued before
    // waiting on the socket.
    read = activeWindowChanged(c, root, activeAtom);
    if (read) continue;
    if (xcb->connection_has_error(c)) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = xcb->get_file_descriptor(c), .events = POLLIN};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

// Ties `w` to the active window, then asks for its activation and raises and focuses it
// directly, up to three times until the window manager reports it active. A stop signal does
// not cut this short: an activation that has begun is completed.
void activate(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, const AtomSet& atoms) {
  if (atoms.wmTransientFor != 0) {
    xcb_window_t active = activeWindow(c, root, atoms.activeWindow);
    if (active != 0 && active != w) {
      xcb->change_property(c, XCB_PROP_MODE_REPLACE, w, atoms.wmTransientFor, XCB_ATOM_WINDOW, 32,
                           1, &active);
    }
  }
  // Changes of the root's properties are reported from here on, before the first request is
  // sent, so the window manager's answer to it cannot be missed. Event masks are kept per
  // client: this takes nothing from the window manager's own selection on the root.
  const uint32_t propertyChanges = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb->change_window_attributes(c, root, XCB_CW_EVENT_MASK, &propertyChanges);
  for (int attempt = 1;; attempt++) {
    sendActiveWindow(c, root, w, atoms.activeWindow);
    uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb->configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb->set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    // These requests have no reply; without a flush the last attempt would never leave.
    xcb->flush(c);
    if (attempt == kActivationAttempts) return;
    if (awaitActive(c, root, w, atoms.activeWindow, kAttemptPause)) return;
  }
}

enum class Wake { kTick, kStop, kFailed };

// Waits for the next tick or the stop signal. Ticks that fell due meanwhile are dropped.
Wake waitTick(int tickFd, int stopFd) {
  for (;;) {
    pollfd fds[2] = {{.fd = stopFd, .events = POLLIN}, {.fd = tickFd, .events = POLLIN}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wake::kFailed;
    }
    if (fds[0].revents != 0) return Wake::kStop;
    if ((fds[1].revents & POLLIN) == 0) return Wake::kFailed;
    uint64_t expirations;
    if (::read(tickFd, &expirations, sizeof expirations) == sizeof expirations) return Wake::kTick;
    if (errno != EAGAIN && errno != EINTR) return Wake::kFailed;
  }
}

// The watch thread. Everything it makes (connection, tick) is released on every way out.
void watch(int pid, std::string title, std::string display, std::shared_ptr<StopSignal> stop,
           const RaisedFn& onRaised) {
  debugf("watch start pid=%d title=%s", pid, base::Quote(title).c_str());
  if (std::string why; !loadXcb(why)) {
    debugf("no X11 library: %s", why.c_str());
    return;
  }
  int screen = 0;
  Connection conn(xcb->connect(display.c_str(), &screen));
  xcb_connection_t* c = conn.get();
  if (int err = xcb->connection_has_error(c)) {
    debugf("connecting to display %s failed: %s", base::Quote(display).c_str(),
           connectionErrorText(err).c_str());
    return;
  }
  xcb_window_t root = rootOf(c, screen);
  if (root == 0) return;

  // Braced initialisers are evaluated in order: the atoms are interned one after another.
  const AtomSet atoms{
      .activeWindow = internAtom(c, "_NET_ACTIVE_WINDOW"),
      .wmPid = internAtom(c, "_NET_WM_PID"),
      .wmTransientFor = internAtom(c, "WM_TRANSIENT_FOR"),
      .wmWindowType = internAtom(c, "_NET_WM_WINDOW_TYPE"),
      .wmWindowTypeDialog = internAtom(c, "_NET_WM_WINDOW_TYPE_DIALOG"),
      .netWmName = internAtom(c, "_NET_WM_NAME"),
      .wmName = internAtom(c, "WM_NAME"),
  };
  if (atoms.activeWindow == 0 || atoms.wmPid == 0) return;

  WindowSet seen;
  markSeen(c, root, seen);

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + kWatchTime;
  const Clock::time_point dialogDeadline = start + kDialogTime;
  base::UniqueFd tick(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!tick) return;
  constexpr long kTickNs = std::chrono::nanoseconds(kTick).count();
  const itimerspec every{.it_interval = {.tv_sec = 0, .tv_nsec = kTickNs},
                         .it_value = {.tv_sec = 0, .tv_nsec = kTickNs}};
  if (::timerfd_settime(tick.get(), 0, &every, nullptr) != 0) return;

  // One search of the whole tree, and the activation of what it finds; true when the watch is
  // over because a window was activated or the connection is gone.
  auto search = [&] {
    const bool dialog = Clock::now() < dialogDeadline;
    xcb_window_t found = scan(c, root, seen, pid, title, dialog, atoms);
    if (int err = xcb->connection_has_error(c)) {
      // Every later request would fail the same way.
      debugf("connection to display %s lost: %s", base::Quote(display).c_str(),
             connectionErrorText(err).c_str());
      return true;
    }
    if (found == 0) return false;
    debugf("found window 0x%x for pid %d, activating", found, pid);
    activate(c, root, found, atoms);
    // Read whether or not anyone will see the line: it also waits until the server has
    // processed the activation before the connection closes.
    xcb_window_t active = activeWindow(c, root, atoms.activeWindow);
    debugf("active window now 0x%x", active);
    if (onRaised) onRaised(found, windowName(c, found, atoms));
    return true;
  };

  // A title may name a window that is open already. It is looked for at once, before the first
  // wait: a command that ends within milliseconds is stopped before the first tick, and the
  // stop is only taken at a wait, so this search always runs. A new process has no window yet,
  // so a watch without a title waits for the first tick.
  if (!title.empty() && search()) return;
  for (;;) {
    if (Clock::now() >= deadline) {
      debugf("timed out waiting for window of pid %d", pid);
      return;
    }
    switch (waitTick(tick.get(), stop->fd())) {
      case Wake::kStop:
        debugf("stopped early pid=%d", pid);
        return;
      case Wake::kFailed:
        return;
      case Wake::kTick:
        break;
    }
    if (search()) return;
  }
}

// The thread body: a watch must never bring the program down.
void runWatch(int pid, std::string title, std::string display, std::shared_ptr<StopSignal> stop,
              RaisedFn onRaised) {
  try {
    watch(pid, std::move(title), std::move(display), std::move(stop), onRaised);
  } catch (...) {
    // Out of memory while searching: the raiser is best effort, so the watch just ends.
  }
}

}  // namespace

void InitDebug() {
  std::call_once(debugOnce, [] {
    const char* v = std::getenv("XFOCUS_DEBUG");
    debugOn.store(v != nullptr && *v != '\0', std::memory_order_relaxed);
  });
}

WatchHandle::WatchHandle(std::function<void()> stop)
    : state_(std::make_unique<State>(std::move(stop))) {}

WatchHandle& WatchHandle::operator=(WatchHandle&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void WatchHandle::Stop() {
  if (state_ && state_->stop) std::call_once(state_->once, state_->stop);
}

WatchHandle Watch(int pid, std::string title) { return WatchAndReport(pid, std::move(title), {}); }

WatchHandle WatchAndReport(int pid, std::string title, RaisedFn onRaised) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return {};
  base::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return {};
  auto stop = std::make_shared<StopSignal>(std::move(fd));
  try {
    std::thread(runWatch, pid, std::move(title), std::string(display), stop, std::move(onRaised))
        .detach();
  } catch (const std::system_error&) {
    // No thread to be had: the window is simply not raised.
    return {};
  }
  return WatchHandle([stop] { stop->Fire(); });
}

}  // namespace xfocus
