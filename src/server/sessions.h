#pragma once

// Sessions: commands a page starts and that outlive the request that started them. The page
// feeds their standard input, signals them, reads their output as often as it likes (from where
// it left off, after a reload too) and deletes them. The table of sessions is the one thing the
// server changes after it has started; its lock and each session's own are held only to copy.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "base/shutdown.h"
#include "server/endpoint.h"
#include "server/exec_request.h"
#include "server/limits.h"
#include "server/output_log.h"

namespace server {

class Sessions;

// How a session's output events carry its bytes.
enum class Encoding {
  kText,    // as text: bytes that are not UTF-8 become U+FFFD, no event splits a character
  kBase64,  // as base64 of the bytes exactly
};

// How a session's command ended.
struct SessionEnd {
  int exitCode = -1;  // the exit status 0..255; -1 when a signal ended it or it timed out
  int signal = 0;     // the signal that ended it; 0 when it exited
  int64_t durationMs = 0;
  bool timedOut = false;
};

// What GET /api/proc lists for one session.
struct SessionInfo {
  std::string id;
  pid_t pid = -1;
  std::string command;
  int64_t startedMs = 0;  // Unix time in milliseconds
  bool running = true;
  std::optional<SessionEnd> end;  // once it has ended
  int64_t durationMs = 0;         // so far, while it runs
  bool terminal = false;          // it runs on a pseudo-terminal
};

// A window of the session that was brought to the front.
struct RaisedWindow {
  std::string title;
  uint32_t window = 0;
};

// What a reader gets at once: what was skipped, output, raised windows, and the end once it
// has read everything.
struct SessionBatch {
  uint64_t skipped = 0;  // bytes no longer kept between the reader's offset and the first piece
  std::vector<OutputLog::Piece> pieces;
  std::vector<RaisedWindow> raised;
  std::optional<SessionEnd> end;  // set once the run has ended and every byte was read
};

// Where a reader stands.
struct SessionCursor {
  uint64_t offset = 0;  // output bytes read (or skipped)
  size_t raised = 0;    // raised windows reported
};

// How a write to standard input went.
struct InputOutcome {
  int status = 200;     // 200, or 409 (closed), 503 (not read in time), 500
  std::string message;  // why, when status is not 200
  uint64_t written = 0;
};

// One session: a started command, its standard input and the output it keeps. Shared by the
// table and its readers; it lives until the last of them lets it go.
class Session : public std::enable_shared_from_this<Session> {
 public:
  const std::string& id() const { return id_; }
  pid_t pid() const { return pid_; }
  Encoding encoding() const { return encoding_; }
  // Whether the command runs on a pseudo-terminal: its output is one stream, its input goes to
  // the terminal, and signals go to the terminal's foreground process group.
  bool terminal() const { return terminal_; }

  SessionInfo Info() const;

  // Where a new reader from offset `from` starts.
  SessionCursor CursorAt(uint64_t from) const;
  // Waits up to `wait` for anything past `cursor`, then copies at most about `most` bytes of it
  // and moves the cursor on. Never makes the run wait for the reader: a reader that falls
  // behind what is kept gets a count of skipped bytes.
  SessionBatch Read(SessionCursor& cursor, std::chrono::milliseconds wait, size_t most);

  // Writes `bytes` to standard input, after any other write under way, then closes it with
  // `eof`; on a terminal `eof` writes the terminal's end-of-file character (Ctrl-D) instead.
  // Gives up when the program reads nothing for kSessionInputStall.
  InputOutcome WriteInput(std::string_view bytes, bool eof);

  // Sends `signal` to the command's process group, or on a terminal to the terminal's
  // foreground process group; 409 once the command has ended.
  std::expected<void, ApiError> Signal(int signal);

  // Sets the terminal's size; the foreground process group gets SIGWINCH. 400 for a session
  // without a terminal, 409 once the command has ended.
  std::expected<void, ApiError> Resize(base::TerminalSize size);

 private:
  friend class Sessions;

