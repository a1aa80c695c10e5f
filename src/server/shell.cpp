#include "server/shell.h"

#include <chrono>
#include <expected>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "server/endpoint.h"
#include "server/limits.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// The command line: from the JSON body of a POST, else from the query.
std::expected<std::string, std::string> shellCommand(const http::Request& r) {
  if (r.method != "POST") return r.QueryValue("command");
  std::string command;
  const base::json::Field fields[] = {{"command", &command}};
  if (auto read = readJSONBody(r, kShellBodyLimit, fields); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return command;
}

// Runs `command` through /bin/sh in `root` with its output captured.
std::expected<base::Result, base::Error> runShell(const std::string& root,
                                                  const std::string& command,
                                                  Clock::time_point deadline,
                                                  const base::Cancellation& cancel) {
  // An inherited PWD would name the server's directory, not the folder the shell starts in.
  std::vector<std::string> pwd;
  if (auto abs = base::AbsPath(root)) pwd.push_back("PWD=" + *abs);
  auto child = base::Process::Spawn({
      .program = "/bin/sh",
      .args = {"/bin/sh", "-c", command},
      .cwd = root,
      .env = base::MergeEnv(base::Environ(), pwd),
      .ownProcessGroup = true,
  });
  if (!child) return std::unexpected(child.error());
  return child->Wait({.deadline = deadline, .cancel = cancel, .outputLimit = kOutputLimit});
}

// What the reply says before a finished run's output: a note on what stopped it, if anything.
std::string shellNote(const base::Result& result, Clock::time_point deadline) {
  std::string reply;
  if (result.interrupt == base::Interrupt::kOutputLimit) {
    const bool onStdout = result.stdoutBytes.size() >= kOutputLimit;
    reply = std::string("Error: ") + (onStdout ? "Standard output" : "Standard error") +
            " went over the limit of " + std::to_string(kOutputLimit >> 20) +
            " MiB; the command was stopped\n";
  }
  // A client that went away does not make a time-out.
  if (result.interrupt == base::Interrupt::kDeadline ||
      (result.interrupt == base::Interrupt::kNone && Clock::now() >= deadline)) {
    reply = "Error: Command timed out after " + std::to_string(kShellTimeout.count()) + " seconds";
  }
  return reply;
}

}  // namespace

void NativeShell(const std::string& root, http::ResponseWriter& w, const http::Request& r) {
  auto command = shellCommand(r);
  if (!command) {
    writeError(w, 400, "Error reading POST body: " + command.error());
    return;
  }
  w.header().Set("Content-Type", "text/plain");
  if (base::TrimSpace(*command).empty()) {
    w.Write("Error: No command provided");
    return;
  }
  const Clock::time_point deadline = Clock::now() + kShellTimeout;
  auto result = runShell(root, *command, deadline, r.cancel);
  w.WriteHeader(200);
  if (!result) {
    // Nothing was captured: the shell never ran, or its end could not be learnt.
    w.Write("Error executing command: " + result.error().Text());
    return;
  }
  // The output is written where it lies, not copied into one string first.
  if (w.Write(shellNote(*result, deadline)) && w.Write(result->stdoutBytes)) {
    w.Write(result->stderrBytes);
  }
}

}  // namespace server
