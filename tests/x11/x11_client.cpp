// A tiny X11 client for the window raiser's tests: opens one top-level window with the chosen
// _NET_WM_PID, titles, WM_CLIENT_MACHINE, window-type list and map state, optionally from a child
// or grandchild process, prints "window 0x<id> pid <pid>" and then follows commands on standard
// input ("map", "unmap") until end of file.
//
//   x11_client [--fork-depth N] [--pid N | --no-pid] [--net-name S] [--wm-name S]
//              [--type ATOM_NAME]... [--machine S] [--unmapped] [--nested]
//
// With --nested the window is made inside a plain, mapped top-level window, and the line reads
// "window 0x<id> pid <pid> top 0x<top-level id>".
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Options {
  int forkDepth = 0;                   // generations below this process that own the window
  std::optional<long> pid;             // _NET_WM_PID; own pid when unset and `setPid`
  bool setPid = true;                  // false: no _NET_WM_PID at all
  std::optional<std::string> netName;  // _NET_WM_NAME (UTF8_STRING), absent when unset
  std::optional<std::string> wmName;   // WM_NAME (STRING), absent when unset
  std::vector<std::string> types;      // _NET_WM_WINDOW_TYPE entries, absent when empty
  std::optional<std::string> machine;  // WM_CLIENT_MACHINE; the host name when unset
  bool mapped = true;                  // map the window at once
  bool nested = false;                 // make it inside a plain top-level window
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "x11_client: %s\n", message.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--fork-depth") {
      o.forkDepth = std::atoi(value().c_str());
    } else if (a == "--pid") {
      o.pid = std::atol(value().c_str());
    } else if (a == "--no-pid") {
      o.setPid = false;
    } else if (a == "--net-name") {
      o.netName = value();
    } else if (a == "--wm-name") {
      o.wmName = value();
    } else if (a == "--type") {
      o.types.push_back(value());
    } else if (a == "--machine") {
      o.machine = value();
    } else if (a == "--unmapped") {
      o.mapped = false;
    } else if (a == "--nested") {
      o.nested = true;
    } else {
      fail("unknown argument " + a);
    }
  }
  return o;
}

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.c_str()), nullptr);
  if (r == nullptr) fail("cannot intern " + name);
  xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

void setText(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
             const std::string& text) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, text.size(), text.data());
}

int runWindow(const Options& o) {
  int screenNum = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNum);
  if (xcb_connection_has_error(c)) fail("cannot connect to the display");
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNum; i++) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;

  uint32_t values[] = {screen->white_pixel};
  xcb_window_t top = 0;
  if (o.nested) {
    top = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, top, screen->root, 10, 10, 240, 160, 1,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      values);
    xcb_map_window(c, top);
  }
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, o.nested ? top : screen->root, 10, 10, 200, 120, 1,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
  if (o.setPid) {
    uint32_t pid = static_cast<uint32_t>(o.pid.value_or(getpid()));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                        1, &pid);
  }
  if (o.netName) setText(c, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), *o.netName);
  if (o.wmName) setText(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, *o.wmName);
  std::string machine;
  if (o.machine) {
    machine = *o.machine;
  } else {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    machine = host;
  }
  setText(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, machine);
  if (!o.types.empty()) {
    std::vector<uint32_t> list;
    for (const std::string& t : o.types) list.push_back(atom(c, t));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                        32, list.size(), list.data());
  }
  if (o.mapped) xcb_map_window(c, w);
  // A round trip: the server has everything above before the test hears of the window.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (o.nested) {
    std::printf("window 0x%x pid %d top 0x%x\n", w, static_cast<int>(getpid()), top);
  } else {
    std::printf("window 0x%x pid %d\n", w, static_cast<int>(getpid()));
  }
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "map") {
      xcb_map_window(c, w);
    } else if (line == "unmap") {
      xcb_unmap_window(c, w);
    } else {
      fail("unknown command " + line);
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("ok\n");
    std::fflush(stdout);
  }
  xcb_disconnect(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  // Each generation waits for the next, so the chain of parents stays intact while the window
  // lives.
  for (int depth = 0; depth < o.forkDepth; depth++) {
    pid_t child = fork();
    if (child < 0) fail("fork failed");
    if (child > 0) {
      int status = 0;
      waitpid(child, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
  }
  return runWindow(o);
}
