#include "server/sessions.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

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

Session::Session(std::string id, std::string command, Encoding encoding, size_t outputKept,
                 size_t outputPieces)
    : id_(std::move(id)),
      command_(std::move(command)),
      encoding_(encoding),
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
                   .durationMs = end_ ? end_->durationMs : millisSince(start_, Clock::now())};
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
  if (outcome.status == 200 && eof) stdin_.Reset();
  return outcome;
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
  // The command leads its own group, which holds everything it started. Until the end is
  // noted the number is still the group's: the leader is reaped only just before, and a
  // group keeps its number while any member lives.
  if (::kill(-pid_, signal) != 0 && errno != ESRCH) {
    return std::unexpected(ApiError{500, "kill: " + systemText(errno)});
  }
  return {};
}

void Session::kill() {
  std::lock_guard lock(mu_);
  if (!end_) ::kill(-pid_, SIGKILL);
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
  plan.spawn.stdinFrom = base::Input::kPipe;
  plan.spawn.stdoutTo = base::Output::kCapture;
  plan.spawn.stderrTo = base::Output::kCapture;
  auto id = NewToken();
  if (!id) return std::unexpected(ApiError{500, "exec failed: " + id.error().Text()});
  auto child = base::Process::Spawn(std::move(plan.spawn));
  if (!child) return std::unexpected(ApiError{500, "exec failed: " + child.error().Text()});

  std::shared_ptr<Session> session(new Session(std::move(*id), std::move(command), encoding,
                                               limits_.outputKept, limits_.outputPieces));
  session->pid_ = child->pid();
  session->start_ = Clock::now();
  session->startedMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  session->stdin_ = child->TakeStdin();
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
