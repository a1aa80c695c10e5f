#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/path.h"
#include "base/shutdown.h"
#include "base/text.h"

extern char** environ;

namespace base {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteChunk = 1024 * 1024;

// A pipe with both ends close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, Error> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno("pipe", "", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Moves `fd` above the standard descriptors, so that installing one of the child's streams
// can never overwrite another one (possible only when the server runs with 0, 1 or 2 closed).
std::expected<void, Error> liftAboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  int lifted = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return std::unexpected(Error::FromErrno("fcntl", "", errno));
  fd.Reset(lifted);
  return {};
}

// Makes a descriptor that Spawn has just opened (a pipe's end, a terminal's main side)
// non-blocking. Such a descriptor carries none of the other flags that F_SETFL sets (O_APPEND,
// O_ASYNC, O_DIRECT, O_NOATIME), so they are not read first: one system call per stream.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, O_NONBLOCK); }

// The soft limit of open descriptors that children get; RLIM_INFINITY until
// RaiseDescriptorLimit has raised the server's own above it.
std::atomic<rlim_t> childDescriptorLimit{RLIM_INFINITY};

// Every child that is started and neither reaped nor detached yet, with whether it leads a
// group of its own, so that ending the server kills them all. A child leaves the table under
// its lock before (or while) it is reaped, so that the kill never reaches a reused pid.
class LiveChildren {
 public:
  static LiveChildren& Get() {
    static LiveChildren* live = new LiveChildren;  // never destroyed: children end late
    return *live;
  }

  // Notes a started child; one started after the server began to end is killed at once.
  void Add(pid_t pid, bool ownGroup) {
    std::lock_guard lock(mu_);
    children_[pid] = ownGroup;
    if (ending_) killChild(pid, ownGroup);
  }
  // Forgets `pid`; call before reaping it, or with the lock of Hold() held while reaping.
  void Remove(pid_t pid) {
    std::lock_guard lock(mu_);
    children_.erase(pid);
  }
  void RemoveHeld(pid_t pid) { children_.erase(pid); }
  std::unique_lock<std::mutex> Hold() { return std::unique_lock(mu_); }

 private:
  LiveChildren()
      : hook_(OnShutdown([this] {
          std::lock_guard lock(mu_);
          ending_ = true;
          for (auto [pid, ownGroup] : children_) killChild(pid, ownGroup);
        })) {}

  static void killChild(pid_t pid, bool ownGroup) { ::kill(ownGroup ? -pid : pid, SIGKILL); }

  std::mutex mu_;
  std::unordered_map<pid_t, bool> children_;  // guarded by mu_
  bool ending_ = false;                       // guarded by mu_
  ShutdownHook hook_;
};

// Everything the child does between vfork and exec, prepared by the parent: the child shares
// the parent's memory and must not allocate, lock or touch anything but this.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int fds[3];            // the child's standard streams; -1 keeps the server's own
  const char* cwd;       // nullptr keeps the server's working directory
  int reportFd;          // where a failure is written as a ChildFailure; close-on-exec
  const rlimit* nofile;  // the descriptor limit to restore; nullptr keeps the server's
  bool ownGroup;         // lead a process group named after the child itself
  bool newSession;       // lead a new session whose controlling terminal is descriptor 0
};

// The step at which the child failed and its errno.
struct ChildFailure {
  enum Step : int { kSetup, kChdir, kExec } step;
  int err;
};

[[noreturn]] void failChild(const ChildPlan& plan, ChildFailure::Step step, int err) {
  ChildFailure f{step, err};
  (void)!::write(plan.reportFd, &f, sizeof f);
  ::_exit(127);
}

