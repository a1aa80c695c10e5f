#include "server/sessions.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "server/access.h"
#include "xfocus/xfocus.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

int64_t millisSince(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

constexpr std::array<std::pair<std::string_view, int>, 10> kSignals = {{
    {"INT", SIGINT},
    {"TERM", SIGTERM},
    {"KILL", SIGKILL},
    {"HUP", SIGHUP},
    {"QUIT", SIGQUIT},
    {"STOP", SIGSTOP},
    {"CONT", SIGCONT},
    {"USR1", SIGUSR1},
    {"USR2", SIGUSR2},
    {"WINCH", SIGWINCH},
}};

std::string systemText(int err) {
  std::string text = ::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The session id of process `pid` from /proc/<pid>/stat, or -1 when it has gone or is a zombie.
pid_t sessionOf(std::string_view pid) {
  auto text = base::ReadSmallFile("/proc/" + std::string(pid) + "/stat", 64 * 1024);
  if (!text) return -1;
  const std::string& stat = *text;
  // The name in parentheses may hold anything; the fields after it are separated by spaces:
  // state ppid pgrp session ...
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  std::array<std::string_view, 4> fields;
  for (auto& field : fields) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (fields[0] == "Z" || fields[0] == "X") return -1;
  pid_t sid = -1;
  auto [end, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), sid);
  return ec == std::errc() ? sid : -1;
}

// Sends SIGKILL to every living process of session `sid`, again until none is left (a process
// may start another between the look and the kill). Once the session's leader has been reaped,
// a process whose own id is `sid` is a new leader that got the number again, and is left alone;
// the number cannot come back as long as a process of the old session lives.
void killSession(pid_t sid, bool leaderReaped) {
  constexpr int kPasses = 16;
  for (int pass = 0; pass < kPasses; ++pass) {
    bool found = false;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      pid_t pid = 0;
      auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (err != std::errc() || end != name.data() + name.size()) continue;
      if (pid == sid && leaderReaped) continue;
      if (sessionOf(name) != sid) continue;
      if (::kill(pid, SIGKILL) == 0) found = true;
    }
    if (!found) return;
  }
}

}  // namespace

std::string SignalName(int signal) {
  if (const char* name = ::sigabbrev_np(signal)) return name;
  return std::to_string(signal);
}

std::optional<int> SignalByName(std::string_view name) {
  for (const auto& [n, number] : kSignals) {
    if (n == name) return number;
  }
  return std::nullopt;
}

// ---- Session -------------------------------------------------------------------------------

Session::Session(std::string id, std::string command, Encoding encoding, bool terminal,
                 size_t outputKept, size_t outputPieces)
    : id_(std::move(id)),
      command_(std::move(command)),
      encoding_(encoding),
      terminal_(terminal),
      log_(outputKept, outputPieces,
           encoding == Encoding::kText ? OutputLog::Cut::kWholeCharacters
                                       : OutputLog::Cut::kAnyByte) {}

SessionInfo Session::Info() const {
  std::lock_guard lock(mu_);
  SessionInfo info{.id = id_,
                   .pid = pid_,
                   .command = command_,
                   .startedMs = startedMs_,
                   .running = !end_,
                   .end = end_,
                   .durationMs = end_ ? end_->durationMs : millisSince(start_, Clock::now()),
                   .terminal = terminal_};
  return info;
}

bool Session::running() const {
  std::lock_guard lock(mu_);
  return !end_;
}

bool Session::endedBefore(Clock::time_point t) const {
  std::lock_guard lock(mu_);
  return end_ && endedAt_ < t;
}

SessionCursor Session::CursorAt(uint64_t from) const {
  std::lock_guard lock(mu_);
  SessionCursor cursor{.offset = std::min(from, log_.end())};
  // Windows raised before the output the reader has seen were reported to it already.
  cursor.raised = static_cast<size_t>(
      std::count_if(raisedAt_.begin(), raisedAt_.end(), [&](uint64_t at) { return at < from; }));
  return cursor;
}

