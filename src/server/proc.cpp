#include "server/proc.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "base/json_writer.h"
#include "server/endpoint.h"
#include "server/exec_request.h"
#include "server/limits.h"

namespace server {
namespace {

constexpr std::string_view kPrefix = "/api/proc/";
// How much output one batch of a reader copies at most: escaped as JSON text (up to six bytes a
// byte) it stays well under a MiB per reader.
constexpr size_t kReadBatch = 64 * 1024;
// How often a reader that gets nothing looks whether its client is still there.
constexpr auto kReaderCheck = std::chrono::seconds(1);

// The body of POST /api/proc: that of /api/exec, and how output is to be sent.
struct procRequest {
  execRequest exec;
  std::string encoding;  // "base64", or "text" (also when empty)
  bool pty = false;      // run on a pseudo-terminal of rows by cols
  int64_t rows = kDefaultTerminalRows;
  int64_t cols = kDefaultTerminalCols;

  std::array<base::json::Field, 13> fields() {
    std::array<base::json::Field, 13> all;
    auto next = std::ranges::copy(exec.fields(), all.begin()).out;
    *next++ = {"encoding", &encoding};
    *next++ = {"pty", &pty};
    *next++ = {"rows", &rows};
    *next = {"cols", &cols};
    return all;
  }
};

// The body of POST /api/proc/<id>/resize.
struct resizeRequest {
  int64_t rows = 0;
  int64_t cols = 0;
  std::array<base::json::Field, 2> fields() { return {{{"rows", &rows}, {"cols", &cols}}}; }
};

// Checks a terminal's size.
std::expected<base::TerminalSize, ApiError> terminalSize(int64_t rows, int64_t cols) {
  if (rows < 1 || rows > kMaxTerminalRows || cols < 1 || cols > kMaxTerminalCols) {
    return std::unexpected(ApiError{400, "rows must be 1 to " + std::to_string(kMaxTerminalRows) +
                                             " and cols 1 to " + std::to_string(kMaxTerminalCols)});
  }
  return base::TerminalSize{.rows = static_cast<uint16_t>(rows),
                            .cols = static_cast<uint16_t>(cols)};
}

// The body of POST /api/proc/<id>/signal.
struct signalRequest {
  std::string signal;
  std::array<base::json::Field, 1> fields() { return {{{"signal", &signal}}}; }
};

void writeOutcome(http::ResponseWriter& w, const std::expected<Reply, ApiError>& reply,
                  int status = 200) {
  if (reply) {
    writeJSON(w, status, *reply);
  } else {
    writeError(w, reply.error());
  }
}

// Refuses every method but `method` (405, naming it).
bool allow(http::ResponseWriter& w, const http::Request& r, std::string_view method) {
  if (r.method == method) return true;
  w.header().Set("Allow", std::string(method));
  writeError(w, 405, std::string(method) + " required");
  return false;
}

ApiResult start(const std::string& root, Sessions& sessions, const http::Request& r) {
  auto req = readRecord<procRequest>(r, {.limit = kExecBodyLimit});
  if (!req) return std::unexpected(std::move(req.error()));
  Encoding encoding = Encoding::kText;
  if (req->encoding == "base64") {
    encoding = Encoding::kBase64;
  } else if (!req->encoding.empty() && req->encoding != "text") {
    return std::unexpected(ApiError{400, R"(encoding must be "text" or "base64")"});
  }
  std::optional<base::TerminalSize> size;
  if (req->pty) {
    auto checked = terminalSize(req->rows, req->cols);
    if (!checked) return std::unexpected(std::move(checked.error()));
    size = *checked;
  }
  const bool termGiven = req->exec.env.contains("TERM");
  std::string command = req->exec.command;
  auto plan = planExec(root, req->exec, TimeLimit::kUnbounded);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (size) {
    plan->spawn.terminal = size;
    if (!termGiven) {
      const std::string term = "TERM=xterm-256color";
      plan->spawn.env = base::MergeEnv(*plan->spawn.env, std::span(&term, 1));
    }
  }
  auto session = sessions.Start(std::move(*plan), std::move(command), encoding);
  if (!session) return std::unexpected(std::move(session.error()));
  Reply j;
  j.BeginObject().Key("id").String((*session)->id()).Key("pid").Int((*session)->pid()).EndObject();
  return j;
}

Reply list(Sessions& sessions) {
  Reply j;
  j.BeginArray();
  for (const SessionInfo& s : sessions.List()) {
    j.BeginObject()
        .Key("id")
        .String(s.id)
        .Key("pid")
        .Int(s.pid)
        .Key("command")
        .String(s.command)
        .Key("startedMs")
        .Int(s.startedMs)
        .Key("running")
        .Bool(s.running);
    j.Key("exitCode");
    if (s.end) {
      j.Int(s.end->exitCode);
    } else {
      j.Null();
    }
    j.Key("signal");
    if (s.end && s.end->signal != 0) {
      j.String(SignalName(s.end->signal));
    } else {
      j.Null();
    }
    j.Key("durationMs").Int(s.durationMs).Key("pty").Bool(s.terminal).EndObject();
  }
  j.EndArray();
  return j;
}

// One line of the output stream.
std::string pieceLine(const OutputLog::Piece& piece, Encoding encoding, bool terminal) {
  std::string line = terminal                                ? R"({"output":)"
                     : piece.stream == base::Stream::kStdout ? R"({"stdout":)"
                                                             : R"({"stderr":)";
  if (encoding == Encoding::kBase64) {
    line += '"';
    base::AppendBase64(line, piece.bytes);
    line += '"';
  } else {
    base::json::AppendString(line, piece.bytes);
  }
  line += R"(,"offset":)" + std::to_string(piece.end) + "}\n";
  return line;
}

std::string endLine(const SessionEnd& end) {
  base::json::Writer j;
  j.BeginObject().Key("exitCode").Int(end.exitCode).Key("signal");
  if (end.signal != 0) {
    j.String(SignalName(end.signal));
  } else {
    j.Null();
  }
  j.Key("durationMs").Int(end.durationMs).Key("timedOut").Bool(end.timedOut).EndObject();
  return j.str() + "\n";
}

// GET /api/proc/<id>/output?from=<offset>: what is kept from `from` on, then what comes, then
// the end.
void output(Session& session, http::ResponseWriter& w, const http::Request& r) {
  uint64_t from = 0;
  if (std::string text = r.QueryValue("from"); !text.empty()) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), from);
    if (ec != std::errc() || end != text.data() + text.size()) {
      writeError(w, 400, "from must be an output offset: a whole number, 0 or more");
      return;
    }
  }
  SessionCursor cursor = session.CursorAt(from);
  w.header().Set("Content-Type", "application/x-ndjson");
  w.WriteHeader(200);
  if (!w.Flush()) return;
  for (;;) {
    SessionBatch batch = session.Read(cursor, kReaderCheck, kReadBatch);
    std::string lines;
    if (batch.skipped != 0) lines += R"({"skipped":)" + std::to_string(batch.skipped) + "}\n";
    for (const auto& piece : batch.pieces)
      lines += pieceLine(piece, session.encoding(), session.terminal());
    for (const auto& raised : batch.raised) {
      base::json::Writer j;
      j.BeginObject()
          .Key("raised")
          .BeginObject()
          .Key("title")
          .String(raised.title)
          .Key("window")
          .Int(raised.window)
          .EndObject()
          .EndObject();
      lines += j.str() + "\n";
    }
    if (batch.end) lines += endLine(*batch.end);
    if (!lines.empty() && !(w.Write(lines) && w.Flush())) return;  // the reader has gone
    if (batch.end) return;
    if (lines.empty() && r.cancel.Cancelled()) return;
  }
}

