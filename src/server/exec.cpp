// /api/exec: runs one command line or program for the page and answers with its output.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "server/server.h"
#include "xfocus/xfocus.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kExecBodyLimit = 8 * 1024 * 1024;
// Each captured stream at most: the reply holds it escaped, up to six bytes a byte, so a
// command that writes without end must not take the machine's memory with it.
constexpr size_t kOutputLimit = 64 * 1024 * 1024;
constexpr auto kDefaultTimeout = std::chrono::seconds(30);
constexpr auto kMaxTimeout = std::chrono::seconds(600);

// The request body of /api/exec.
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

Clock::duration timeLimit(int64_t timeoutMs) {
  if (timeoutMs <= 0) return kDefaultTimeout;
  if (timeoutMs > std::chrono::milliseconds(kMaxTimeout).count()) return kMaxTimeout;
  return std::chrono::milliseconds(timeoutMs);
}

}  // namespace

void Server::handleExec(http::ResponseWriter& w, const http::Request& r) const {
  if (r.method != "POST") {
    writeErr(w, 405, "POST required");
    return;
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
    return;
  }
  if (base::TrimSpace(req.command).empty()) {
    writeErr(w, 400, "command is required");
    return;
  }
  const Clock::time_point deadline = Clock::now() + timeLimit(req.timeoutMs);

  // A time limit or a departed client stops the command and everything it started.
  base::SpawnOptions spawn{.cwd = req.cwd.empty() ? root_ : req.cwd, .ownProcessGroup = true};
  // A failed lookup is reported when the child would have started, after the other checks.
  std::optional<base::Error> startError;
  if (req.shell.value_or(true)) {
    spawn.program = "/bin/sh";
    spawn.args = {"/bin/sh", "-c", req.command};
  } else {
    auto found = base::LookPath(req.command);
    if (found) {
      spawn.program = *found;
    } else {
      startError = found.error();
    }
    spawn.args = {req.command};
    spawn.args.insert(spawn.args.end(), req.args.begin(), req.args.end());
  }

  if (req.env.empty()) {
    std::vector<std::string> pwd;
    if (std::string abs = base::AbsPath(spawn.cwd); !abs.empty()) pwd.push_back("PWD=" + abs);
    spawn.env = base::MergeEnv(base::Environ(), pwd);
  } else {
    std::vector<std::string> extra;
    for (const auto& [key, value] : req.env) extra.push_back(key + "=" + value);
    spawn.env = base::MergeEnv(base::Environ(), extra);
  }

  if (!req.stdinB64.empty()) {
    auto bytes = base::DecodeBase64(req.stdinB64);
    if (!bytes) {
      writeErr(w, 400, "stdinB64: " + bytes.error());
      return;
    }
    spawn.stdinFrom = base::Input::kBytes;
    spawn.stdinBytes = std::move(*bytes);
  } else if (!req.stdinText.empty()) {
    spawn.stdinFrom = base::Input::kBytes;
    spawn.stdinBytes = std::move(req.stdinText);
  }

  const Clock::time_point start = Clock::now();
  std::optional<base::Result> result;
  base::Interrupt interrupt = base::Interrupt::kNone;
  if (!startError && start < deadline) {
    auto child = base::Process::Spawn(std::move(spawn));
    if (child) {
      xfocus::StopFunc stopRaiser = xfocus::Watch(child->pid(), req.raiseTitle);
      auto waited =
          child->Wait({.deadline = deadline, .cancelFd = r.cancel.fd, .outputLimit = kOutputLimit});
      stopRaiser();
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

}  // namespace server