// Runs in the child, all signals blocked. Only system calls from here on.
[[noreturn]] __attribute__((noinline)) void runChild(const ChildPlan* planPtr) {
  const ChildPlan& plan = *planPtr;
  // Default dispositions first, while nothing can be delivered: a handler of the server's
  // must never run in here, and ignored signals (SIGPIPE, SIGXFSZ) would stay ignored
  // across exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // Programs that use select(2) break above the usual limit; they get the one the server
  // started with.
  if (plan.nofile != nullptr) ::setrlimit(RLIMIT_NOFILE, plan.nofile);
  // Before the exec, so that the parent, which resumes only then, can always stop the group.
  if (plan.newSession) {
    if (::setsid() < 0) failChild(plan, ChildFailure::kSetup, errno);
  } else if (plan.ownGroup && ::setpgid(0, 0) != 0) {
    failChild(plan, ChildFailure::kSetup, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (plan.fds[i] >= 0 && ::dup2(plan.fds[i], i) < 0)
      failChild(plan, ChildFailure::kSetup, errno);
  }
  if (plan.newSession && ::ioctl(0, TIOCSCTTY, 0) != 0)
    failChild(plan, ChildFailure::kSetup, errno);
  // Descriptors opened elsewhere without close-on-exec must not reach the child either; the
  // report pipe closes by itself at the exec.
  if (plan.reportFd > 3) ::close_range(3, static_cast<unsigned>(plan.reportFd) - 1, 0);
  ::close_range(static_cast<unsigned>(plan.reportFd) + 1, ~0U, 0);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) failChild(plan, ChildFailure::kChdir, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  failChild(plan, ChildFailure::kExec, errno);
}

// Starts the child of `plan` with vfork, which costs the same whatever the server's size,
// and learns through the report pipe whether it got as far as its exec. Returns its pid, or
// the failure.
std::expected<pid_t, ChildFailure> startChild(ChildPlan& plan) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(ChildFailure{ChildFailure::kSetup, errno});
  UniqueFd reportRead(report[0]), reportWrite(report[1]);
  if (auto lifted = liftAboveStdio(reportWrite); !lifted) {
    return std::unexpected(ChildFailure{ChildFailure::kSetup, lifted.error().errnum});
  }
  plan.reportFd = reportWrite.get();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pid_t pid = vfork();
  if (pid == 0) runChild(&plan);
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  reportWrite.Reset();
  if (pid < 0) return std::unexpected(ChildFailure{ChildFailure::kSetup, forkErr});
  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof f)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(f);
  }
  return pid;
}

// Blocks SIGPIPE in the calling thread while Wait writes to a stdin pipe whose reader may be
// gone, so the write fails with EPIPE instead of ending the process; a SIGPIPE raised by
// those writes is taken off the pending set before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeBlock() {
    if (!wasPending_) {
      timespec zero{};
      while (sigtimedwait(&pipeSet_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipeSet_;
  sigset_t old_;
  bool wasPending_ = false;
};

// Kills the child at the deadline from a thread of its own, for the time the waiting thread
// spends in the output function, where it cannot watch the deadline itself.
class DeadlineWatch {
 public:
  DeadlineWatch(WaitOptions::Clock::time_point deadline, std::function<void()> kill)
      : thread_([this, deadline, kill = std::move(kill)] {
          std::unique_lock lock(mu_);
          if (!ended_.wait_until(lock, deadline, [this] { return done_; })) kill();
        }) {}
  ~DeadlineWatch() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Held while the child is reaped, so that no kill can come after the reaping: the child's
  // pid, and the group id it gives, may be reused from then on.
  std::unique_lock<std::mutex> Hold() { return std::unique_lock(mu_); }

 private:
  std::mutex mu_;
  std::condition_variable ended_;  // signalled when the wait is over
  bool done_ = false;              // guarded by mu_
  std::thread thread_;             // last: it uses the members above
};

enum class ReadState { kOpen, kEnd };

// Captured output past this size takes its whole limit at once: a string that doubles copies
// itself, holding twice its bytes while it does, and only the pages written to are resident.
constexpr size_t kReserveLimitAt = 1024 * 1024;
constexpr size_t kReservableLimit = 256 * 1024 * 1024;

// Reads what `fd` has now into `out`, stopping once `out` holds more than `limit` bytes.
// kEnd at end of file or on an error.
ReadState readAvailable(int fd, std::string& out, size_t limit = SIZE_MAX) {
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (out.size() + static_cast<size_t>(n) > out.capacity() && out.size() >= kReserveLimitAt &&
          limit <= kReservableLimit) {
        out.reserve(limit + sizeof buf);  // the loop stops within one read past the limit
      }
      out.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf || out.size() > limit) return ReadState::kOpen;
      continue;
    }
    if (n == 0) return ReadState::kEnd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::kOpen;
    return ReadState::kEnd;
  }
}

bool isExecutableFile(const std::string& path) {
  if (HasNul(path)) return false;  // no file has such a name
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  if (errno != ENOSYS && errno != EPERM) return false;
  // The system cannot say; any execute bit will do.
  return (st.st_mode & 0111) != 0;
}

