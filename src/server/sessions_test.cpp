#include "server/sessions.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "server/proc.h"
#include "test_support/fake_http.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_for.h"

namespace server {
namespace {

using http::testing::FakeRequest;
using http::testing::RecordingWriter;
using test_support::WaitFor;
using namespace std::chrono_literals;

// Writes to a pipe whose reader has gone must fail, not end the test, as in the server.
const bool kPipeSignalIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::shared_ptr<Session> start(Sessions& sessions, std::string command, std::string input = "",
                               Encoding encoding = Encoding::kText) {
  execRequest req{.command = command, .stdinText = std::move(input)};
  auto plan = planExec("/tmp", req, TimeLimit::kUnbounded);
  EXPECT_TRUE(plan.has_value());
  auto s = sessions.Start(std::move(*plan), command, encoding);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? *s : nullptr;
}

// Everything a reader from `from` gets until the end: the output of both streams in order, each
// run of one stream behind "o:" or "e:" (where the bytes were cut into pieces depends on when
// they were read), the skipped count and the end.
struct Read {
  std::string output;
  uint64_t skipped = 0;
  std::optional<SessionEnd> end;
};

Read readAll(Session& s, uint64_t from = 0) {
  Read r;
  SessionCursor cursor = s.CursorAt(from);
  std::optional<base::Stream> last;
  const auto limit = std::chrono::steady_clock::now() + test_support::kEventLimit;
  while (!r.end && std::chrono::steady_clock::now() < limit) {
    SessionBatch b = s.Read(cursor, 100ms, 1 << 20);
    r.skipped += b.skipped;
    for (const auto& p : b.pieces) {
      if (p.stream != last) r.output += p.stream == base::Stream::kStdout ? "o:" : "e:";
      r.output += p.bytes;
      last = p.stream;
    }
    r.end = b.end;
  }
  return r;
}

TEST(SessionsTest, CatFedInputThenEndOfInputExitsWithThatOutput) {
  Sessions sessions;
  auto s = start(sessions, "cat; echo bye >&2", "first ");
  ASSERT_TRUE(s);
  InputOutcome more = s->WriteInput("second", /*eof=*/false);
  EXPECT_EQ(more.status, 200);
  EXPECT_EQ(more.written, 6u);
  InputOutcome eof = s->WriteInput("", /*eof=*/true);
  EXPECT_EQ(eof.status, 200) << eof.message;
  Read r = readAll(*s);
  ASSERT_TRUE(r.end);
  EXPECT_EQ(r.end->exitCode, 0);
  EXPECT_EQ(r.end->signal, 0);
  EXPECT_FALSE(r.end->timedOut);
  EXPECT_EQ(r.output,
            "o:first second"
            "e:bye\n");
  // Once ended: no input, no signal, and a reader from anywhere gets the rest and the end.
  EXPECT_EQ(s->WriteInput("x", false).status, 409);
  EXPECT_EQ(s->Signal(SIGTERM).error().status, 409);
  Read late = readAll(*s, 6);
  EXPECT_EQ(late.output,
            "o:second"
            "e:bye\n");
  EXPECT_EQ(late.skipped, 0u);
}

TEST(SessionsTest, AReaderBehindWhatIsKeptIsToldWhatItMissed) {
  Sessions sessions({.outputKept = 16});
  auto s = start(sessions, "printf '%040d' 7");
  ASSERT_TRUE(s);
  Read r = readAll(*s);
  EXPECT_EQ(r.skipped, 24u);
  EXPECT_EQ(r.output, "o:" + std::string(15, '0') + "7");
}

TEST(SessionsTest, RunningAndKeptSessionsAreBounded) {
  Sessions sessions({.maxRunning = 2, .maxKept = 2});
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& i : sessions.List()) out.push_back(i.id);
    return out;
  };
  auto a = start(sessions, "true");
  auto b = start(sessions, "true");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(readAll(*a).end && readAll(*b).end);
  // Two kept: a new one forgets the oldest ended.
  auto c = start(sessions, "sleep 60");
  ASSERT_TRUE(c);
  EXPECT_EQ(ids(), (std::vector<std::string>{b->id(), c->id()}));
  auto d = start(sessions, "sleep 60");
  ASSERT_TRUE(d);
  EXPECT_EQ(ids(), (std::vector<std::string>{c->id(), d->id()}));
  // Two running: the next is refused.
  execRequest req{.command = "true"};
  auto refused =
      sessions.Start(*planExec("/tmp", req, TimeLimit::kUnbounded), "true", Encoding::kText);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().message,
            "too many running sessions: at most 2 run at once; delete one or wait until one ends");
  // Deleting one kills it and makes room.
  EXPECT_TRUE(sessions.Remove(c->id()));
  EXPECT_FALSE(sessions.Remove(c->id()));
  Read killed = readAll(*c);
  ASSERT_TRUE(killed.end);
  EXPECT_EQ(killed.end->signal, SIGKILL);
  EXPECT_EQ(SignalName(killed.end->signal), "KILL");
  EXPECT_TRUE(start(sessions, "true"));
}

