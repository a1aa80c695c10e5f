#pragma once

// Child processes: start a program with its arguments, working directory, environment and
// standard streams; wait for it in one poll(2) loop over its pipes, a pidfd, a deadline and an
// optional cancellation; look programs up on PATH.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "base/error.h"
#include "base/fd.h"

namespace base {

// Where a child's standard input comes from.
enum class Input {
  kNull,   // the null device: the child reads end of file at once
  kBytes,  // SpawnOptions::stdinBytes, fed through a pipe by Process::Wait, then end of file
  kPipe,   // a pipe whose writing end the caller takes with Process::TakeStdin
};

// Where a child's standard output or standard error goes.
enum class Output {
  kNull,     // the null device
  kCapture,  // a pipe that Process::Wait reads into Result
  kPipe,     // a pipe whose reading end the caller takes with Process::TakeStdout/TakeStderr
  kInherit,  // the server's own descriptor
};

// The size of a pseudo-terminal, in characters.
struct TerminalSize {
  uint16_t rows = 24;
  uint16_t cols = 80;
};

// What to start. Every field has a default, so callers name only what they need:
//   Spawn({.program = "/bin/sh", .args = {"/bin/sh", "-c", cmd}, .cwd = root})
struct SpawnOptions {
  // Path of the program, used as it is (see LookPath for a search on PATH). A relative path
  // is taken against the child's working directory.
  std::string program;
  // The whole argument list, argument zero included. Empty: just `program`.
  std::vector<std::string> args;
  // Working directory of the child; empty keeps the server's own.
  std::string cwd;
  // The child's whole environment as "KEY=value" entries, used exactly as given (see
  // MergeEnv); unset: the server's own environment.
  std::optional<std::vector<std::string>> env;
  // Standard input, and the bytes to feed for Input::kBytes.
  Input stdinFrom = Input::kNull;
  std::string stdinBytes;
  // Standard output and standard error.
  Output stdoutTo = Output::kCapture;
  Output stderrTo = Output::kCapture;
  // Starts the child as the leader of a process group of its own, so that what it starts
  // stops with it: Kill, the deadline, the cancellation, the output limit and the destructor
  // then send SIGKILL to the whole group. A process that left the group (setsid, a daemon)
  // is not reached, and nothing is signalled once the child has ended by itself. Being out of
  // the server's group also keeps an interrupt typed at the server's terminal from it.
  bool ownProcessGroup = false;
  // Runs the child on a new pseudo-terminal of this size instead: its three standard streams
  // are the terminal, and it leads a new session (and so a process group, as with
  // ownProcessGroup) whose controlling terminal it is. The stream fields above are then not
  // used: Wait reads the terminal's other side as standard output, and TakeStdin gives a
  // second descriptor of that side to write to and to control the terminal with (tcgetpgrp,
  // tcgetattr, TIOCSWINSZ). Reads from it fail with EIO once no process has the terminal open.
  std::optional<TerminalSize> terminal;
};

// One of a child's two output streams.
enum class Stream { kStdout, kStderr };

// Settings of one Process::Wait.
struct WaitOptions {
  using Clock = std::chrono::steady_clock;
  // When the child is killed (SIGKILL; its whole group with SpawnOptions::ownProcessGroup)
  // if it is still running. The default, the far future, means no deadline.
  Clock::time_point deadline = Clock::time_point::max();
  // Fires once the run should be abandoned (the client has gone away); the child is then
  // killed like at the deadline. The default never fires.
  Cancellation cancel;
  // How long captured pipes are still read after the direct child has ended, for processes
  // it left behind that keep them open (see Process::Wait).
  std::chrono::milliseconds outputGrace = std::chrono::seconds(2);
  // The most bytes captured from each stream. A child that writes more is killed like at the
  // deadline (Interrupt::kOutputLimit); what was captured up to the limit is kept.
  size_t outputLimit = SIZE_MAX;