std::string signalName(int sig) {
  const char* name = strsignal(sig);
  std::string text = name ? name : "signal " + std::to_string(sig);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Refuses what cannot be handed to the system: a NUL byte in the directory, the environment,
// the program or an argument.
std::expected<void, Error> checkSpawnable(const SpawnOptions& o) {
  // The directory first: a NUL in it would otherwise be reported through the PWD entry made
  // from it.
  if (HasNul(o.cwd)) return std::unexpected(Error::FromErrno("chdir", o.cwd, EINVAL));
  if (o.env) {
    for (const auto& kv : *o.env) {
      if (HasNul(kv))
        return std::unexpected(Error::Message("exec: environment variable contains NUL"));
    }
  }
  bool nul = HasNul(o.program);
  for (const auto& a : o.args) nul = nul || HasNul(a);
  if (nul) return std::unexpected(Error::FromErrno("fork/exec", o.program, EINVAL));
  return {};
}

// What the child gets as its standard streams.
struct ChildStreams {
  int fds[3] = {-1, -1, -1};  // its descriptors 0, 1 and 2; -1 keeps the server's own
  // The owners of the child's pipe ends, which close in the parent once the child has
  // started: otherwise the parent's reads would never see end of file.
  UniqueFd ends[3];
  UniqueFd devNull;  // shared by every stream that goes to the null device
};

// Connects the child's stream `slot` to the null device or to a new pipe, whose other end
// goes to `parentEnd`; with neither, the child keeps the server's own.
std::expected<void, Error> connectStream(ChildStreams& s, int slot, bool useNull, bool usePipe,
                                         UniqueFd& parentEnd) {
  if (useNull) {
    if (!s.devNull) {
      s.devNull.Reset(open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!s.devNull) return std::unexpected(Error::FromErrno("open", "/dev/null", errno));
      if (auto lifted = liftAboveStdio(s.devNull); !lifted) return lifted;
    }
    s.fds[slot] = s.devNull.get();
  } else if (usePipe) {
    auto pipe = makePipe();
    if (!pipe) return std::unexpected(pipe.error());
    UniqueFd& childEnd = slot == 0 ? pipe->read : pipe->write;
    if (auto lifted = liftAboveStdio(childEnd); !lifted) return lifted;
    s.fds[slot] = childEnd.get();
    s.ends[slot] = std::move(childEnd);
    parentEnd = std::move(slot == 0 ? pipe->write : pipe->read);
  }
  return {};
}

// Opens a pseudo-terminal of `size`: its subsidiary side becomes the child's three streams (held
// by `s` until the child has started), its main side goes to `main`, and a second descriptor of
// that side to `control`.
std::expected<void, Error> openTerminal(TerminalSize size, ChildStreams& s, UniqueFd& main,
                                        UniqueFd& control) {
  UniqueFd m(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!m) return std::unexpected(Error::FromErrno("posix_openpt", "", errno));
  if (grantpt(m.get()) != 0) return std::unexpected(Error::FromErrno("grantpt", "", errno));
  if (unlockpt(m.get()) != 0) return std::unexpected(Error::FromErrno("unlockpt", "", errno));
  char name[128];
  if (int err = ptsname_r(m.get(), name, sizeof name); err != 0) {
    return std::unexpected(Error::FromErrno("ptsname", "", err));
  }
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(m.get(), TIOCSWINSZ, &ws) != 0) {
    return std::unexpected(Error::FromErrno("ioctl TIOCSWINSZ", "", errno));
  }
  UniqueFd sub(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!sub) return std::unexpected(Error::FromErrno("open", name, errno));
  if (auto lifted = liftAboveStdio(sub); !lifted) return lifted;
  UniqueFd second(fcntl(m.get(), F_DUPFD_CLOEXEC, 3));
  if (!second) return std::unexpected(Error::FromErrno("fcntl", "", errno));
  for (int i = 0; i < 3; ++i) s.fds[i] = sub.get();
  s.ends[0] = std::move(sub);
  main = std::move(m);
  control = std::move(second);
  return {};
}