TEST(SessionsTest, EndedSessionsAreForgottenAfterTheirTime) {
  Sessions sessions({.endedKept = 0s});
  // Runs until its input closes: kept while it runs, whatever the time.
  auto s = start(sessions, "cat");
  ASSERT_TRUE(s);
  EXPECT_EQ(sessions.Find(s->id()), s);
  EXPECT_EQ(s->WriteInput("", /*eof=*/true).status, 200);
  ASSERT_TRUE(readAll(*s).end);
  EXPECT_TRUE(WaitFor([&] { return sessions.Find(s->id()) == nullptr; }));
}

TEST(SessionsTest, IdsAreRandomAndDistinct) {
  Sessions sessions;
  auto a = start(sessions, "true");
  auto b = start(sessions, "true");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id().size(), 32u);
  EXPECT_NE(a->id(), b->id());
}

TEST(SessionsTest, InputThatIsNotReadIsAnsweredWithTheCountWritten) {
  Sessions sessions;
  auto s = start(sessions, "sleep 60");
  ASSERT_TRUE(s);
  const std::string big(1 << 20, 'x');
  InputOutcome o = s->WriteInput(big, false);
  EXPECT_EQ(o.status, 503);
  EXPECT_EQ(o.message, "the program has read nothing of its standard input for 10 s");
  EXPECT_GT(o.written, 0u);
  EXPECT_LT(o.written, big.size());
}

TEST(SessionsTest, KillAllEndsEveryRunAndRefusesNewOnes) {
  Sessions sessions;
  auto a = start(sessions, "sleep 60");
  auto b = start(sessions, "sleep 60");
  ASSERT_TRUE(a && b);
  sessions.KillAll();
  EXPECT_TRUE(readAll(*a).end);
  EXPECT_TRUE(readAll(*b).end);
  execRequest req{.command = "true"};
  auto refused =
      sessions.Start(*planExec("/tmp", req, TimeLimit::kUnbounded), "true", Encoding::kText);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
}

// ---- the routes --------------------------------------------------------------------------

struct Routes {
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  http::Handler list = ProcEndpoint("/tmp", sessions);
  http::Handler item = ProcItemEndpoint(sessions);

  RecordingWriter Call(std::string method, std::string target, std::string body = "") {
    FakeRequest f(std::move(method), std::move(target), std::move(body));
    RecordingWriter w;
    (f.request.path.size() > 9 ? item : list)(w, f.request);
    return w;
  }
  // Starts a session and returns its id.
  std::string Start(std::string body) {
    RecordingWriter w = Call("POST", "/api/proc", std::move(body));
    EXPECT_EQ(w.code(), 201) << w.body();
    std::string id;
    int64_t pid = 0;
    const base::json::Field fields[] = {{"id", &id}, {"pid", &pid}};
    EXPECT_TRUE(base::json::Decode(w.body(), fields).has_value()) << w.body();
    EXPECT_GT(pid, 0);
    return id;
  }
};

