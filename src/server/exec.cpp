// /api/exec and /api/exec/stream: run one command line or program for the page and answer with
// its output, at the end or as it comes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "server/limits.h"
#include "server/server.h"
#include "xfocus/xfocus.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// The request body of /api/exec and /api/exec/stream.
struct execRequest {
  std::string command;                     // the shell command line, or the program
  std::vector<std::string> args;           // the program's arguments (shell false only)
  std::optional<bool> shell;               // absent or true: run through /bin/sh -c
  std::string cwd;                         // working directory; empty: the application folder
  std::map<std::string, std::string> env;  // added to the inherited environment
  std::string stdinText;                   // standard input as text
  std::string stdinB64;                    // standard input as base64; wins over stdinText
  int64_t timeoutMs = 0;                   // time limit; 0 or less: the default
  std::string raiseTitle;                  // window title for the window raiser
};

// Writes the output events of /api/exec/stream, one JSON object a line, each sent to the client
// at once. The bytes of a character cut off at the end of a read wait for the rest of it, so no
// event splits a character.
class outputEvents {
 public:
  explicit outputEvents(http::ResponseWriter& w) : w_(w) {}

  // Sends what `stream` wrote. False once the client can no longer be written to.
  bool Output(base::Stream stream, std::string_view bytes) {
    std::string& held = held_[stream == base::Stream::kStdout ? 0 : 1];
    held.append(bytes);
    const size_t whole = base::CompleteUtf8Length(held);
    bool sent = whole == 0 || send(stream, std::string_view(held).substr(0, whole));
    held.erase(0, whole);
    return sent;
  }

  // Sends the rest of a character cut off for good (as U+FFFD).
  void Finish() {
    for (base::Stream stream : {base::Stream::kStdout, base::Stream::kStderr}) {
      std::string& held = held_[stream == base::Stream::kStdout ? 0 : 1];
      if (!held.empty()) send(stream, held);
      held.clear();
    }
  }

 private:
  bool send(base::Stream stream, std::string_view text) {
    std::string line = stream == base::Stream::kStdout ? R"({"stdout":)" : R"({"stderr":)";
    base::json::AppendString(line, text);
    line += "}\n";
    return w_.Write(line) && w_.Flush();
  }

  http::ResponseWriter& w_;
  std::string held_[2];  // the start of a cut-off character, per stream
};

// The reply of /api/exec; written in this order.
struct execResponse {
  std::string stdoutText;  // "stdout"
  std::string stderrText;  // "stderr"
  int exitCode = 0;        // 0..255, or -1 after a signal or the time limit
  bool timedOut = false;   // the time limit ran out
  int64_t durationMs = 0;  // run time in whole milliseconds
};

void writeExecResponse(http::ResponseWriter& w, const execResponse& res) {
  base::json::Writer j;
  // clang-format off
  j.BeginObject()
      .Key("stdout").String(res.stdoutText)
      .Key("stderr").String(res.stderrText)
      .Key("exitCode").Int(res.exitCode)
      .Key("timedOut").Bool(res.timedOut)
      .Key("durationMs").Int(res.durationMs)
      .EndObject();
  // clang-format on
  writeJSON(w, 200, j);
}

// A command ready to start, with what its run needs besides.
struct execPlan {
  base::SpawnOptions spawn;
  // A failed lookup: reported when the child would have started, after the other checks.
  std::optional<base::Error> startError;
  Clock::time_point deadline;  // when the time limit runs out
  std::string raiseTitle;      // for the window raiser
};

Clock::duration timeLimit(int64_t timeoutMs) {
  if (timeoutMs <= 0) return kDefaultTimeout;
  if (timeoutMs > std::chrono::milliseconds(kMaxTimeout).count()) return kMaxTimeout;
  return std::chrono::milliseconds(timeoutMs);
}

// Reads and checks a request of /api/exec or /api/exec/stream and prepares its child. When the
// request is refused, the error reply has been written and the result is empty.
std::optional<execPlan> planExec(const std::string& root, http::ResponseWriter& w,
                                 const http::Request& r) {
  if (r.method != "POST") {
    writeErr(w, 405, "POST required");
    return std::nullopt;
  }
  execRequest req;
  const base::json::Field fields[] = {
      {"command", &req.command},
      {"args", &req.args},
      {"shell", &req.shell},
      {"cwd", &req.cwd},
      {"env", &req.env},
      {"stdin", &req.stdinText},
      {"stdinB64", &req.stdinB64},
      {"timeoutMs", &req.timeoutMs},
      {"raiseTitle", &req.raiseTitle},
  };
  if (auto err = readJSONBody(r, kExecBodyLimit, fields)) {
    writeErr(w, 400, "invalid JSON: " + *err);
    return std::nullopt;
  }
  if (base::TrimSpace(req.command).empty()) {
    writeErr(w, 400, "command is required");
    return std::nullopt;
  }
  execPlan plan;
  plan.deadline = Clock::now() + timeLimit(req.timeoutMs);
  plan.raiseTitle = std::move(req.raiseTitle);

  // A time limit or a departed client stops the command and everything it started.
  base::SpawnOptions& spawn = plan.spawn;
  spawn = {.cwd = req.cwd.empty() ? root : req.cwd, .ownProcessGroup = true};
  if (req.shell.value_or(true)) {
    spawn.program = "/bin/sh";
    spawn.args = {"/bin/sh", "-c", req.command};
  } else {
    auto found = base::LookPath(req.command);
    if (found) {
      spawn.program = *found;
    } else {
      plan.startError = found.error();
    }
    spawn.args = {req.command};
    spawn.args.insert(spawn.args.end(), req.args.begin(), req.args.end());
  }

  if (req.env.empty()) {
    std::vector<std::string> pwd;
    if (auto abs = base::AbsPath(spawn.cwd)) pwd.push_back("PWD=" + *abs);
    spawn.env = base::MergeEnv(base::Environ(), pwd);
  } else {
    std::vector<std::string> extra;
    for (const auto& [key, value] : req.env) extra.push_back(key + "=" + value);
    spawn.env = base::MergeEnv(base::Environ(), extra);
  }

  if (!req.stdinB64.empty()) {
    auto bytes = base::DecodeBase64(req.stdinB64);
    if (!bytes) {
      writeErr(w, 400, "stdinB64: " + bytes.error().Text());
      return std::nullopt;
    }
    spawn.stdinFrom = base::Input::kBytes;
    spawn.stdinBytes = std::move(*bytes);
  } else if (!req.stdinText.empty()) {
    spawn.stdinFrom = base::Input::kBytes;
    spawn.stdinBytes = std::move(req.stdinText);
  }
  return plan;
}

}  // namespace