// POST /api/proc/<id>/input[?eof=true]: the body to standard input.
void input(Session& session, http::ResponseWriter& w, const http::Request& r) {
  const std::string eofText = r.QueryValue("eof");
  if (!eofText.empty() && eofText != "true" && eofText != "false") {
    writeError(w, 400, "eof must be true or false");
    return;
  }
  const std::string tooLarge = "request body too large: at most " +
                               std::to_string(kSessionInputLimit) + " bytes of input a request";
  if (r.contentLength > kSessionInputLimit) {
    writeError(w, 413, tooLarge);
    return;
  }
  r.body.SetLimit(kSessionInputLimit);
  auto bytes = r.body.ReadAll();
  if (!bytes) {
    if (r.body.TooLarge()) {
      writeError(w, 413, tooLarge);
    } else {
      writeError(w, 400, "reading the body: " + bytes.error());
    }
    return;
  }
  InputOutcome outcome = session.WriteInput(*bytes, eofText == "true");
  Reply j;
  j.BeginObject();
  if (outcome.status != 200) j.Key("error").String(outcome.message);
  j.Key("written").Int(static_cast<int64_t>(outcome.written)).EndObject();
  writeJSON(w, outcome.status, j);
}

ApiResult signal(Session& session, const http::Request& r) {
  auto req = readRecord<signalRequest>(r, {.limit = kSignalBodyLimit});
  if (!req) return std::unexpected(std::move(req.error()));
  auto number = SignalByName(req->signal);
  if (!number) {
    return std::unexpected(
        ApiError{400, "unknown signal " + base::json::Writer().String(req->signal).str() +
                          ": one of INT, TERM, KILL, HUP, QUIT, STOP, CONT, USR1, USR2, WINCH"});
  }
  if (auto sent = session.Signal(*number); !sent) return std::unexpected(std::move(sent.error()));
  Reply j;
  j.BeginObject().Key("signal").String(req->signal).EndObject();
  return j;
}