TEST(ProcRoutesTest, Refusals) {
  Routes routes;
  const std::string id = routes.Start(R"({"command":"sleep 60"})");
  const std::string tooMuch(kSessionInputLimit + 1, 'x');
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  const Case kCases[] = {
      {"PUT", "/api/proc", "", 405, "GET or POST required"},
      {"POST", "/api/proc", R"({"command":"  "})", 400, "command is required"},
      {"POST", "/api/proc", R"({"command":"true","encoding":"hex"})", 400,
       R"(encoding must be "text" or "base64")"},
      {"POST", "/api/proc", R"({"command":"true","stdinB64":"%%%"})", 400,
       "stdinB64: illegal base64 data at input byte 0"},
      {"POST", "/api/proc", R"({"command":"no-such-program","shell":false})", 500,
       R"(exec failed: exec: "no-such-program": executable file not found in $PATH)"},
      {"GET", "/api/proc/" + id + "/input", "", 405, "POST required"},
      {"POST", "/api/proc/" + id + "/output", "", 405, "GET required"},
      {"GET", "/api/proc/" + id, "", 405, "DELETE required"},
      {"GET", "/api/proc/" + id + "/other", "", 404,
       "unknown api route: /api/proc/" + id + "/other"},
      {"GET", "/api/proc/nope/output", "", 404, "no such session: nope"},
      {"DELETE", "/api/proc/nope", "", 404, "no such session: nope"},
      {"GET", "/api/proc/" + id + "/output?from=-1", "", 400,
       "from must be an output offset: a whole number, 0 or more"},
      {"POST", "/api/proc/" + id + "/input?eof=yes", "", 400, "eof must be true or false"},
      {"POST", "/api/proc/" + id + "/input", tooMuch, 413,
       "request body too large: at most 1048576 bytes of input a request"},
      {"POST", "/api/proc/" + id + "/signal", R"({"signal":"SEGV"})", 400,
       R"(unknown signal "SEGV": one of INT, TERM, KILL, HUP, QUIT, STOP, CONT, USR1, USR2, WINCH)"},
  };
  for (const Case& c : kCases) {
    RecordingWriter w = routes.Call(c.method, c.target, c.body);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.target;
    std::string error;
    const base::json::Field fields[] = {{"error", &error}};
    EXPECT_TRUE(base::json::Decode(w.body(), fields).has_value()) << w.body();
    EXPECT_EQ(error, c.error) << c.method << " " << c.target;
    EXPECT_EQ(w.sentHeaders().Get("Cache-Control"), "no-store");
  }
  EXPECT_EQ(routes.Call("DELETE", "/api/proc/" + id).body(), "{\"deleted\":true}\n");
}

TEST(ProcRoutesTest, OutputAsTextOrAsBytesAndTheList) {
  Routes routes;
  const std::string text =
      routes.Start(R"({"command":"printf '\\377a\\303'; printf '\\251' >&2; exit 4"})");
  const std::string bytes =
      routes.Start(R"({"command":"printf '\\377a'; kill -INT $$","encoding":"base64"})");
  RecordingWriter t = routes.Call("GET", "/api/proc/" + text + "/output");
  EXPECT_EQ(t.sentHeaders().Get("Content-Type"), "application/x-ndjson");
  // The stream's bytes that are not UTF-8 come as U+FFFD; the cut character at the end of the
  // standard output stays with it.
  EXPECT_TRUE(
      t.body().starts_with("{\"stdout\":\"\xef\xbf\xbd"
                           "a\",\"offset\":2}\n"))
      << t.body();
  EXPECT_NE(t.body().find("{\"stderr\":\"\xef\xbf\xbd\",\"offset\":3}\n"), std::string::npos)
      << t.body();
  EXPECT_NE(t.body().find(R"({"exitCode":4,"signal":null,"durationMs":)"), std::string::npos)
      << t.body();
  RecordingWriter b = routes.Call("GET", "/api/proc/" + bytes + "/output?from=0");
  EXPECT_TRUE(b.body().starts_with(
      "{\"stdout\":\"/2E=\",\"offset\":2}\n{\"exitCode\":-1,\"signal\":\"INT\","))
      << b.body();
  RecordingWriter l = routes.Call("GET", "/api/proc");
  EXPECT_EQ(l.code(), 200);
  EXPECT_NE(l.body().find("\"id\":\"" + text + "\""), std::string::npos) << l.body();
  EXPECT_NE(l.body().find(R"("running":false,"exitCode":-1,"signal":"INT","durationMs":)"),
            std::string::npos)
      << l.body();
}

}  // namespace
}  // namespace server