SessionBatch Session::Read(SessionCursor& cursor, std::chrono::milliseconds wait, size_t most) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, wait, [&] {
    return log_.end() > cursor.offset || raised_.size() > cursor.raised || end_;
  });
  SessionBatch batch;
  if (cursor.offset < log_.begin()) {
    batch.skipped = log_.begin() - cursor.offset;
    cursor.offset = log_.begin();
  }
  batch.pieces = log_.Read(cursor.offset, most);
  if (!batch.pieces.empty()) cursor.offset = batch.pieces.back().end;
  for (; cursor.raised < raised_.size(); ++cursor.raised) {
    batch.raised.push_back(raised_[cursor.raised]);
  }
  if (end_ && cursor.offset >= log_.end()) batch.end = end_;
  return batch;
}

InputOutcome Session::WriteInput(std::string_view bytes, bool eof) {
  std::lock_guard in(inputMu_);
  InputOutcome outcome = write(bytes);
  if (outcome.status != 200 || !eof) return outcome;
  if (!terminal_) {
    stdin_.Reset();
    return outcome;
  }
  // The terminal stays: its end-of-file character ends the line being read, as Ctrl-D does.
  char veof = 4;
  termios attrs{};
  if (stdin_ && ::tcgetattr(stdin_.get(), &attrs) == 0 && attrs.c_cc[VEOF] != _POSIX_VDISABLE) {
    veof = static_cast<char>(attrs.c_cc[VEOF]);
  }
  InputOutcome end = write(std::string_view(&veof, 1));
  if (end.status != 200) end.written = outcome.written;
  return end.status == 200 ? outcome : end;
}

InputOutcome Session::write(std::string_view bytes) {
  InputOutcome outcome;
  if (!stdin_) {
    if (bytes.empty()) return outcome;  // closing what is closed already changes nothing
    return {409, "standard input is closed", 0};
  }
  Clock::time_point progress = Clock::now();
  while (outcome.written < bytes.size()) {
    const ssize_t n =
        ::write(stdin_.get(), bytes.data() + outcome.written, bytes.size() - outcome.written);
    if (n > 0) {
      outcome.written += static_cast<uint64_t>(n);
      progress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      // Nothing will read what follows; later writes are refused at once.
      stdin_.Reset();
      return {409, "the program no longer reads its standard input", outcome.written};
    }
    if (n < 0 && errno != EAGAIN) {
      return {500, "write standard input: " + systemText(errno), outcome.written};
    }
    const auto left = progress + kSessionInputStall - Clock::now();
    if (left <= Clock::duration::zero()) {
      return {503,
              "the program has read nothing of its standard input for " +
                  std::to_string(std::chrono::seconds(kSessionInputStall).count()) + " s",
              outcome.written};
    }
    pollfd p{.fd = stdin_.get(), .events = POLLOUT};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (::poll(&p, 1, static_cast<int>(ms)) < 0 && errno != EINTR) {
      return {500, "poll standard input: " + systemText(errno), outcome.written};
    }
  }
  return outcome;
}

std::expected<void, ApiError> Session::Signal(int signal) {
  std::lock_guard lock(mu_);
  if (end_) return std::unexpected(ApiError{409, "the session has ended"});
  if (terminal_) {
    // As a key typed at the terminal would: the job in front gets it.
    pid_t group = ::tcgetpgrp(control_.get());
    if (group <= 0) group = pid_;
    if (::kill(-group, signal) != 0 && errno != ESRCH) {
      return std::unexpected(ApiError{500, "kill: " + systemText(errno)});
    }
    return {};
  }
  // The command leads its own group, which holds everything it started. Until the end is
  // noted the number is still the group's: the leader is reaped only just before, and a
  // group keeps its number while any member lives.
  if (::kill(-pid_, signal) != 0 && errno != ESRCH) {
    return std::unexpected(ApiError{500, "kill: " + systemText(errno)});
  }
  return {};
}

std::expected<void, ApiError> Session::Resize(base::TerminalSize size) {
  if (!terminal_) return std::unexpected(ApiError{400, "the session has no terminal"});
  std::lock_guard lock(mu_);
  if (end_) return std::unexpected(ApiError{409, "the session has ended"});
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  // A new size sends SIGWINCH to the terminal's foreground process group.
  if (::ioctl(control_.get(), TIOCSWINSZ, &ws) != 0) {
    return std::unexpected(ApiError{500, "resize: " + systemText(errno)});
  }
  return {};
}