// The argument vector execve takes: pointers into `list`, then a null pointer.
std::vector<char*> cStrings(std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (auto& s : list) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The descriptor limit the child gets back, set in `nofile`; nullptr when it keeps the
// server's own.
const rlimit* limitToRestore(rlimit& nofile) {
  const rlim_t childLimit = childDescriptorLimit.load();
  if (childLimit == RLIM_INFINITY || getrlimit(RLIMIT_NOFILE, &nofile) != 0 ||
      nofile.rlim_cur == childLimit) {
    return nullptr;
  }
  nofile.rlim_cur = childLimit;
  return &nofile;
}

// Output of one stream read and not yet handed to WaitOptions::onOutput.
struct OutputBatch {
  Stream stream;
  std::string bytes;                           // read and not handed over yet
  WaitOptions::Clock::time_point handed = {};  // when the last batch was handed over
  uint64_t firstRead = 0;  // the number of the read that brought the first byte held
};

}  // namespace

std::expected<rlim_t, Error> RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return std::unexpected(Error::FromErrno("getrlimit", "", errno));
  if (lim.rlim_cur == lim.rlim_max) return lim.rlim_cur;
  const rlim_t original = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
    return std::unexpected(Error::FromErrno("setrlimit", "", errno));
  childDescriptorLimit.store(original);
  return lim.rlim_cur;
}

std::string Result::Describe() const {
  if (signal != 0) return "signal: " + signalName(signal);
  return "exit status " + std::to_string(exitCode);
}

std::expected<Process, Error> Process::Spawn(SpawnOptions o) {
  if (o.args.empty()) o.args.push_back(o.program);
  if (auto ok = checkSpawnable(o); !ok) return std::unexpected(ok.error());

  Process p;
  ChildStreams streams;
  if (o.terminal) {
    if (auto opened = openTerminal(*o.terminal, streams, p.stdout_, p.stdin_); !opened) {
      return std::unexpected(opened.error());
    }
    o.stdinFrom = Input::kPipe;
    o.stdoutTo = Output::kCapture;
    o.stderrTo = Output::kNull;
    o.ownProcessGroup = true;
  }
  auto piped = [](Output to) { return to == Output::kCapture || to == Output::kPipe; };
  const bool useNull[3] = {o.stdinFrom == Input::kNull, o.stdoutTo == Output::kNull,
                           o.stderrTo == Output::kNull};
  const bool usePipe[3] = {o.stdinFrom != Input::kNull, piped(o.stdoutTo), piped(o.stderrTo)};
  UniqueFd* parentEnd[3] = {&p.stdin_, &p.stdout_, &p.stderr_};
  for (int i = 0; i < 3 && !o.terminal; ++i) {
    if (auto c = connectStream(streams, i, useNull[i], usePipe[i], *parentEnd[i]); !c) {
      return std::unexpected(c.error());
    }
  }
  std::vector<char*> argv = cStrings(o.args);
  std::vector<char*> envp;
  if (o.env) envp = cStrings(*o.env);
  rlimit nofile{};
  ChildPlan plan{
      .program = o.program.c_str(),
      .argv = argv.data(),
      .envp = o.env ? envp.data() : environ,
      .fds = {streams.fds[0], streams.fds[1], streams.fds[2]},
      .cwd = o.cwd.empty() ? nullptr : o.cwd.c_str(),
      .reportFd = -1,
      .nofile = limitToRestore(nofile),
      .ownGroup = o.ownProcessGroup,
      .newSession = o.terminal.has_value(),
  };
  auto pid = startChild(plan);
  if (!pid) {
    if (pid.error().step == ChildFailure::kChdir) {
      return std::unexpected(Error::FromErrno("chdir", o.cwd, pid.error().err));
    }
    return std::unexpected(Error::FromErrno("fork/exec", o.program, pid.error().err));
  }
  if (auto adopted = p.adopt(*pid, o); !adopted) return std::unexpected(adopted.error());
  return p;
}

std::expected<void, Error> Process::adopt(pid_t pid, SpawnOptions& o) {
  pid_ = pid;
  ownGroup_ = o.ownProcessGroup;
  LiveChildren::Get().Add(pid_, ownGroup_);
  pidfd_.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  if (!pidfd_) {
    Error e = Error::FromErrno("pidfd_open", "", errno);
    killAndReap();
    return std::unexpected(e);
  }
  stdinFrom_ = o.stdinFrom;
  stdoutTo_ = o.stdoutTo;
  stderrTo_ = o.stderrTo;
  if (o.stdinFrom == Input::kBytes) {
    stdinBytes_ = std::move(o.stdinBytes);
    setNonBlocking(stdin_.get());
  }
  if (o.stdoutTo == Output::kCapture) setNonBlocking(stdout_.get());
  if (o.stderrTo == Output::kCapture) setNonBlocking(stderr_.get());
  return {};
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this == &other) return *this;
  killAndReap();
  pid_ = std::exchange(other.pid_, -1);
  ownGroup_ = other.ownGroup_;
  reaped_ = std::exchange(other.reaped_, false);
  pidfd_ = std::move(other.pidfd_);
  stdin_ = std::move(other.stdin_);
  stdout_ = std::move(other.stdout_);
  stderr_ = std::move(other.stderr_);
  stdinFrom_ = other.stdinFrom_;
  stdoutTo_ = other.stdoutTo_;
  stderrTo_ = other.stderrTo_;
  stdinBytes_ = std::move(other.stdinBytes_);
  return *this;
}

