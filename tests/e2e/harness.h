#pragma once

// End-to-end test support: temporary folders and application folders, the built program run as
// a child process with its output captured, and a raw HTTP/1.1 client that sends bytes exactly
// as given and never follows redirects.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "reply_record.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_for.h"

namespace e2e {

using namespace std::chrono_literals;

// Generous limits for the events tests wait for; waits poll and return as soon as they happen.
inline constexpr std::chrono::milliseconds kStartLimit = 30s;  // until the banner is printed
inline constexpr std::chrono::milliseconds kExitLimit = 30s;   // until a process ends
inline constexpr std::chrono::milliseconds kEventLimit = 30s;  // until a file or line shows up
inline constexpr std::chrono::milliseconds kIoLimit = 60s;     // per socket read or write

// ---- files ---------------------------------------------------------------------------------

// A fresh directory under the temporary folder, removed with its content at the end.
using TempDir = test_support::TempDir;

// Whole-file reads and writes, and a file's permission bits.
using test_support::ModeOf;
using test_support::ReadFile;
using test_support::WriteFile;
// A shell script: "#!/bin/sh\n" + body, mode 0755.
void WriteScript(const std::string& path, std::string_view body);

// Creates an application folder at `dir`: index.html, js/app.js and an empty cgi-bin/.
void MakeAppFolder(const std::string& dir);
// The content MakeAppFolder writes to index.html.
inline constexpr std::string_view kIndexHtml =
    "<!doctype html>\n<title>quovenk test</title>\n<script src=\"js/app.js\"></script>\n";

// The messages of log lines: each line of `text` must carry the logger's date-time prefix
// ("2024/05/01 14:03:09 "), which is removed; a line without it comes back whole, prefixed
// with "no log prefix: " so that comparisons fail visibly.
std::vector<std::string> LogMessages(std::string_view text);

// Polls `ready` until it is true or a limit (kEventLimit unless given) passes.
using test_support::WaitFor;

// ---- the program ---------------------------------------------------------------------------

// How to start a process. Every field has a default.
struct ProcessOptions {
  // The program; the built quovenkHost by default. Also argv[0].
  std::string binary = QV_BINARY;
  // Arguments after argv[0].
  std::vector<std::string> args;
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Bytes on standard input, followed by end of input. Without it standard input is the null
  // device (end of input at once).
  std::optional<std::string> stdinText;
  // Working directory; empty keeps the test's own.
  std::string cwd;
  // Standard error goes into the same pipe as standard output, as on one terminal.
  bool combineOutput = false;
};

// What the banner announced.
struct Banner {
  std::string url;    // http://127.0.0.1:<port>/?qv=<token>
  int port = 0;       // the port in the URL
  std::string token;  // the token in the URL
};

// A started child process with its output captured as it comes.
//
// The destructor kills: a process still running gets SIGKILL and is waited for (within
// kExitLimit), so no test leaves a server behind.
class Process {
 public:
  // Starts the process; fails the test (and returns a Process with pid() == -1) when it
  // cannot be started.
  explicit Process(ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until both banner lines are on standard output and parses them. Nullopt when the
  // process ended first or kStartLimit passed (the output is then in the test's failure).
  std::optional<Banner> WaitForBanner();

  // Waits until `needle` shows up on standard error (standard output with combineOutput).
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds limit = kEventLimit);

  // Waits for the process to end and returns its exit status, or 128 + the signal number.
  // Nullopt when it is still running after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = kExitLimit);

  // Everything captured so far. After WaitExit, everything the process wrote.
  std::string Stdout() const;
  std::string Stderr() const;

  // The pids of this process's children (from /proc), for checking what it started.
  std::vector<pid_t> Children() const;

 private:
  void readOutput();
  bool waitOutput(const std::function<bool()>& ready, std::chrono::milliseconds limit);
  bool reap(std::chrono::milliseconds limit);

  bool combined_ = false;  // standard error goes to the standard output pipe

  pid_t pid_ = -1;
  std::optional<int> status_;  // exit status once reaped
  int stdoutFd_ = -1;          // reading ends of the output pipes, owned by the reader thread
  int stderrFd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // signalled on new output and at the end of output
  std::string stdout_;               // guarded by mu_
  std::string stderr_;               // guarded by mu_
  bool outputDone_ = false;          // guarded by mu_: both pipes reached end of file
  bool stopReading_ = false;         // guarded by mu_: the destructor wants the reader gone
  std::thread reader_;
};

// ---- HTTP ----------------------------------------------------------------------------------

// One response as it came over the wire.
struct Response {
  int status = 0;
  std::string statusLine;                                    // without CRLF
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                          // chunked bodies decoded

  // The first value of header `name` (any letter case); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

// Builds a request: "<method> <target> HTTP/1.1", Host: 127.0.0.1:<port>, the given headers
// in order, Content-Length when `body` is not empty (unless a header already sets
// Content-Length or Transfer-Encoding), then the body. Nothing is cleaned or escaped.
std::string BuildRequest(std::string_view method, std::string_view target, int port,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = "");

// A client connection to 127.0.0.1:<port>. The destructor closes it.
class Connection {
 public:
  // Connects; fails the test when it cannot.
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends `bytes` exactly as given.
  bool Send(std::string_view bytes);
  // Half-closes the sending side, so the server reads end of input.
  void CloseWrite();
  // Reads one response. `headRequest`: the response has no body whatever its headers say.
  // With QV_CONTRACT_RECORDS set, the response is recorded for the contract check.
  // The body is delimited by chunked encoding, else Content-Length, else the end of the
  // connection. Nullopt when the connection ends or times out before a whole response.
  std::optional<Response> ReadResponse(bool headRequest = false);
  // Reads the head of a response and leaves its body unread, for ReadLine.
  std::optional<Response> ReadHead();
  // The next line (without its "\n") of the chunked body of the response whose head ReadHead
  // read. Nullopt at the end of the body, or when the connection ends or times out first.
  std::optional<std::string> ReadLine();
  // Reads until the bytes received (and not yet consumed by ReadResponse) hold `needle`, and
  // returns them all, raw (a chunked body still in its chunks), without consuming them.
  // Nullopt when the connection ends or times out first.
  std::optional<std::string> ReadUntil(std::string_view needle);
  // Whether the server has closed the connection (reads end of file within kIoLimit, after
  // discarding anything still unread).
  bool WaitClosed();

 private:
  bool fill();  // reads more bytes into buffer_; false at end or error
  std::optional<Response> readResponse(bool headRequest);
  // Appends one chunk's data to `body`: true, or false for the last chunk (its trailer read);
  // nullopt when the connection ends first.
  std::optional<bool> readChunk(std::string& body);

  int fd_ = -1;
  std::string buffer_;     // received bytes not yet consumed
  std::string lines_;      // body bytes ReadLine has decoded and not yet returned
  bool recorded_ = false;  // replies go to the records for the contract check
  SentRequests sent_;      // the requests sent, for pairing replies with them in the records
};

// Sends one request on a fresh connection and reads its response.
std::optional<Response> RoundTrip(int port, std::string_view request, bool headRequest = false);

}  // namespace e2e
