#pragma once

#include <functional>
#include <string>

// The window raiser: finds the window of a freshly started process on the X11 display named by
// DISPLAY and asks the window manager to activate it, raising and focusing it directly as well.
// Raising is best effort; the caller never learns whether a window was found.
namespace xfocus {

// Fires the stop signal of one watch. Returns at once; any number of calls from any thread.
using StopFunc = std::function<void()>;

// Reads XFOCUS_DEBUG once; call at program start. When it was non-empty, watches write
// diagnostic lines ("xfocus: ...") through the program's logger. Without a call, they write none.
void InitDebug();

// Starts a watch, on a thread of its own with its own X11 connection, for the window of process
// `pid` (or one of its descendants), or one titled exactly `title` (an empty title switches that
// rule off), or a dialog that appears within the first 5 s. Returns at once. The watch ends by
// itself after activating one window or after 15 s; the returned function ends it earlier, at
// the watch's next wait. A window that already carries the title is looked for at once, so it
// is raised even when the function is called right after Watch returns; an activation that has
// begun is completed (it takes at most three requests, 150 ms apart at most).
// With DISPLAY empty or unset nothing happens at all and the returned function does nothing.
StopFunc Watch(int pid, std::string title);

}  // namespace xfocus
