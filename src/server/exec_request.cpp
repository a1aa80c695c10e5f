#include "server/exec_request.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/path.h"
#include "base/text.h"
#include "server/limits.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// When a run that starts now must end.
Clock::time_point deadlineOf(int64_t timeoutMs, TimeLimit limit) {
  const Clock::time_point now = Clock::now();
  if (limit == TimeLimit::kUnbounded) {
    if (timeoutMs <= 0) return Clock::time_point::max();
    // Any number of milliseconds is taken; one beyond the clock's range means never.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (timeoutMs >= left.count()) return Clock::time_point::max();
    return now + std::chrono::milliseconds(timeoutMs);
  }
  if (timeoutMs <= 0) return now + kDefaultTimeout;
  if (timeoutMs > std::chrono::milliseconds(kMaxTimeout).count()) return now + kMaxTimeout;
  return now + std::chrono::milliseconds(timeoutMs);
}

// The program and its arguments: the command line through /bin/sh -c, or the program found on
// PATH with the request's arguments.
void chooseProgram(execRequest& req, execPlan& plan) {
  base::SpawnOptions& spawn = plan.spawn;
  if (req.shell.value_or(true)) {
    spawn.program = "/bin/sh";
    spawn.args = {"/bin/sh", "-c", req.command};
    return;
  }
  auto found = base::LookPath(req.command);
  if (found) {
    spawn.program = *found;
  } else {
    plan.startError = found.error();
  }
  spawn.args = {req.command};
  spawn.args.insert(spawn.args.end(), req.args.begin(), req.args.end());
}

// The inherited environment with the request's variables, or with PWD naming the folder the
// command starts in when the request gives none.
std::vector<std::string> commandEnv(const execRequest& req, const std::string& cwd) {
  std::vector<std::string> extra;
  if (req.env.empty()) {
    if (auto abs = base::AbsPath(cwd)) extra.push_back("PWD=" + *abs);
  } else {
    for (const auto& [key, value] : req.env) extra.push_back(key + "=" + value);
  }
  return base::MergeEnv(base::Environ(), extra);
}

// Standard input from the request: base64 bytes win over text; none leaves it empty.
std::expected<void, ApiError> chooseStdin(execRequest& req, base::SpawnOptions& spawn) {
  if (!req.stdinB64.empty()) {
    auto bytes = base::DecodeBase64(req.stdinB64);
    if (!bytes) return std::unexpected(ApiError{400, "stdinB64: " + bytes.error().Text()});
    spawn.stdinFrom = base::Input::kBytes;
    spawn.stdinBytes = std::move(*bytes);
  } else if (!req.stdinText.empty()) {
    spawn.stdinFrom = base::Input::kBytes;
    spawn.stdinBytes = std::move(req.stdinText);
  }
  return {};
}

}  // namespace

std::expected<execPlan, ApiError> planExec(const std::string& root, execRequest& req,
                                           TimeLimit limit) {
  if (base::TrimSpace(req.command).empty()) {
    return std::unexpected(ApiError{400, "command is required"});
  }
  execPlan plan;
  plan.deadline = deadlineOf(req.timeoutMs, limit);
  plan.raiseTitle = std::move(req.raiseTitle);
  // A time limit or a departed client stops the command and everything it started.
  plan.spawn = {.cwd = req.cwd.empty() ? root : req.cwd, .ownProcessGroup = true};
  chooseProgram(req, plan);
  plan.spawn.env = commandEnv(req, plan.spawn.cwd);
  if (auto in = chooseStdin(req, plan.spawn); !in) return std::unexpected(std::move(in.error()));
  return plan;
}

}  // namespace server
