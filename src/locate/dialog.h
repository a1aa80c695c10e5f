#pragma once

// The graphical folder picker: zenity, else kdialog, run as a child process whose window the
// window raiser brings to the front. `dialog()` itself is declared in locate.h.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "xfocus/xfocus.h"

namespace locate {

// The title shown in the dialog and handed to the window raiser to match its window by.
inline constexpr char kDialogTitle[] = "Please select the quovenk folder:";

// A prepared dialog command: the program's path and its whole argument list, argument zero
// included.
struct DialogCommand {
  std::string program;
  std::vector<std::string> args;
};

// Starts a window raiser for a freshly started process; xfocus::Watch in the program.
using WatchFunc = std::function<xfocus::WatchHandle(int pid, std::string title)>;

// Runs one dialog to its end, with no time limit: its standard input and standard error on
// the null device, its standard output captured whole, its environment the process's own
// followed by `extra` (a name given more than once keeps its last value, so `extra` replaces
// inherited entries). `watch(pid, title)` is called right after the start and the handle it returns
// goes away once the child has ended, whatever the outcome. Returns the output trimmed of
// white space at both ends, or the error of starting the child, of waiting for it, or of its
// ending other than with status 0 ("exit status 1", "signal: killed").
std::expected<std::string, base::Error> runDialog(const DialogCommand& command,
                                                  const std::string& title,
                                                  std::span<const std::string> extra,
                                                  const WatchFunc& watch = xfocus::Watch);

}  // namespace locate
