#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/path.h"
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

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The soft limit of open descriptors that children get; RLIM_INFINITY until
// RaiseDescriptorLimit has raised the server's own above it.
std::atomic<rlim_t> childDescriptorLimit{RLIM_INFINITY};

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
  if (plan.ownGroup && ::setpgid(0, 0) != 0) failChild(plan, ChildFailure::kSetup, errno);
  for (int i = 0; i < 3; ++i) {
    if (plan.fds[i] >= 0 && ::dup2(plan.fds[i], i) < 0)
      failChild(plan, ChildFailure::kSetup, errno);
  }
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

// Reads what `fd` has now into `out`, stopping once `out` holds more than `limit` bytes.
// kEnd at end of file or on an error.
ReadState readAvailable(int fd, std::string& out, size_t limit = SIZE_MAX) {
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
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
  // The directory first: a NUL in it would otherwise be reported through the PWD entry made
  // from it.
  if (HasNul(o.cwd)) return std::unexpected(Error::FromErrno("chdir", o.cwd, EINVAL));
  if (o.env) {
    for (const auto& kv : *o.env) {
      if (HasNul(kv))
        return std::unexpected(Error::Message("exec: environment variable contains NUL"));
    }
  }
  if (o.args.empty()) o.args.push_back(o.program);
  bool nul = HasNul(o.program);
  for (const auto& a : o.args) nul = nul || HasNul(a);
  if (nul) return std::unexpected(Error::FromErrno("fork/exec", o.program, EINVAL));

  Process p;
  // What the child gets as descriptors 0, 1 and 2 (-1: the server's own), and the owners
  // of the child's pipe ends, which close in the parent once the child has started:
  // otherwise the parent's reads would never see end of file.
  int childFd[3] = {-1, -1, -1};
  UniqueFd childEnds[3];
  UniqueFd devNull;
  auto connect = [&](int slot, bool useNull, bool usePipe) -> std::expected<void, Error> {
    if (useNull) {
      if (!devNull) {
        devNull.Reset(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!devNull) return std::unexpected(Error::FromErrno("open", "/dev/null", errno));
        if (auto lifted = liftAboveStdio(devNull); !lifted) return lifted;
      }
      childFd[slot] = devNull.get();
    } else if (usePipe) {
      auto pipe = makePipe();
      if (!pipe) return std::unexpected(pipe.error());
      UniqueFd& childEnd = slot == 0 ? pipe->read : pipe->write;
      if (auto lifted = liftAboveStdio(childEnd); !lifted) return lifted;
      childFd[slot] = childEnd.get();
      childEnds[slot] = std::move(childEnd);
      UniqueFd* parentEnd[3] = {&p.stdin_, &p.stdout_, &p.stderr_};
      *parentEnd[slot] = std::move(slot == 0 ? pipe->write : pipe->read);
    }
    return {};
  };
  auto piped = [](Output to) { return to == Output::kCapture || to == Output::kPipe; };
  const bool useNull[3] = {o.stdinFrom == Input::kNull, o.stdoutTo == Output::kNull,
                           o.stderrTo == Output::kNull};
  const bool usePipe[3] = {o.stdinFrom != Input::kNull, piped(o.stdoutTo), piped(o.stderrTo)};
  for (int i = 0; i < 3; ++i) {
    if (auto c = connect(i, useNull[i], usePipe[i]); !c) return std::unexpected(c.error());
  }
  std::vector<char*> argv;
  argv.reserve(o.args.size() + 1);
  for (auto& a : o.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envArray = environ;
  if (o.env) {
    envp.reserve(o.env->size() + 1);
    for (auto& kv : *o.env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    envArray = envp.data();
  }

  const rlim_t childLimit = childDescriptorLimit.load();
  rlimit nofile{};
  const bool restoreLimit = childLimit != RLIM_INFINITY && getrlimit(RLIMIT_NOFILE, &nofile) == 0 &&
                            nofile.rlim_cur != childLimit;
  nofile.rlim_cur = childLimit;
  ChildPlan plan{
      .program = o.program.c_str(),
      .argv = argv.data(),
      .envp = envArray,
      .fds = {childFd[0], childFd[1], childFd[2]},
      .cwd = o.cwd.empty() ? nullptr : o.cwd.c_str(),
      .reportFd = -1,
      .nofile = restoreLimit ? &nofile : nullptr,
      .ownGroup = o.ownProcessGroup,
  };
  auto pid = startChild(plan);
  if (!pid) {
    if (pid.error().step == ChildFailure::kChdir) {
      return std::unexpected(Error::FromErrno("chdir", o.cwd, pid.error().err));
    }
    return std::unexpected(Error::FromErrno("fork/exec", o.program, pid.error().err));
  }
  p.pid_ = *pid;
  p.ownGroup_ = o.ownProcessGroup;
  p.pidfd_.Reset(static_cast<int>(syscall(SYS_pidfd_open, p.pid_, 0)));
  if (!p.pidfd_) {
    Error e = Error::FromErrno("pidfd_open", "", errno);
    p.killAndReap();
    return std::unexpected(e);
  }
  p.stdinFrom_ = o.stdinFrom;
  p.stdoutTo_ = o.stdoutTo;
  p.stderrTo_ = o.stderrTo;
  if (o.stdinFrom == Input::kBytes) {
    p.stdinBytes_ = std::move(o.stdinBytes);
    setNonBlocking(p.stdin_.get());
  }
  if (o.stdoutTo == Output::kCapture) setNonBlocking(p.stdout_.get());
  if (o.stderrTo == Output::kCapture) setNonBlocking(p.stderr_.get());
  return p;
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

std::expected<Result, Error> Process::Wait(const WaitOptions& options) {
  using Clock = WaitOptions::Clock;
  Result result;
  if (pid_ <= 0) return std::unexpected(Error::Message("wait: no child process"));
  if (reaped_) return std::unexpected(Error::Message("wait: child already waited for"));

  // Pipes this loop serves; the kPipe ones belong to the caller.
  UniqueFd in = stdinFrom_ == Input::kBytes ? std::move(stdin_) : UniqueFd();
  UniqueFd out = stdoutTo_ == Output::kCapture ? std::move(stdout_) : UniqueFd();
  UniqueFd err = stderrTo_ == Output::kCapture ? std::move(stderr_) : UniqueFd();
  std::string_view pending = stdinBytes_;
  if (in && pending.empty()) in.Reset();  // nothing to give: end of file at once
  std::optional<SigpipeBlock> sigpipeBlock;
  if (in) sigpipeBlock.emplace();

  UniqueFd timer;
  if (options.deadline != Clock::time_point::max()) {
    timer.Reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer) {
      Error e = Error::FromErrno("timerfd_create", "", errno);
      killAndReap();
      return std::unexpected(e);
    }
    // steady_clock is CLOCK_MONOTONIC.
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(options.deadline.time_since_epoch())
            .count();
    if (ns <= 0) ns = 1;  // an all-zero it_value would disarm the timer instead
    itimerspec expiry{};
    expiry.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    expiry.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &expiry, nullptr);
  }
  const int cancelFd = options.cancel.fd_;

  auto interrupt = [&](Interrupt why) {
    if (result.interrupt == Interrupt::kNone) result.interrupt = why;
    Kill();
  };
  Clock::time_point graceEnd = Clock::time_point::max();

  // Output handed over as it comes, one batch per stream.
  const bool handing = static_cast<bool>(options.onOutput);
  struct Batch {
    Stream stream;
    std::string bytes;              // read and not handed over yet
    Clock::time_point handed = {};  // when the last batch was handed over
  };
  Batch batches[2] = {{.stream = Stream::kStdout}, {.stream = Stream::kStderr}};
  bool refused = false;  // the output function asked to stop
  auto handOver = [&](Batch& b, bool now) {
    if (b.bytes.empty()) return;
    if (!now && b.bytes.size() < options.outputBatch &&
        Clock::now() < b.handed + options.outputInterval) {
      return;
    }
    if (!refused && !options.onOutput(b.stream, b.bytes)) {
      refused = true;
      interrupt(Interrupt::kCancelled);
    }
    b.bytes.clear();
    b.handed = Clock::now();
  };
  std::optional<DeadlineWatch> watch;
  if (handing && timer) watch.emplace(options.deadline, [this] { Kill(); });

  for (;;) {
    bool pipesOpen = in || out || err;
    if (reaped_) {
      if (!pipesOpen || result.interrupt != Interrupt::kNone || Clock::now() >= graceEnd) break;
    }
    enum Slot { kIn, kOut, kErr, kPid, kTimer, kCancel, kSlots };
    pollfd fds[kSlots];
    int fdIndex[kSlots];
    nfds_t n = 0;
    auto add = [&](Slot slot, int fd, short events) {
      fdIndex[slot] = -1;
      if (fd < 0) return;
      fdIndex[slot] = static_cast<int>(n);
      fds[n++] = pollfd{.fd = fd, .events = events, .revents = 0};
    };
    add(kIn, in.get(), POLLOUT);
    add(kOut, out.get(), POLLIN);
    add(kErr, err.get(), POLLIN);
    add(kPid, reaped_ ? -1 : pidfd_.get(), POLLIN);
    add(kTimer, result.interrupt == Interrupt::kNone ? timer.get() : -1, POLLIN);
    add(kCancel, result.interrupt == Interrupt::kNone ? cancelFd : -1, POLLRDHUP);
    // Woken for the end of the grace and for a batch of output that is due.
    Clock::time_point wake = reaped_ ? graceEnd : Clock::time_point::max();
    for (const Batch& b : batches) {
      if (!b.bytes.empty()) wake = std::min(wake, b.handed + options.outputInterval);
    }
    int timeoutMs = -1;
    if (wake != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
      timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int ready = poll(fds, n, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Error e = Error::FromErrno("poll", "", errno);
      watch.reset();
      killAndReap();
      return std::unexpected(e);
    }
    auto revents = [&](Slot slot) -> short {
      return fdIndex[slot] < 0 ? 0 : fds[fdIndex[slot]].revents;
    };

    if (revents(kTimer) != 0) interrupt(Interrupt::kDeadline);
    if (revents(kCancel) != 0) interrupt(Interrupt::kCancelled);
    if (short ev = revents(kIn); ev != 0) {
      if (ev & (POLLERR | POLLHUP | POLLNVAL)) {
        in.Reset();  // the reader has gone
      } else {
        ssize_t w = ::write(in.get(), pending.data(), std::min(pending.size(), kWriteChunk));
        if (w > 0) {
          pending.remove_prefix(static_cast<size_t>(w));
          if (pending.empty()) in.Reset();  // end of file for the child
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          in.Reset();
        }
      }
    }
    // A stream over the limit is cut there and read no further; the child is stopped.
    auto capture = [&](UniqueFd& fd, std::string& bytes) {
      if (readAvailable(fd.get(), bytes, options.outputLimit) == ReadState::kEnd) fd.Reset();
      if (bytes.size() > options.outputLimit) {
        bytes.resize(options.outputLimit);
        // The child first: once the pipe is closed, a writer in its pipeline ends and the
        // child could go on to its next command.
        interrupt(Interrupt::kOutputLimit);
        fd.Reset();
      }
    };
    // A handed-over stream is read a batch at a time, so that nothing grows here.
    auto take = [&](UniqueFd& fd, Batch& b) {
      if (readAvailable(fd.get(), b.bytes, options.outputBatch) == ReadState::kEnd) fd.Reset();
    };
    if (revents(kOut) != 0) handing ? take(out, batches[0]) : capture(out, result.stdoutBytes);
    if (revents(kErr) != 0) handing ? take(err, batches[1]) : capture(err, result.stderrBytes);
    if (handing) {
      for (Batch& b : batches) handOver(b, /*now=*/false);
    }
    if (revents(kPid) != 0) {
      std::unique_lock<std::mutex> hold;
      if (watch) hold = watch->Hold();
      int status = 0;
      pid_t got;
      do {
        got = waitpid(pid_, &status, WNOHANG);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        Error e = Error::FromErrno("wait", "", errno);
        reaped_ = true;  // ECHILD: nothing left to reap
        return std::unexpected(e);
      }
      if (got == pid_) {
        reaped_ = true;
        if (WIFEXITED(status)) {
          result.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
          result.signal = WTERMSIG(status);
        }
        graceEnd = Clock::now() + options.outputGrace;
      }
    }
  }

  watch.reset();
  if (handing) {
    // What already sits in the pipes goes with the rest; whoever still holds them is not
    // waited for.
    for (auto [fd, b] : {std::pair{&out, &batches[0]}, std::pair{&err, &batches[1]}}) {
      if (*fd && readAvailable(fd->get(), b->bytes, options.outputBatch) == ReadState::kOpen) {
        result.outputAbandoned = true;
      }
      handOver(*b, /*now=*/true);
    }
    stdinBytes_.clear();
    return result;
  }

  // Take what already sits in the pipes; whoever still holds them is not waited for.
  if (out &&
      readAvailable(out.get(), result.stdoutBytes, options.outputLimit) == ReadState::kOpen) {
    result.outputAbandoned = true;
  }
  if (err &&
      readAvailable(err.get(), result.stderrBytes, options.outputLimit) == ReadState::kOpen) {
    result.outputAbandoned = true;
  }
  for (std::string* bytes : {&result.stdoutBytes, &result.stderrBytes}) {
    if (bytes->size() <= options.outputLimit) continue;
    bytes->resize(options.outputLimit);
    if (result.interrupt == Interrupt::kNone) result.interrupt = Interrupt::kOutputLimit;
  }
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

std::vector<std::string> MergeEnv(std::span<const std::string> base,
                                  std::span<const std::string> extra) {
  std::vector<const std::string*> all;
  all.reserve(base.size() + extra.size());
  for (const auto& kv : base) all.push_back(&kv);
  for (const auto& kv : extra) all.push_back(&kv);
  // Walk backwards so that the first time a key is seen is its last occurrence.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  out.reserve(all.size());
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const std::string& kv = **it;
    if (kv.empty()) continue;
    size_t eq = kv.find('=', 1);
    if (eq != std::string::npos && !seen.insert(std::string_view(kv).substr(0, eq)).second) {
      continue;
    }
    out.push_back(kv);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace base