void Server::handleExec(http::ResponseWriter& w, const http::Request& r) const {
  std::optional<execPlan> plan = planExec(root_, w, r);
  if (!plan) return;
  const Clock::time_point start = Clock::now();
  std::optional<base::Result> result;
  base::Interrupt interrupt = base::Interrupt::kNone;
  std::optional<base::Error>& startError = plan->startError;
  const Clock::time_point deadline = plan->deadline;
  if (!startError && start < deadline) {
    auto child = base::Process::Spawn(std::move(plan->spawn));
    if (child) {
      const xfocus::WatchHandle raiser = xfocus::Watch(child->pid(), plan->raiseTitle);
      auto waited =
          child->Wait({.deadline = deadline, .cancel = r.cancel, .outputLimit = kOutputLimit});
      if (waited) {
        interrupt = waited->interrupt;
        result = std::move(*waited);
      } else {
        startError = waited.error();
      }
    } else {
      startError = child.error();
    }
  }
  const Clock::time_point end = Clock::now();

  if (interrupt == base::Interrupt::kOutputLimit) {
    const bool onStdout = result->stdoutBytes.size() >= kOutputLimit;
    writeErr(w, 500,
             std::string("exec failed: ") + (onStdout ? "standard output" : "standard error") +
                 " over the limit of " + std::to_string(kOutputLimit >> 20) +
                 " MiB; the command was stopped");
    return;
  }
  execResponse res;
  res.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  if (result) {
    res.stdoutText = std::move(result->stdoutBytes);
    res.stderrText = std::move(result->stderrBytes);
  }
  // The deadline counts when it fired first, or when it passed while nothing else fired.
  if (interrupt == base::Interrupt::kDeadline ||
      (interrupt == base::Interrupt::kNone && end >= deadline)) {
    res.exitCode = -1;
    res.timedOut = true;
    writeExecResponse(w, res);
    return;
  }
  if (!result) {
    writeErr(w, 500, "exec failed: " + startError->Text());
    return;
  }
  res.exitCode = result->signal != 0 ? -1 : result->exitCode;
  writeExecResponse(w, res);
}

void Server::handleExecStream(http::ResponseWriter& w, const http::Request& r) const {
  std::optional<execPlan> plan = planExec(root_, w, r);
  if (!plan) return;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = plan->deadline;
  std::optional<base::Process> child;
  if (!plan->startError && start < deadline) {
    auto spawned = base::Process::Spawn(std::move(plan->spawn));
    if (!spawned) {
      writeErr(w, 500, "exec failed: " + spawned.error().Text());
      return;
    }
    child = std::move(*spawned);
  } else if (plan->startError) {
    writeErr(w, 500, "exec failed: " + plan->startError->Text());
    return;
  }

  // From here on the reply is a stream: the client learns at once that the command runs.
  w.header().Set("Content-Type", "application/x-ndjson");
  w.WriteHeader(200);
  w.Flush();
  outputEvents events(w);
  std::expected<base::Result, base::Error> waited = base::Result{};
  if (child) {
    const xfocus::WatchHandle raiser = xfocus::Watch(child->pid(), plan->raiseTitle);
    waited = child->Wait({
        .deadline = deadline,
        .cancel = r.cancel,
        .onOutput = [&](base::Stream s, std::string_view bytes) { return events.Output(s, bytes); },
    });
  }
  events.Finish();
  const Clock::time_point end = Clock::now();

  // The same outcome as /api/exec; a wait that failed once the stream was under way can only
  // be told in the last line.
  const base::Interrupt interrupt = waited ? waited->interrupt : base::Interrupt::kNone;
  const bool timedOut = interrupt == base::Interrupt::kDeadline ||
                        (interrupt == base::Interrupt::kNone && end >= deadline);
  int exitCode = -1;
  if (!timedOut && waited && waited->signal == 0) exitCode = waited->exitCode;
  base::json::Writer j;
  j.BeginObject()
      .Key("durationMs")
      .Int(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
  if (!timedOut && !waited) j.Key("error").String("exec failed: " + waited.error().Text());
  j.Key("exitCode").Int(exitCode).Key("timedOut").Bool(timedOut).EndObject();
  w.Write(j.str() + "\n");
}

}  // namespace server
