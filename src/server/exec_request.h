#pragma once

// The request that starts a command, shared by /api/exec, /api/exec/stream and /api/proc: its
// JSON members, and the checks and choices that turn it into a child ready to start.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/process.h"
#include "server/endpoint.h"

namespace server {

// The members of a body that starts a command.
struct execRequest {
  std::string command;                     // the shell command line, or the program
  std::vector<std::string> args;           // the program's arguments (shell false only)
  std::optional<bool> shell;               // absent or true: run through /bin/sh -c
  std::string cwd;                         // working directory; empty: the application folder
  std::map<std::string, std::string> env;  // added to the inherited environment
  std::string stdinText;                   // standard input as text
  std::string stdinB64;                    // standard input as base64; wins over stdinText
  int64_t timeoutMs = 0;                   // time limit; 0 or less: see TimeLimit
  std::string raiseTitle;                  // window title for the window raiser

  std::array<base::json::Field, 9> fields() {
    return {{
        {"command", &command},
        {"args", &args},
        {"shell", &shell},
        {"cwd", &cwd},
        {"env", &env},
        {"stdin", &stdinText},
        {"stdinB64", &stdinB64},
        {"timeoutMs", &timeoutMs},
        {"raiseTitle", &raiseTitle},
    }};
  }
};

// How `timeoutMs` is read.
enum class TimeLimit {
  kBounded,    // 0 or less: kDefaultTimeout; at most kMaxTimeout (a request that waits)
  kUnbounded,  // 0 or less: none; no greatest value (a session that runs on its own)
};

// A command ready to start, with what its run needs besides.
struct execPlan {
  // The child, in a process group of its own so that a kill reaches what it started. Standard
  // input is Input::kBytes with the request's bytes, or the null device when it gives none.
  base::SpawnOptions spawn;
  // A failed lookup: reported when the child would have started, after the other checks.
  std::optional<base::Error> startError;
  // When the time limit runs out; the far future for none.
  std::chrono::steady_clock::time_point deadline;
  std::string raiseTitle;  // for the window raiser
};

// Checks the request ("command is required", "stdinB64: ...") and prepares its child in `root`
// (unless the request names a folder).
std::expected<execPlan, ApiError> planExec(const std::string& root, execRequest& req,
                                           TimeLimit limit = TimeLimit::kBounded);

}  // namespace server
