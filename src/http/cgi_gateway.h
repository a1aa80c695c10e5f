#pragma once

// A CGI/1.1 gateway: runs a script as a child process with the request in its environment and
// on its standard input, and turns the script's standard output into the reply.

#include <cstdint>
#include <functional>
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
  // SCRIPT_NAME: the URL path that names the script ("/cgi-bin/tool.py").
  std::string scriptName;
  // PATH_INFO: the decoded path after the script's name ("/repo.git/info/refs"); may be empty.
  std::string pathInfo;
  // PATH_TRANSLATED, given when it is not empty: PATH_INFO as a file path.
  std::string pathTranslated;
  // AUTH_TYPE and REMOTE_USER, each given when it is not empty: how the client proved who it
  // is, and as whom.
  std::string authType;
  std::string remoteUser;
  // What of the request the script must not see (credentials): request header fields left
  // out (names in any letter case), cookies left out of HTTP_COOKIE (by name), and a query
  // member left out of QUERY_STRING, REQUEST_URI and HTTP_REFERER (by its decoded name).
  std::vector<std::string> hiddenHeaders;
  std::function<bool(std::string_view name)> hiddenCookie;
  std::string hiddenQueryMember;
  // Variables passed on from the server's environment when they are not empty, besides PATH,
  // which is always passed (with a default when the server's is empty).
  std::vector<std::string> inheritEnv = {"LD_LIBRARY_PATH"};
  // SERVER_SOFTWARE.
  std::string serverSoftware = "quovenkHost";
  // The most bytes a chunked request body may hold; it is read whole before the script starts.
  // The server sets its own limit; left at 0, a chunked body with any bytes gets 413.
  int64_t chunkedBodyLimit = 0;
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

// `query` without its members named `name` (after form decoding), each with the "&" or ";" that
// ends it; the others stay exactly as sent.
std::string WithoutQueryMember(std::string_view query, std::string_view name);

// The value of a Cookie header without the cookies for which `hidden` holds; the others stay as
// sent, joined by "; ".
std::string WithoutCookies(std::string_view cookies,
                           const std::function<bool(std::string_view)>& hidden);

// Runs the script for `r` and writes its reply to `w`. Returns once the script has exited.
//
// The request body reaches the script's standard input through a thread of its own (joined
// before the return). A chunked body is read whole first (in memory while small, else in an
// unnamed temporary file that goes with the request) and given with CONTENT_LENGTH; one longer
// than `chunkedBodyLimit` gets 413, one that cannot be read 400, and a failure to store it 500,
// all before the script starts. The script's header lines may hold up to 64 KiB each and 1 MiB
// together; malformed output is answered with a bare 500 (or the empty 200 of a too-short or
// non-numeric Status) and a log line, and the script is stopped. The reply streams: the status
// and header go out as soon as the header block is read (framed by the writer: the script's
// Content-Length, else chunks, else the end of the connection), and each piece of the body as
// soon as the script has written it. When a write to the client fails, or the client goes away
// (the request's cancellation), the script's process group is killed. The script's standard error
// is the server's. Errors go to the logger (base::Log).
//
// A Status whose first three characters are a number below 100 or carry a sign is answered
// with an empty 500 and logged like a non-numeric one.
void ServeCGI(ResponseWriter& w, const Request& r, const CgiOptions& options);

// The reply half of ServeCGI on its own: reads a script's output from `stdoutFd` to its end (the
// header block by the rules above, then the body) and writes the reply to `w`. Returns false
// when writing to the client failed.
bool RelayCgiOutput(ResponseWriter& w, int stdoutFd);

}  // namespace http