void Session::kill() {
  std::lock_guard lock(mu_);
  if (terminal_) {
    // The command leads a session: its jobs are groups of their own within it.
    killSession(pid_, end_.has_value());
  } else if (!end_) {
    ::kill(-pid_, SIGKILL);
  }
}

void Session::append(base::Stream stream, std::string_view bytes) {
  std::lock_guard lock(mu_);
  const uint64_t before = log_.end();
  log_.Append(stream, bytes);
  if (log_.end() != before) changed_.notify_all();
}

void Session::raised(RaisedWindow window) {
  std::lock_guard lock(mu_);
  raisedAt_.push_back(log_.end());
  raised_.push_back(std::move(window));
  changed_.notify_all();
}

void Session::finish(const std::expected<base::Result, base::Error>& waited) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  log_.Finish();
  SessionEnd end{.durationMs = millisSince(start_, now)};
  if (waited) {
    end.timedOut = waited->interrupt == base::Interrupt::kDeadline;
    end.signal = waited->signal;
    if (!end.timedOut && waited->signal == 0) end.exitCode = waited->exitCode;
  }
  end_ = end;
  endedAt_ = now;
  control_.Reset();
  changed_.notify_all();
}

void Session::run(base::Process child, base::WaitOptions wait, std::string raiseTitle) {
  std::weak_ptr<Session> self = weak_from_this();
  // The raiser may report after the run, when the session may be gone.
  xfocus::WatchHandle raiser = xfocus::WatchAndReport(
      pid_, std::move(raiseTitle), [self](uint32_t window, const std::string& title) {
        if (auto s = self.lock()) s->raised({.title = title, .window = window});
      });
  // The output is only copied under the lock: a reader never holds the command up.
  wait.onOutput = [this](base::Stream stream, std::string_view bytes) {
    append(stream, bytes);
    return true;
  };
  auto waited = child.Wait(wait);
  raiser.Stop();
  finish(waited);
  // After the end is known, so that readers never wait for a write that is stuck.
  std::lock_guard in(inputMu_);
  stdin_.Reset();
}

// ---- Sessions ------------------------------------------------------------------------------

Sessions::Sessions(Limits limits) : limits_(limits) {
  shutdown_ = base::OnShutdown([this] { KillAll(); });
}

Sessions::~Sessions() {
  KillAll();
  std::unique_lock lock(mu_);
  runsDone_.wait(lock, [&] { return runs_ == 0; });
}

void Sessions::prune(Clock::time_point now) {
  std::erase_if(table_, [&](const std::shared_ptr<Session>& s) {
    return s->endedBefore(now - limits_.endedKept);
  });
}

void Sessions::runEnded() {
  std::lock_guard lock(mu_);
  --runs_;
  runsDone_.notify_all();
}