  // When set, the captured streams are handed to this function as they arrive instead of
  // being kept in Result (whose byte fields then stay empty, and outputLimit does not apply).
  // It is called on the waiting thread with the bytes of one stream read since its last call
  // for that stream: at once when that last call lies `outputInterval` back, else once it
  // does (what arrives faster is handed over together), and at once whenever `outputBatch`
  // bytes are held. Bytes of one stream read before bytes of the other that are handed over go
  // first, so that the two streams arrive in the order they were read. Nothing is read while
  // it runs, so a slow function slows the child (its pipes fill) and holds nothing more; the
  // deadline still kills the child at its time.
  // Returning false abandons the run like the cancellation (Interrupt::kCancelled): the child
  // is killed and nothing more is handed over.
  std::function<bool(Stream, std::string_view)> onOutput;
  std::chrono::milliseconds outputInterval = std::chrono::milliseconds(20);
  size_t outputBatch = 64 * 1024;
  // With onOutput: called on the waiting thread each time the wait is about to sleep while a
  // captured stream is still open (everything handed over so far is all there is for now), so
  // that whoever relays the output can send what it holds then rather than after every piece.
  // Once the output has ended it is not called again: what is still held goes with the end.
  // Returning false abandons the run like onOutput.
  std::function<bool()> onCaughtUp;
};

// Which of the deadline, the cancellation and the output limit fired first during a Wait, if
// any did.
enum class Interrupt { kNone, kDeadline, kCancelled, kOutputLimit };

// How a waited-for child ended and what it wrote.
struct Result {
  int exitCode = -1;        // the exit status 0..255; -1 when a signal ended the child
  int signal = 0;           // the signal that ended the child; 0 when it exited
  std::string stdoutBytes;  // everything captured from standard output
  std::string stderrBytes;  // everything captured from standard error
  Interrupt interrupt = Interrupt::kNone;
  // True when Wait closed a captured pipe that was still open because a process the child
  // left behind held it; that process sees EPIPE (or SIGPIPE) on its next write.
  bool outputAbandoned = false;