  Session(std::string id, std::string command, Encoding encoding, bool terminal, size_t outputKept,
          size_t outputPieces);
  // The run: waits for the child, keeps its output, notes its end. On a thread of its own.
  void run(base::Process child, base::WaitOptions wait, std::string raiseTitle);
  void append(base::Stream stream, std::string_view bytes);
  void raised(RaisedWindow window);
  void finish(const std::expected<base::Result, base::Error>& waited);
  // SIGKILL to the group while the command runs; on a terminal to every process of the
  // command's session, also after the command has ended.
  void kill();
  // Whether it ended before `t`.
  bool endedBefore(std::chrono::steady_clock::time_point t) const;
  // Writes to standard input, with inputMu_ held.
  InputOutcome write(std::string_view bytes);
  bool running() const;

  // Fixed once made.
  const std::string id_;
  const std::string command_;
  const Encoding encoding_;
  const bool terminal_;
  pid_t pid_ = -1;  // set before the session is shared
  int64_t startedMs_ = 0;
  std::chrono::steady_clock::time_point start_;

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable changed_;
  OutputLog log_;
  std::vector<RaisedWindow> raised_;
  std::vector<uint64_t> raisedAt_;  // the output offset when each window was raised
  std::optional<SessionEnd> end_;
  std::chrono::steady_clock::time_point endedAt_;
  base::UniqueFd control_;  // the terminal's main side while the command runs, to control it

  std::mutex inputMu_;    // one write to standard input at a time, in arrival order
  base::UniqueFd stdin_;  // non-blocking; closed at end of input or of the run
};

// The table of sessions, bounded in running and kept sessions. The server's end (base::
// BeginShutdown) calls KillAll. The destructor kills every session's process group and waits
// until every run has been collected.
class Sessions {
 public:
  // The bounds, by default those of limits.h.
  struct Limits {
    size_t maxRunning = kMaxRunningSessions;
    size_t maxKept = kMaxKeptSessions;
    std::chrono::steady_clock::duration endedKept = kEndedSessionKept;
    size_t outputKept = kSessionOutputKept;
    size_t outputPieces = kSessionOutputPieces;
  };

  Sessions() : Sessions(Limits{}) {}
  explicit Sessions(Limits limits);
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Starts the planned command as a session: 429 when kMaxRunningSessions run, 500 with "exec
  // failed: " when it cannot start. `command` is what the list shows. The request's standard
  // input bytes are written before any other input, and it stays open. With
  // plan.spawn.terminal the command runs on a pseudo-terminal of that size.
  std::expected<std::shared_ptr<Session>, ApiError> Start(execPlan plan, std::string command,
                                                          Encoding encoding);
  // The kept sessions, oldest first.
  std::vector<SessionInfo> List();
  // The session `id`, or null.
  std::shared_ptr<Session> Find(std::string_view id);
  // Kills the session's process group if it runs, and forgets it. False for an unknown id.
  bool Remove(std::string_view id);
  // Kills every running session's process group, and refuses new sessions from now on (503).
  // For the server's end.
  void KillAll();

 private:
  // Forgets ended sessions kept too long. Called with mu_ held.
  void prune(std::chrono::steady_clock::time_point now);
  void runEnded();

  const Limits limits_;
  std::mutex mu_;                                // guards what follows
  std::vector<std::shared_ptr<Session>> table_;  // oldest first
  size_t starting_ = 0;                          // starts under way, counted as running
  size_t runs_ = 0;                              // run threads not yet done
  bool closed_ = false;                          // KillAll was called
  std::condition_variable runsDone_;
  // KillAll at the server's end. Last, so that it goes first.
  base::ShutdownHook shutdown_;
};

// The name of a signal without "SIG" ("INT"), or its number as text when it has none.
std::string SignalName(int signal);

// The signals a page may send, by name: INT TERM KILL HUP QUIT STOP CONT USR1 USR2 WINCH.
std::optional<int> SignalByName(std::string_view name);

}  // namespace server