std::expected<std::shared_ptr<Session>, ApiError> Sessions::Start(execPlan plan,
                                                                  std::string command,
                                                                  Encoding encoding) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(ApiError{503, "the server is ending"});
    prune(Clock::now());
    const size_t running =
        starting_ + static_cast<size_t>(std::ranges::count_if(
                        table_, [](const std::shared_ptr<Session>& s) { return s->running(); }));
    if (running >= limits_.maxRunning) {
      return std::unexpected(ApiError{429, "too many running sessions: at most " +
                                               std::to_string(limits_.maxRunning) +
                                               " run at once; delete one or wait until one ends"});
    }
    ++starting_;
  }
  // The slot is held from here until the session is in the table or has failed to start.
  struct Release {
    Sessions* s;
    ~Release() {
      std::lock_guard lock(s->mu_);
      --s->starting_;
    }
  } release{this};

  if (plan.startError)
    return std::unexpected(ApiError{500, "exec failed: " + plan.startError->Text()});
  std::string input = std::move(plan.spawn.stdinBytes);
  plan.spawn.stdinBytes.clear();
  const bool terminal = plan.spawn.terminal.has_value();
  plan.spawn.stdinFrom = base::Input::kPipe;
  plan.spawn.stdoutTo = base::Output::kCapture;
  plan.spawn.stderrTo = base::Output::kCapture;
  auto id = NewToken();
  if (!id) return std::unexpected(ApiError{500, "exec failed: " + id.error().Text()});
  auto child = base::Process::Spawn(std::move(plan.spawn));
  if (!child) return std::unexpected(ApiError{500, "exec failed: " + child.error().Text()});

  std::shared_ptr<Session> session(new Session(std::move(*id), std::move(command), encoding,
                                               terminal, limits_.outputKept, limits_.outputPieces));
  session->pid_ = child->pid();
  session->start_ = Clock::now();
  session->startedMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  session->stdin_ = child->TakeStdin();
  if (terminal) {
    session->control_.Reset(::fcntl(session->stdin_.get(), F_DUPFD_CLOEXEC, 3));
    if (!session->control_) {
      return std::unexpected(ApiError{500, "exec failed: fcntl: " + systemText(errno)});
    }
  }
  // Writes give up after a while instead of blocking for good.
  ::fcntl(session->stdin_.get(), F_SETFL, ::fcntl(session->stdin_.get(), F_GETFL) | O_NONBLOCK);
  // Held until the request's own input is written, so it comes before any other.
  std::unique_lock firstInput(session->inputMu_);

  {
    std::lock_guard lock(mu_);
    // The child goes with its owner, killed and reaped.
    if (closed_) return std::unexpected(ApiError{503, "the server is ending"});
    // The table is oldest first: the first ended one goes.
    while (table_.size() >= limits_.maxKept) {
      auto oldest = std::ranges::find_if(
          table_, [](const std::shared_ptr<Session>& s) { return !s->running(); });
      if (oldest == table_.end()) break;
      table_.erase(oldest);
    }
    table_.push_back(session);
    ++runs_;
  }
  base::WaitOptions wait{.deadline = plan.deadline};
  // A terminal's output is someone's typing echoed: handed over as it comes, not gathered for
  // a while first. Heavy output still arrives in reads of whatever the terminal holds.
  if (terminal) wait.outputInterval = std::chrono::milliseconds(0);
  try {
    std::thread([this, session, child = std::move(*child), wait,
                 title = std::move(plan.raiseTitle)]() mutable {
      try {
        session->run(std::move(child), std::move(wait), std::move(title));
      } catch (...) {
        // Out of memory: the child has been killed and reaped by its owner's destructor.
        session->finish(std::unexpected(base::Error::Message("the run failed")));
      }
      runEnded();
    }).detach();
  } catch (const std::system_error&) {
    // The child went with the thread's callable, killed and reaped.
    {
      std::lock_guard lock(mu_);
      std::erase(table_, session);
      --runs_;
    }
    return std::unexpected(ApiError{500, "exec failed: no thread to run the session"});
  }

  if (!input.empty()) {
    InputOutcome fed = session->write(input);
    if (fed.status == 503 || fed.status == 500) {
      firstInput.unlock();
      Remove(session->id());
      return std::unexpected(ApiError{fed.status, fed.message + " (" + std::to_string(fed.written) +
                                                      " of " + std::to_string(input.size()) +
                                                      " bytes written); the session was ended"});
    }
  }
  return session;
}

std::vector<SessionInfo> Sessions::List() {
  std::lock_guard lock(mu_);
  prune(Clock::now());
  std::vector<SessionInfo> list;
  list.reserve(table_.size());
  for (const auto& s : table_) list.push_back(s->Info());
  return list;
}

std::shared_ptr<Session> Sessions::Find(std::string_view id) {
  std::lock_guard lock(mu_);
  prune(Clock::now());
  for (const auto& s : table_) {
    if (s->id() == id) return s;
  }
  return nullptr;
}

bool Sessions::Remove(std::string_view id) {
  std::shared_ptr<Session> found;
  {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find_if(table_, [&](const auto& s) { return s->id() == id; });
    if (it == table_.end()) return false;
    found = std::move(*it);
    table_.erase(it);
  }
  found->kill();
  return true;
}

void Sessions::KillAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all = table_;
  }
  for (const auto& s : all) s->kill();
}

}  // namespace server