  // Whether the child exited with status 0.
  bool Success() const { return signal == 0 && exitCode == 0; }
  // "exit status 3" or "signal: killed", for messages.
  std::string Describe() const;
};

// One started child process and the parent's ends of its pipes. Move-only.
//
// The destructor does kill: if the child has not been waited for, it sends SIGKILL to the
// child (to its whole group with SpawnOptions::ownProcessGroup, else to the child alone) and
// waits for it, so no child is ever left unreaped. Call Wait to let a child finish on its own,
// or Detach to let it run on without waiting.
//
// When the server ends (base::BeginShutdown), every child neither waited for to its end nor
// detached is killed like by Kill (its whole group with SpawnOptions::ownProcessGroup), and a
// child started after that is killed as soon as it has started; Wait then returns as usual.
class Process {
 public:
  // Starts the child. Every descriptor this module opens is close-on-exec, and the child
  // keeps only its three standard streams: every other descriptor is closed in it. Signal
  // dispositions and the signal mask are reset to the defaults in the child (the server's
  // ignored SIGPIPE included), and so is the descriptor limit (see RaiseDescriptorLimit).
  // Failures, as Error texts:
  //   "exec: environment variable contains NUL"  an env entry holds a NUL byte
  //   "chdir DIR: <system text>"                 the working directory cannot be entered
  //   "fork/exec PROGRAM: <system text>"          the program cannot be run
  static std::expected<Process, Error> Spawn(SpawnOptions options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The child's process id (also after it has been waited for).
  pid_t pid() const { return pid_; }

  // The parent's ends of the Input::kPipe / Output::kPipe pipes (invalid otherwise or when
  // taken before). They block. The caller closes the stdin end to give the child end of
  // file; writing to it after the child has gone raises SIGPIPE unless the process ignores it.
  UniqueFd TakeStdin();
  UniqueFd TakeStdout();
  UniqueFd TakeStderr();

  // Sends SIGKILL to the child, or to its whole group with SpawnOptions::ownProcessGroup, if
  // it has not been waited for yet.
  void Kill();

  // Lets the child run on by itself: nothing here kills it any more, and a thread of its own
  // reaps it when it ends, waiting for that one child and no other (so the exit statuses
  // other waits expect are never taken). The parent's pipe ends are closed. Afterwards Kill
  // and the destructor do nothing and Wait fails; pid() stays. When no thread can be had the
  // child still runs, and its exit status lingers until the server ends.
  void Detach();

  // Runs the child to its end in one poll(2) loop: feeds Input::kBytes, reads the captured
  // streams (both at once, so a child that fills one pipe never blocks the other), watches
  // the deadline and the cancellation and kills the child when one fires, and
  // reaps the child when its pidfd reports its exit. Pipes of the kPipe kinds are the
  // caller's business and are not touched.
  //
  // Output left open after the child's end: a process the child started in the background
  // may keep the captured pipes open. Wait then goes on reading them until they close, but
  // for no longer than `outputGrace` after the child's end, and never past the deadline or
  // the cancellation; then it reads what is already buffered in them without waiting,
  // closes them and sets Result::outputAbandoned. A deadline that passes during that time
  // still counts (Result::interrupt). So Wait returns at most `outputGrace` after the
  // child's end, and soon after the deadline or the cancellation whatever was left behind.
  //
  // Call once. An error means the child could not be waited for; it has then been killed
  // and reaped as far as possible.
  std::expected<Result, Error> Wait(const WaitOptions& options = {});

 private:
  class Waiter;  // one run of Wait

  Process() = default;
  // Takes the started child `pid` and the parent's side of what `o` asked for.
  std::expected<void, Error> adopt(pid_t pid, SpawnOptions& o);
  void killAndReap();

  pid_t pid_ = -1;                  // the child; -1 for a moved-from Process
  bool ownGroup_ = false;           // the child leads a process group of its own
  bool reaped_ = false;             // whether waitpid has collected it
  UniqueFd pidfd_;                  // readable once the child has exited
  UniqueFd stdin_;                  // writing end of the child's standard input pipe
  UniqueFd stdout_;                 // reading end of the child's standard output pipe
  UniqueFd stderr_;                 // reading end of the child's standard error pipe
  Input stdinFrom_ = Input::kNull;  // how stdin_ is used
  Output stdoutTo_ = Output::kNull;
  Output stderrTo_ = Output::kNull;
  std::string stdinBytes_;  // what Wait still has to feed for Input::kBytes
};

// Raises this process's soft limit of open descriptors to its hard limit, so that many
// connections and files can be open at once, and notes the old soft limit: every child that
// Process::Spawn starts afterwards gets it back (programs that use select(2) break with
// descriptors above 1024). Returns the new soft limit. Call once, at start.
std::expected<rlim_t, Error> RaiseDescriptorLimit();

// Finds the program to run for `name`. A name that holds "/" is returned as it is, without
// looking at the disk. Otherwise the directories of the PATH variable are searched in order
// (an empty entry meaning the current directory) for a file of that name that is not a
// directory and that this process may execute (where the system cannot answer, any execute
// permission bit counts). Errors, with the name quoted by Quote:
//   exec: "name": executable file not found in $PATH
//   exec: "name": cannot run executable found relative to current directory
// the latter when the first match lies in a relative directory ("", "." or "bin").
std::expected<std::string, Error> LookPath(std::string_view name);

// The same search over the given PATH value instead of the environment's.
std::expected<std::string, Error> LookPathIn(std::string_view name, std::string_view pathList);

// The server's environment as "KEY=value" entries, in its order.
std::vector<std::string> Environ();

// `base` followed by `extra`, where a key that occurs more than once keeps only its last
// occurrence, at the place of that occurrence. The key of an entry is the text before its
// first "=" (a leading "=" belongs to the key); entries without "=" are kept as they are,
// empty ones dropped.
std::vector<std::string> MergeEnv(std::span<const std::string> base,
                                  std::span<const std::string> extra = {});
// The same, taking the entries of `base` rather than copying them.
std::vector<std::string> MergeEnv(std::vector<std::string>&& base,
                                  std::span<const std::string> extra = {});

}  // namespace base