Process::~Process() { killAndReap(); }

void Process::killAndReap() {
  if (pid_ <= 0 || reaped_) return;
  Kill();
  LiveChildren::Get().Remove(pid_);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void Process::Kill() {
  if (pid_ <= 0 || reaped_) return;
  // Until the child is reaped its pid cannot be reused, neither as a process id nor as the id
  // of the group it leads, so this signal reaches our own child and what it started.
  ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
}

void Process::Detach() {
  if (pid_ <= 0 || reaped_) return;
  reaped_ = true;  // no longer ours to signal or wait for
  LiveChildren::Get().Remove(pid_);
  pidfd_.Reset();
  stdin_.Reset();
  stdout_.Reset();
  stderr_.Reset();
  try {
    std::thread([pid = pid_] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child runs all the same.
  }
}

UniqueFd Process::TakeStdin() {
  return stdinFrom_ == Input::kPipe ? std::move(stdin_) : UniqueFd();
}
UniqueFd Process::TakeStdout() {
  return stdoutTo_ == Output::kPipe ? std::move(stdout_) : UniqueFd();
}
UniqueFd Process::TakeStderr() {
  return stderrTo_ == Output::kPipe ? std::move(stderr_) : UniqueFd();
}

// One run of Process::Wait: the pipes it serves, the deadline, the output held for the output
// function, and the loop over them.
class Process::Waiter {
 public:
  Waiter(Process& p, const WaitOptions& o, int cancelFd)
      : p_(p), o_(o), cancelFd_(cancelFd), handing_(static_cast<bool>(o.onOutput)) {}

  std::expected<Result, Error> Run();

 private:
  using Clock = WaitOptions::Clock;
  enum Slot { kIn, kOut, kErr, kPid, kCancel, kSlots };
  // What one poll reported for each slot; all zero after an interruption by a signal.
  struct Ready {
    short revents[kSlots] = {};
  };

  std::expected<void, Error> start();
  bool finished() const;
  std::expected<Ready, Error> pollOnce();
  void interrupt(Interrupt why);
  void feedStdin(short events);
  void capture(UniqueFd& fd, std::string& bytes);
  void take(UniqueFd& fd, OutputBatch& b, short events);
  ReadState readBatch(int fd, OutputBatch& b);
  void handOver(OutputBatch& b);
  void handOverDue(bool now);
  std::expected<void, Error> reap();
  Result finish();

  Process& p_;
  const WaitOptions& o_;
  const int cancelFd_;  // the cancellation's socket; -1 for none
  const bool handing_;  // output goes to o_.onOutput, not into the result
  Result result_;
  // Pipes this loop serves; the kPipe ones belong to the caller.
  UniqueFd in_, out_, err_;
  std::string_view pending_;  // what the child's standard input still has to get
  std::optional<SigpipeBlock> sigpipeBlock_;
  OutputBatch batches_[2] = {{.stream = Stream::kStdout}, {.stream = Stream::kStderr}};
  uint64_t reads_ = 0;    // reads that brought bytes into a batch, counted across the streams
  bool refused_ = false;  // the output function asked to stop
  // Until when captured pipes are still read after the child's end.
  Clock::time_point graceEnd_ = Clock::time_point::max();
  // Last, so that its thread is joined before anything above goes.
  std::optional<DeadlineWatch> watch_;
};

std::expected<Result, Error> Process::Waiter::Run() {
  if (auto started = start(); !started) {
    p_.killAndReap();
    return std::unexpected(started.error());
  }
  while (!finished()) {
    // Only while the child may still write: once its output has ended, nothing is sent early.
    if (handing_ && o_.onCaughtUp && (out_ || err_) && !refused_ && !o_.onCaughtUp()) {
      refused_ = true;
      interrupt(Interrupt::kCancelled);
    }
    auto ready = pollOnce();
    if (!ready) {
      watch_.reset();
      p_.killAndReap();
      return std::unexpected(ready.error());
    }
    const short* revents = ready->revents;
    if (result_.interrupt == Interrupt::kNone && Clock::now() >= o_.deadline) {
      interrupt(Interrupt::kDeadline);
    }
    if (revents[kCancel] != 0) interrupt(Interrupt::kCancelled);
    if (revents[kIn] != 0) feedStdin(revents[kIn]);
    if (revents[kOut] != 0) {
      handing_ ? take(out_, batches_[0], revents[kOut]) : capture(out_, result_.stdoutBytes);
    }
    if (revents[kErr] != 0) {
      handing_ ? take(err_, batches_[1], revents[kErr]) : capture(err_, result_.stderrBytes);
    }
    if (handing_) handOverDue(/*now=*/false);
    if (revents[kPid] != 0) {
      if (auto reaped = reap(); !reaped) return std::unexpected(reaped.error());
    }
  }
  watch_.reset();
  return finish();
}

// Takes the pipes this loop serves; with an output function, a watch of its own keeps the
// deadline while this thread is in there.
std::expected<void, Error> Process::Waiter::start() {
  if (p_.stdinFrom_ == Input::kBytes) in_ = std::move(p_.stdin_);
  if (p_.stdoutTo_ == Output::kCapture) out_ = std::move(p_.stdout_);
  if (p_.stderrTo_ == Output::kCapture) err_ = std::move(p_.stderr_);
  pending_ = p_.stdinBytes_;
  if (in_ && pending_.empty()) in_.Reset();  // nothing to give: end of file at once
  if (in_) sigpipeBlock_.emplace();
  if (handing_ && o_.deadline != Clock::time_point::max()) {
    watch_.emplace(o_.deadline, [this] { p_.Kill(); });
  }
  return {};
}

// Whether the loop is over: the child has been reaped and its captured pipes closed, or
// abandoned after an interruption or at the end of the grace.
bool Process::Waiter::finished() const {
  if (!p_.reaped_) return false;
  const bool pipesOpen = in_ || out_ || err_;
  return !pipesOpen || result_.interrupt != Interrupt::kNone || Clock::now() >= graceEnd_;
}

// Waits for the next event on any slot, the end of the grace or a batch of output that falls
// due.
std::expected<Process::Waiter::Ready, Error> Process::Waiter::pollOnce() {
  pollfd fds[kSlots];
  int fdIndex[kSlots];
  nfds_t n = 0;
  auto add = [&](Slot slot, int fd, short events) {
    fdIndex[slot] = -1;
    if (fd < 0) return;
    fdIndex[slot] = static_cast<int>(n);
    fds[n++] = pollfd{.fd = fd, .events = events, .revents = 0};
  };
  const bool running = result_.interrupt == Interrupt::kNone;
  add(kIn, in_.get(), POLLOUT);
  add(kOut, out_.get(), POLLIN);
  add(kErr, err_.get(), POLLIN);
  add(kPid, p_.reaped_ ? -1 : p_.pidfd_.get(), POLLIN);
  add(kCancel, running ? cancelFd_ : -1, POLLRDHUP);
  Clock::time_point wake = p_.reaped_ ? graceEnd_ : Clock::time_point::max();
  if (running) wake = std::min(wake, o_.deadline);
  for (const OutputBatch& b : batches_) {
    if (!b.bytes.empty()) wake = std::min(wake, b.handed + o_.outputInterval);
  }
  int timeoutMs = -1;
  if (wake != Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
  }
  Ready ready;
  if (poll(fds, n, timeoutMs) < 0) {
    if (errno == EINTR) return ready;
    return std::unexpected(Error::FromErrno("poll", "", errno));
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    if (fdIndex[slot] >= 0) ready.revents[slot] = fds[fdIndex[slot]].revents;
  }
  return ready;
}

// Notes the first reason to stop the child, and stops it.
void Process::Waiter::interrupt(Interrupt why) {
  if (result_.interrupt == Interrupt::kNone) result_.interrupt = why;
  p_.Kill();
}

void Process::Waiter::feedStdin(short events) {
  if (events & (POLLERR | POLLHUP | POLLNVAL)) {
    in_.Reset();  // the reader has gone
    return;
  }
  ssize_t w = ::write(in_.get(), pending_.data(), std::min(pending_.size(), kWriteChunk));
  if (w > 0) {
    pending_.remove_prefix(static_cast<size_t>(w));
    if (pending_.empty()) in_.Reset();  // end of file for the child
  } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
    in_.Reset();
  }
}

// Reads a captured stream into the result. A stream over the limit is cut there and read no
// further; the child is stopped.
void Process::Waiter::capture(UniqueFd& fd, std::string& bytes) {
  if (readAvailable(fd.get(), bytes, o_.outputLimit) == ReadState::kEnd) fd.Reset();
  if (bytes.size() > o_.outputLimit) {
    bytes.resize(o_.outputLimit);
    // The child first: once the pipe is closed, a writer in its pipeline ends and the child
    // could go on to its next command.
    interrupt(Interrupt::kOutputLimit);
    fd.Reset();
  }
}

// Reads a handed-over stream a batch at a time, so that nothing grows here. Once every writer
// has closed the pipe (POLLHUP), what is left is read to its end now, so that the last bytes
// and the end are seen in the same wake-up.
void Process::Waiter::take(UniqueFd& fd, OutputBatch& b, short events) {
  for (;;) {
    size_t before = b.bytes.size();
    if (readBatch(fd.get(), b) == ReadState::kEnd) {
      fd.Reset();
      return;
    }
    if (!(events & POLLHUP) || b.bytes.size() == before || b.bytes.size() >= o_.outputBatch) {
      return;
    }
  }
}

// Reads what `fd` has now into the batch, up to a batch's size; a batch that was empty notes
// the number of the read that filled it.
ReadState Process::Waiter::readBatch(int fd, OutputBatch& b) {
  const bool wasEmpty = b.bytes.empty();
  const ReadState state = readAvailable(fd, b.bytes, o_.outputBatch);
  if (wasEmpty && !b.bytes.empty()) b.firstRead = ++reads_;
  return state;
}

// Hands the held batches to the output function that are due, or all of them `now`. The
// streams reach it in the order they were read: when a batch goes, the other stream's, if it
// holds bytes read earlier, goes first, due or not.
void Process::Waiter::handOverDue(bool now) {
  const auto due = [&](const OutputBatch& b) {
    return !b.bytes.empty() && (now || b.bytes.size() >= o_.outputBatch ||
                                Clock::now() >= b.handed + o_.outputInterval);
  };
  OutputBatch* order[2] = {&batches_[0], &batches_[1]};
  if (order[1]->firstRead < order[0]->firstRead) std::swap(order[0], order[1]);
  const bool laterDue = due(*order[1]);
  if (laterDue || due(*order[0])) handOver(*order[0]);
  if (laterDue) handOver(*order[1]);
}

void Process::Waiter::handOver(OutputBatch& b) {
  if (b.bytes.empty()) return;
  if (!refused_ && !o_.onOutput(b.stream, b.bytes)) {
    refused_ = true;
    interrupt(Interrupt::kCancelled);
  }
  b.bytes.clear();
  b.handed = Clock::now();
}

// Collects the child's exit status once its pidfd has reported it.
std::expected<void, Error> Process::Waiter::reap() {
  std::unique_lock<std::mutex> hold;
  if (watch_) hold = watch_->Hold();
  int status = 0;
  pid_t got;
  {
    // Under the table's lock, so that ending the server cannot signal the pid once reaped.
    auto live = LiveChildren::Get().Hold();
    do {
      got = waitpid(p_.pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got != 0) LiveChildren::Get().RemoveHeld(p_.pid_);
  }
  if (got < 0) {
    Error e = Error::FromErrno("wait", "", errno);
    p_.reaped_ = true;  // ECHILD: nothing left to reap
    return std::unexpected(e);
  }
  if (got == p_.pid_) {
    p_.reaped_ = true;
    if (WIFEXITED(status)) {
      result_.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.signal = WTERMSIG(status);
    }
    graceEnd_ = Clock::now() + o_.outputGrace;
  }
  return {};
}

// Takes what already sits in the pipes; whoever still holds them is not waited for.
Result Process::Waiter::finish() {
  if (handing_) {
    for (auto [fd, b] : {std::pair{&out_, &batches_[0]}, std::pair{&err_, &batches_[1]}}) {
      if (*fd && readBatch(fd->get(), *b) == ReadState::kOpen) result_.outputAbandoned = true;
    }
    handOverDue(/*now=*/true);
    return std::move(result_);
  }
  for (auto [fd, bytes] :
       {std::pair{&out_, &result_.stdoutBytes}, std::pair{&err_, &result_.stderrBytes}}) {
    if (*fd && readAvailable(fd->get(), *bytes, o_.outputLimit) == ReadState::kOpen) {
      result_.outputAbandoned = true;
    }
  }
  for (std::string* bytes : {&result_.stdoutBytes, &result_.stderrBytes}) {
    if (bytes->size() <= o_.outputLimit) continue;
    bytes->resize(o_.outputLimit);
    if (result_.interrupt == Interrupt::kNone) result_.interrupt = Interrupt::kOutputLimit;
  }
  return std::move(result_);
}

std::expected<Result, Error> Process::Wait(const WaitOptions& options) {
  if (pid_ <= 0) return std::unexpected(Error::Message("wait: no child process"));
  if (reaped_) return std::unexpected(Error::Message("wait: child already waited for"));
  auto result = Waiter(*this, options, options.cancel.fd_).Run();
  stdinBytes_.clear();
  return result;
}

std::expected<std::string, Error> LookPathIn(std::string_view name, std::string_view pathList) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  auto failure = [&](std::string_view why) {
    return std::unexpected(Error::Message("exec: " + Quote(name) + ": " + std::string(why)));
  };
  if (!pathList.empty()) {
    size_t start = 0;
    for (;;) {
      size_t colon = pathList.find(':', start);
      std::string_view dir = pathList.substr(start, colon - start);
      std::string candidate = JoinPath(dir.empty() ? "." : dir, name);
      if (isExecutableFile(candidate)) {
        if (candidate.front() != '/') {
          return failure("cannot run executable found relative to current directory");
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return failure("executable file not found in $PATH");
}

std::expected<std::string, Error> LookPath(std::string_view name) {
  const char* path = getenv("PATH");
  return LookPathIn(name, path ? path : "");
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

namespace {

// Which of `count` entries (entry(i) gives each) MergeEnv keeps: walking backwards, the first
// time a key is seen is its last occurrence. The keys seen are held in a small open-addressing
// table of entry numbers, so that no key is copied or allocated for.
template <typename Entry>
std::vector<char> keptEntries(size_t count, const Entry& entry) {
  auto keyOf = [&](size_t i) -> std::string_view {
    const std::string& kv = entry(i);
    size_t eq = kv.find('=', 1);
    return eq == std::string::npos ? std::string_view() : std::string_view(kv).substr(0, eq);
  };
  size_t size = 16;
  while (size < count * 2) size *= 2;
  constexpr uint32_t kFree = UINT32_MAX;
  std::vector<uint32_t> slots(size, kFree);
  std::vector<char> keep(count, 0);
  for (size_t i = count; i-- > 0;) {
    if (entry(i).empty()) continue;
    std::string_view key = keyOf(i);
    if (key.empty()) {  // no "=": kept as it is
      keep[i] = 1;
      continue;
    }
    uint64_t hash = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ULL;
    size_t slot = hash & (size - 1);
    while (slots[slot] != kFree && keyOf(slots[slot]) != key) slot = (slot + 1) & (size - 1);
    if (slots[slot] != kFree) continue;  // a later entry has this key
    slots[slot] = static_cast<uint32_t>(i);
    keep[i] = 1;
  }
  return keep;
}

// MergeEnv over `base` followed by `extra`, a kept entry of `base` given by takeBase(i): a copy
// or the entry itself, moved out.
template <typename TakeBase>
std::vector<std::string> mergeEnv(std::span<const std::string> base,
                                  std::span<const std::string> extra, const TakeBase& takeBase) {
  auto entry = [&](size_t i) -> const std::string& {
    return i < base.size() ? base[i] : extra[i - base.size()];
  };
  const size_t count = base.size() + extra.size();
  std::vector<char> keep = keptEntries(count, entry);
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (!keep[i]) continue;
    if (i < base.size()) {
      out.push_back(takeBase(i));
    } else {
      out.push_back(extra[i - base.size()]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> MergeEnv(std::span<const std::string> base,
                                  std::span<const std::string> extra) {
  return mergeEnv(base, extra, [&](size_t i) { return base[i]; });
}

std::vector<std::string> MergeEnv(std::vector<std::string>&& base,
                                  std::span<const std::string> extra) {
  return mergeEnv(base, extra, [&](size_t i) { return std::move(base[i]); });
}

}  // namespace base
