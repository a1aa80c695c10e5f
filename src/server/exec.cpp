#include "server/exec.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/process.h"
#include "base/text.h"
#include "server/endpoint.h"
#include "server/exec_request.h"
#include "server/limits.h"
#include "xfocus/xfocus.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr BodyRules kExecBody = {.limit = kExecBodyLimit};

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

// What /api/exec answers once the command has run, in this order.
struct execReply {
  std::string out;
  std::string err;
  int exitCode = -1;
  bool timedOut = false;
  int64_t durationMs = 0;
};

// The bytes of output escaped at a time: an escaped byte may take six characters, so the reply
// is written a piece at a time and never held whole.
constexpr size_t kEscapePiece = 64 * 1024;

// Appends the JSON string of `bytes` to `w`, a piece at a time; false when a write failed.
bool writeJSONString(http::ResponseWriter& w, std::string_view bytes) {
  std::string piece = "\"";
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kEscapePiece);
    // Pieces end between characters, so that none is cut into bytes that look invalid.
    for (size_t back = 0; n < bytes.size() && back < 3 && (bytes[n] & 0xC0) == 0x80; ++back) --n;
    if (n == 0) n = std::min(bytes.size(), kEscapePiece);
    std::string escaped;
    base::json::AppendString(escaped, bytes.substr(0, n));
    piece.append(escaped, 1, escaped.size() - 2);  // without its quotes
    bytes.remove_prefix(n);
    if (!w.Write(piece)) return false;
    piece.clear();
  }
  piece += '"';
  return w.Write(piece);
}

// Writes the reply of /api/exec as it is made; a failed write is logged by the writer's owner.
void writeExecReply(http::ResponseWriter& w, const execReply& reply) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (!w.Write(R"({"stdout":)") || !writeJSONString(w, reply.out) || !w.Write(R"(,"stderr":)") ||
      !writeJSONString(w, reply.err)) {
    return;
  }
  base::json::Writer tail;
  tail.BeginObject()
      .Key("exitCode")
      .Int(reply.exitCode)
      .Key("timedOut")
      .Bool(reply.timedOut)
      .Key("durationMs")
      .Int(reply.durationMs)
      .EndObject();
  // The rest of the object after its opening brace, and the newline every JSON reply ends with.
  w.Write("," + tail.str().substr(1) + "\n");
}

// How a run of /api/exec went.
struct execRun {
  std::optional<base::Result> result;  // what the child did, when it ran and was waited for
  std::optional<base::Error> error;    // why it did not start or could not be waited for
  base::Interrupt interrupt = base::Interrupt::kNone;
  Clock::time_point start, end;
};

// Starts the planned child, unless the lookup failed or the time is already up, and waits for
// it with its output captured.
execRun runExec(execPlan& plan, const base::Cancellation& cancel) {
  execRun run{.error = std::move(plan.startError), .start = Clock::now()};
  if (!run.error && run.start < plan.deadline) {
    auto child = base::Process::Spawn(std::move(plan.spawn));
    if (child) {
      const xfocus::WatchHandle raiser = xfocus::Watch(child->pid(), plan.raiseTitle);
      auto waited =
          child->Wait({.deadline = plan.deadline, .cancel = cancel, .outputLimit = kOutputLimit});
      if (waited) {
        run.interrupt = waited->interrupt;
        run.result = std::move(*waited);
      } else {
        run.error = waited.error();
      }
    } else {
      run.error = child.error();
    }
  }
  run.end = Clock::now();
  return run;
}

// The reply to a run: its output, a time-out, or why it failed.
std::expected<execReply, ApiError> execOutcome(execRun& run, Clock::time_point deadline) {
  if (run.interrupt == base::Interrupt::kOutputLimit) {
    const bool onStdout = run.result->stdoutBytes.size() >= kOutputLimit;
    return std::unexpected(ApiError{
        500, std::string("exec failed: ") + (onStdout ? "standard output" : "standard error") +
                 " over the limit of " + std::to_string(kOutputLimit >> 20) +
                 " MiB; the command was stopped"});
  }
  const int64_t durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(run.end - run.start).count();
  std::string out, err;
  if (run.result) {
    out = std::move(run.result->stdoutBytes);
    err = std::move(run.result->stderrBytes);
  }
  // The deadline counts when it fired first, or when it passed while nothing else fired.
  if (run.interrupt == base::Interrupt::kDeadline ||
      (run.interrupt == base::Interrupt::kNone && run.end >= deadline)) {
    return execReply{std::move(out), std::move(err), -1, /*timedOut=*/true, durationMs};
  }
  if (!run.result) return std::unexpected(ApiError{500, "exec failed: " + run.error->Text()});
  const int exitCode = run.result->signal != 0 ? -1 : run.result->exitCode;
  return execReply{std::move(out), std::move(err), exitCode, /*timedOut=*/false, durationMs};
}

void exec(const std::string& root, http::ResponseWriter& w, const http::Request& r) {
  auto req = readRecord<execRequest>(r, kExecBody);
  auto plan = req ? planExec(root, *req) : std::unexpected(std::move(req.error()));
  if (!plan) {
    writeError(w, plan.error());
    return;
  }
  execRun run = runExec(*plan, r.cancel);
  auto reply = execOutcome(run, plan->deadline);
  if (!reply) {
    writeError(w, reply.error());
    return;
  }
  writeExecReply(w, *reply);
}

// The last line of /api/exec/stream: the same outcome as /api/exec; a wait that failed once the
// stream was under way can only be told here.
std::string streamEnd(const std::expected<base::Result, base::Error>& waited,
                      Clock::time_point start, Clock::time_point end, Clock::time_point deadline) {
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
  return j.str() + "\n";
}

// Starts the planned child of /api/exec/stream; none when the time is already up.
std::expected<std::optional<base::Process>, ApiError> startStreamed(execPlan& plan) {
  if (plan.startError) {
    return std::unexpected(ApiError{500, "exec failed: " + plan.startError->Text()});
  }
  if (Clock::now() >= plan.deadline) return std::nullopt;
  auto spawned = base::Process::Spawn(std::move(plan.spawn));
  if (!spawned) return std::unexpected(ApiError{500, "exec failed: " + spawned.error().Text()});
  return std::move(*spawned);
}

void execStream(const std::string& root, http::ResponseWriter& w, const http::Request& r) {
  auto req = readRecord<execRequest>(r, kExecBody);
  auto plan = req ? planExec(root, *req) : std::unexpected(std::move(req.error()));
  const Clock::time_point start = Clock::now();
  auto started = plan ? startStreamed(*plan) : std::unexpected(std::move(plan.error()));
  if (!started) {
    writeError(w, started.error());
    return;
  }
  std::optional<base::Process>& child = *started;
  const Clock::time_point deadline = plan->deadline;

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
  w.Write(streamEnd(waited, start, Clock::now(), deadline));
}

}  // namespace

http::Handler ExecEndpoint(std::string root) {
  return StreamingEndpoint([root = std::move(root)](http::ResponseWriter& w,
                                                    const http::Request& r) { exec(root, w, r); });
}

http::Handler ExecStreamEndpoint(std::string root) {
  return StreamingEndpoint(
      [root = std::move(root)](http::ResponseWriter& w, const http::Request& r) {
        execStream(root, w, r);
      });
}

}  // namespace server
