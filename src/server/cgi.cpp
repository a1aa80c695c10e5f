// /cgi-bin/: the application folder's scripts, and the built-in shell answered in place of
// "shell.py".

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "http/cgi_gateway.h"
#include "server/limits.h"
#include "server/server.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCGIPrefix = "/cgi-bin/";
constexpr std::string_view kNativeShell = "shell.py";

// The script that `path` (below `cgiDir`, in clean form) names: the path itself when it is no
// directory, else, when it goes on below a file, the first of its leading parts that is a
// regular file (programs that route by the rest of the path are served that way). Links are
// followed. Empty when there is none.
std::string scriptFile(const std::string& cgiDir, const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? "" : path;
  if (errno != ENOTDIR) return "";
  for (size_t slash = path.find('/', cgiDir.size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (stat(prefix.c_str(), &st) != 0) return "";
    if (S_ISREG(st.st_mode)) return prefix;
    if (!S_ISDIR(st.st_mode)) return "";
  }
  return "";
}

}  // namespace

void Server::handleNativeShell(http::ResponseWriter& w, const http::Request& r) const {
  std::string command;
  if (r.method == "POST") {
    const base::json::Field fields[] = {{"command", &command}};
    if (auto err = readJSONBody(r, kShellBodyLimit, fields)) {
      writeErr(w, 400, "Error reading POST body: " + *err);
      return;
    }
  } else {
    command = r.QueryValue("command");
  }

  w.header().Set("Content-Type", "text/plain");
  if (base::TrimSpace(command).empty()) {
    w.Write("Error: No command provided");
    return;
  }
  const Clock::time_point deadline = Clock::now() + kShellTimeout;

  // An inherited PWD would name the server's directory, not the folder the shell starts in.
  std::vector<std::string> pwd;
  if (auto abs = base::AbsPath(root_)) pwd.push_back("PWD=" + *abs);
  auto child = base::Process::Spawn({
      .program = "/bin/sh",
      .args = {"/bin/sh", "-c", command},
      .cwd = root_,
      .env = base::MergeEnv(base::Environ(), pwd),
      .ownProcessGroup = true,
  });
  std::expected<base::Result, base::Error> result =
      child ? child->Wait({.deadline = deadline, .cancel = r.cancel, .outputLimit = kOutputLimit})
            : std::unexpected(child.error());

  w.WriteHeader(200);
  if (!result) {
    // Nothing was captured: the shell never ran, or its end could not be learnt.
    w.Write("Error executing command: " + result.error().Text());
    return;
  }
  std::string reply;
  if (result->interrupt == base::Interrupt::kOutputLimit) {
    const bool onStdout = result->stdoutBytes.size() >= kOutputLimit;
    reply = std::string("Error: ") + (onStdout ? "Standard output" : "Standard error") +
            " went over the limit of " + std::to_string(kOutputLimit >> 20) +
            " MiB; the command was stopped\n";
  }
  // A client that went away does not make a time-out.
  if (result->interrupt == base::Interrupt::kDeadline ||
      (result->interrupt == base::Interrupt::kNone && Clock::now() >= deadline)) {
    reply = "Error: Command timed out after 30 seconds";
  }
  reply += result->stdoutBytes;
  reply += result->stderrBytes;
  w.Write(reply);
}

void Server::handleCGI(http::ResponseWriter& w, const http::Request& r) const {
  std::string_view script = r.path;
  if (script.size() >= kCGIPrefix.size() && script.starts_with(kCGIPrefix)) {
    script.remove_prefix(kCGIPrefix.size());
  }
  if (script.empty()) {
    writeErr(w, 404, "no cgi script specified");
    return;
  }
  // Cleaning "/" + the script part can never climb above that "/", so ".." elements stay
  // inside cgi-bin; what is left to refuse is the directory itself.
  const std::string cgiDir = base::JoinPath(root_, "cgi-bin");
  const std::string scriptPath = base::JoinPath(cgiDir, base::CleanPath("/" + std::string(script)));
  // The built-in shell answers for every spelling of its name ("./shell.py", "shell.py%2F"),
  // so a file of that name in cgi-bin is never run.
  if (scriptPath == base::JoinPath(cgiDir, kNativeShell)) {
    handleNativeShell(w, r);
    return;
  }
  if (!scriptPath.starts_with(cgiDir + "/")) {
    writeErr(w, 403, "invalid cgi path");
    return;
  }
  // A NUL byte would cut the name short and examine another file.
  std::string file = base::HasNul(scriptPath) ? "" : scriptFile(cgiDir, scriptPath);
  // The built-in shell's name never runs a file, also with a path below it.
  if (file.empty() || file == base::JoinPath(cgiDir, kNativeShell)) {
    writeErr(w, 404, "cgi script not found: " + std::string(script));
    return;
  }
  // The script starts in cgi-bin, so a relative path would be resolved from there: execute
  // the file examined above through its absolute path.
  http::ServeCGI(w, r,
                 {.scriptPath = file,
                  .program = file.starts_with("/") ? "" : base::AbsPath(file).value_or(""),
                  .workingDir = cgiDir,
                  .chunkedBodyLimit = kCGIChunkedBodyLimit});
}

}  // namespace server