ApiResult resize(Session& session, const http::Request& r) {
  auto req = readRecord<resizeRequest>(r, {.limit = kResizeBodyLimit});
  if (!req) return std::unexpected(std::move(req.error()));
  auto size = terminalSize(req->rows, req->cols);
  if (!size) return std::unexpected(std::move(size.error()));
  if (auto done = session.Resize(*size); !done) return std::unexpected(std::move(done.error()));
  Reply j;
  j.BeginObject().Key("rows").Int(req->rows).Key("cols").Int(req->cols).EndObject();
  return j;
}

void item(Sessions& sessions, http::ResponseWriter& w, const http::Request& r) {
  std::string_view rest = std::string_view(r.path).substr(kPrefix.size());
  const size_t slash = rest.find('/');
  const std::string_view id = rest.substr(0, slash);
  const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  const std::string_view method = action.empty()       ? "DELETE"
                                  : action == "output" ? "GET"
                                  : action == "input"  ? "POST"
                                  : action == "signal" ? "POST"
                                  : action == "resize" ? "POST"
                                                       : "";
  if (id.empty() || method.empty()) {
    writeError(w, 404, "unknown api route: " + r.path);
    return;
  }
  if (!allow(w, r, method)) return;
  std::shared_ptr<Session> session = sessions.Find(id);
  if (!session) {
    writeError(w, 404, "no such session: " + std::string(id));
    return;
  }
  if (action.empty()) {
    sessions.Remove(id);
    Reply j;
    j.BeginObject().Key("deleted").Bool(true).EndObject();
    writeJSON(w, 200, j);
  } else if (action == "output") {
    output(*session, w, r);
  } else if (action == "input") {
    input(*session, w, r);
  } else if (action == "resize") {
    writeOutcome(w, resize(*session, r));
  } else {
    writeOutcome(w, signal(*session, r));
  }
}

}  // namespace

http::Handler ProcEndpoint(std::string root, std::shared_ptr<Sessions> sessions) {
  return StreamingEndpoint([root = std::move(root), sessions = std::move(sessions)](
                               http::ResponseWriter& w, const http::Request& r) {
    if (r.method == "GET") {
      writeJSON(w, 200, list(*sessions));
    } else if (r.method == "POST") {
      writeOutcome(w, start(root, *sessions, r), 201);
    } else {
      w.header().Set("Allow", "GET, POST");
      writeError(w, 405, "GET or POST required");
    }
  });
}

http::Handler ProcItemEndpoint(std::shared_ptr<Sessions> sessions) {
  return StreamingEndpoint(
      [sessions = std::move(sessions)](http::ResponseWriter& w, const http::Request& r) {
        item(*sessions, w, r);
      });
}

}  // namespace server
