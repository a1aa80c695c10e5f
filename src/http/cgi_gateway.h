#pragma once

// A CGI/1.1 gateway: runs a script as a child process with the request in its environment and
// on its standard input, and turns the script's standard output into the reply.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// How one script is run. Every field has a default, so callers name only what they need:
//   ServeCGI(w, r, {.scriptPath = path, .program = abs, .workingDir = dir})
struct CgiOptions {
  // The script file as the server names it: SCRIPT_FILENAME and the script's argument zero.
  std::string scriptPath;
  // The file to execute; empty: `scriptPath`. A relative path would be taken against
  // `workingDir`, so callers pass an absolute one when the two differ.
  std::string program;
  // The script's working directory; empty keeps the server's own.
  std::string workingDir;
  // Cut from the front of the request path for SCRIPT_NAME; the rest is PATH_INFO.
  std::string rootPrefix;
  // Variables passed on from the server's environment when they are not empty, besides PATH,
  // which is always passed (with a default when the server's is empty).
  std::vector<std::string> inheritEnv = {"LD_LIBRARY_PATH"};
  // SERVER_SOFTWARE.
  std::string serverSoftware = "quovenkHost";
  // The most bytes a chunked request body may hold; it is read whole before the script starts.
  int64_t chunkedBodyLimit = int64_t{1} << 30;
};

// The default search path given to scripts when the server has none.
inline constexpr std::string_view kDefaultScriptPath =
    "/bin:/usr/bin:/usr/ucb:/usr/bsd:/usr/local/bin";

// The script's whole environment for `r`, as "NAME=value" entries in the order they are
// built; a name that occurs more than once keeps only its last value. `serverEnv` is the
// server's environment ("NAME=value" entries), of which only PATH and `inheritEnv` are used.
// `bodyLength` is the length of a chunked body read whole: it is given as CONTENT_LENGTH, and
// HTTP_CONTENT_LENGTH stands in place of HTTP_TRANSFER_ENCODING, as for a body sent with a length.
std::vector<std::string> CgiEnv(const Request& r, const CgiOptions& options,
                                std::span<const std::string> serverEnv,
                                std::optional<int64_t> bodyLength = std::nullopt);

// Runs the script for `r` and writes its reply to `w`. Returns once the script has exited.
//
// The request body reaches the script's standard input through a thread of its own (joined
// before the return). A chunked body is read whole first (in memory while small, else in an
// unnamed temporary file that goes with the request) and given with CONTENT_LENGTH; one longer
// than `chunkedBodyLimit` gets 413, one that cannot be read 400, and a failure to store it 500,
// all before the script starts. The script's header lines may hold up to 64 KiB each and 1 MiB
// together; malformed output is answered with a bare 500 (or the
// empty 200 of a too-short or non-numeric Status) and a log line. The body is copied to `w`
// as it arrives, never held whole. When a write to the client fails the script is killed.
// The script's standard error is the server's. Errors go to the logger (base::Log).
//
// A Status whose first three characters are a number below 100 or carry a sign is answered
// with an empty 500 and logged like a non-numeric one.
void ServeCGI(ResponseWriter& w, const Request& r, const CgiOptions& options);

// The reply half of ServeCGI on its own: reads a script's output from `stdoutFd` (the header
// block by the rules above, then the body) and writes the reply to `w`. Returns false when the
// script must be killed because the client went away.
bool RelayCgiOutput(ResponseWriter& w, int stdoutFd);

}  // namespace http
