// Sessions over a real socket: input then end of input, a reader that leaves and one that comes
// back from its offset, signals and DELETE reaching the whole process group, and the bound on
// running sessions.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "harness.h"
#include "test_support/process_mark.h"

namespace e2e {
namespace {

// A server on a free port for a fresh application folder t/app, with no display.
struct Served {
  explicit Served(const TempDir& t)
      : process([&] {
          MakeAppFolder(t / "app");
          return ProcessOptions{
              .args = {"-no-browser", "-port", "0", "-dir", t / "app"},
              .env = {{"XDG_CONFIG_HOME", t / "xdg"},
                      {"HOME", t / "home"},
                      {"DISPLAY", std::nullopt}},
              .cwd = t.path(),
          };
        }()),
        banner(process.WaitForBanner()) {}

  std::string Request(std::string_view method, std::string_view target,
                      std::string_view body = "") const {
    return BuildRequest(method, target, banner->port, {{"X-QuoVenk-Token", banner->token}}, body);
  }
  std::optional<Response> Call(std::string_view method, std::string_view target,
                               std::string_view body = "") const {
    return RoundTrip(banner->port, Request(method, target, body));
  }
  // Starts a session; its id, or "" (the test has failed then).
  std::string Start(std::string_view body) const {
    auto resp = Call("POST", "/api/proc", body);
    EXPECT_TRUE(resp && resp->status == 201) << (resp ? resp->body : "no reply");
    if (!resp || resp->status != 201) return "";
    std::string id;
    const base::json::Field fields[] = {{"id", &id}};
    EXPECT_TRUE(base::json::Decode(resp->body, fields).has_value());
    return id;
  }

  Process process;
  std::optional<Banner> banner;
};

// One line of an output stream, decoded.
struct Line {
  std::string stdoutText, stderrText, outputText;
  int64_t offset = -1, skipped = -1, exitCode = -99;
  std::string signal;
  bool last = false;  // the line that tells the end
};

std::vector<Line> parseLines(std::string_view body) {
  std::vector<Line> lines;
  for (size_t start = 0, nl; (nl = body.find('\n', start)) != std::string_view::npos;
       start = nl + 1) {
    const std::string text(body.substr(start, nl - start));
    Line l;
    std::optional<bool> timedOut;
    bool hasExit = text.find("\"exitCode\"") != std::string::npos;
    const base::json::Field fields[] = {
        {"stdout", &l.stdoutText}, {"stderr", &l.stderrText}, {"offset", &l.offset},
        {"skipped", &l.skipped},   {"exitCode", &l.exitCode}, {"signal", &l.signal},
        {"timedOut", &timedOut},   {"output", &l.outputText},
    };
    EXPECT_TRUE(base::json::Decode(text, fields).has_value()) << text;
    l.last = hasExit;
    lines.push_back(l);
  }
  return lines;
}

// The body of a chunked reply received so far: whole chunks only, framing removed.
std::string dechunk(std::string_view raw) {
  std::string body;
  size_t at = raw.find("\r\n\r\n");
  if (at == std::string_view::npos) return body;
  at += 4;
  for (;;) {
    const size_t eol = raw.find("\r\n", at);
    if (eol == std::string_view::npos) break;
    const size_t size = std::stoul(std::string(raw.substr(at, eol - at)), nullptr, 16);
    if (size == 0 || eol + 2 + size + 2 > raw.size()) break;
    body += raw.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return body;
}

std::string stdoutOf(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines) out += l.stdoutText;
  return out;
}

TEST(Proc, CatFedInputThenEndOfInputExitsZeroWithThatOutput) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  const std::string id = s.Start(R"({"command":"cat","stdin":"one\n"})");
  ASSERT_FALSE(id.empty());
  auto more = s.Call("POST", "/api/proc/" + id + "/input", "two\n");
  ASSERT_TRUE(more);
  EXPECT_EQ(more->status, 200);
  EXPECT_EQ(more->body, "{\"written\":4}\n");
  auto eof = s.Call("POST", "/api/proc/" + id + "/input?eof=true", "three\n");
  ASSERT_TRUE(eof);
  EXPECT_EQ(eof->status, 200) << eof->body;
  auto out = s.Call("GET", "/api/proc/" + id + "/output");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->Header("Content-Type"), "application/x-ndjson");
  auto lines = parseLines(out->body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(stdoutOf(lines), "one\ntwo\nthree\n");
  EXPECT_TRUE(lines.back().last);
  EXPECT_EQ(lines.back().exitCode, 0);
  EXPECT_EQ(lines[lines.size() - 2].offset, 14);
  auto list = s.Call("GET", "/api/proc");
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("\"id\":\"" + id + "\""), std::string::npos) << list->body;
  EXPECT_NE(list->body.find(R"("command":"cat","startedMs":)"), std::string::npos) << list->body;
  EXPECT_NE(list->body.find(R"("running":false,"exitCode":0,"signal":null,"durationMs":)"),
            std::string::npos)
      << list->body;
}

TEST(Proc, AReaderThatLeavesAndOneFromItsLastOffsetGetEverythingOnce) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  const std::string id = s.Start(
      R"({"command":"i=0; while [ $i -lt 300 ]; do i=$((i+1)); echo line$i; sleep 0.005; done"})");
  ASSERT_FALSE(id.empty());
  std::string first;
  int64_t offset = -1;
  {
    Connection c(s.banner->port);
    ASSERT_TRUE(c.Send(s.Request("GET", "/api/proc/" + id + "/output")));
    auto raw = c.ReadUntil("line40\\n");
    ASSERT_TRUE(raw);
    auto lines = parseLines(dechunk(*raw));
    ASSERT_FALSE(lines.empty());
    first = stdoutOf(lines);
    offset = lines.back().offset;
    // The connection closes here, in the middle of the run.
  }
  ASSERT_GT(offset, 0);
  EXPECT_EQ(static_cast<size_t>(offset), first.size());
  auto rest = s.Call("GET", "/api/proc/" + id + "/output?from=" + std::to_string(offset));
  ASSERT_TRUE(rest);
  auto lines = parseLines(rest->body);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().last);
  EXPECT_EQ(lines.back().exitCode, 0);
  std::string want;
  for (int i = 1; i <= 300; ++i) want += "line" + std::to_string(i) + "\n";
  EXPECT_EQ(first + stdoutOf(lines), want);
}

TEST(Proc, SignalsReachTheWholeGroup) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  test_support::ProcessMark mark;
  const std::string id = s.Start(R"({"command":")" + mark.Tree() + R"("})");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitFor([&] { return mark.Live().size() >= 2; })) << "the tree did not start";
  // The processes exist before the child has written its line; the signal waits for that line.
  Connection reader(s.banner->port);
  ASSERT_TRUE(reader.Send(s.Request("GET", "/api/proc/" + id + "/output")));
  ASSERT_TRUE(reader.ReadUntil("started"));
  auto stopped = s.Call("POST", "/api/proc/" + id + "/signal", R"({"signal":"TERM"})");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); }));
  auto out = s.Call("GET", "/api/proc/" + id + "/output");
  ASSERT_TRUE(out);
  auto lines = parseLines(out->body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(stdoutOf(lines), "started\n");
  EXPECT_EQ(lines.back().signal, "TERM");
  EXPECT_EQ(lines.back().exitCode, -1);
  auto again = s.Call("POST", "/api/proc/" + id + "/signal", R"({"signal":"TERM"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
}

TEST(Proc, DeleteKillsTheWholeTreeAndForgetsTheSession) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  test_support::ProcessMark mark;
  const std::string id = s.Start(R"({"command":")" + mark.Tree() + R"("})");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitFor([&] { return mark.Live().size() >= 2; })) << "the tree did not start";
  auto deleted = s.Call("DELETE", "/api/proc/" + id);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); }));
  auto gone = s.Call("GET", "/api/proc/" + id + "/output");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "{\"error\":\"no such session: " + id + "\"}\n");
}

TEST(Proc, TheSixtyFifthRunningSessionIsRefused) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  test_support::ProcessMark mark;
  const std::string body = R"({"command":"exec sleep 3600.)" + mark.text() + R"("})";
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    ids.push_back(s.Start(body));
    ASSERT_FALSE(ids.back().empty()) << i;
  }
  auto refused = s.Call("POST", "/api/proc", body);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body,
            "{\"error\":\"too many running sessions: at most 64 run at once; delete one or wait "
            "until one ends\"}\n");
  // A shell between its start and its exec of sleep may be missed by one look at /proc.
  EXPECT_TRUE(WaitFor([&] { return mark.Live().size() == 64; })) << mark.Live().size();
  auto deleted = s.Call("DELETE", "/api/proc/" + ids.front());
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_FALSE(s.Start(body).empty());
}

std::string outputOf(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines) out += l.outputText;
  return out;
}

TEST(Proc, APtySessionRunsOnATerminalOfTheGivenSize) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {R"({"command":"stty size; tty; echo $TERM","pty":true,"rows":33,"cols":101})",
       "33 101\r\n/dev/pts/"},
      {R"({"command":"echo $TERM","pty":true})", "xterm-256color\r\n"},
      {R"({"command":"echo $TERM; stty size","pty":true,"env":{"TERM":"dumb"}})",
       "dumb\r\n24 80\r\n"},
  };
  for (const Case& c : cases) {
    const std::string id = s.Start(c.body);
    ASSERT_FALSE(id.empty()) << c.body;
    auto out = s.Call("GET", "/api/proc/" + id + "/output");
    ASSERT_TRUE(out);
    auto lines = parseLines(out->body);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(outputOf(lines).starts_with(c.want)) << out->body;
    EXPECT_TRUE(lines.back().last);
    EXPECT_EQ(lines.back().exitCode, 0) << out->body;
    EXPECT_EQ(stdoutOf(lines), "");
  }
  auto list = s.Call("GET", "/api/proc");
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find(R"("pty":true)"), std::string::npos) << list->body;
}

TEST(Proc, APtyShellResizesTakesCtrlCAndEndsAtEndOfFile) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  test_support::ProcessMark front;
  const std::string id =
      s.Start(R"({"command":"sh","shell":false,"pty":true,"rows":20,"cols":70})");
  ASSERT_FALSE(id.empty());
  Connection reader(s.banner->port);
  ASSERT_TRUE(reader.Send(s.Request("GET", "/api/proc/" + id + "/output")));
  auto resized = s.Call("POST", "/api/proc/" + id + "/resize", R"({"rows":40,"cols":120})");
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->status, 200) << resized->body;
  // A job in front gets INT, as from Ctrl-C, and the shell goes on.
  ASSERT_EQ(s.Call("POST", "/api/proc/" + id + "/input",
                   "sleep 3600." + front.text() + "; echo after-$((6*7))\n")
                ->status,
            200);
  ASSERT_TRUE(WaitFor([&] { return front.Live().size() == 1; })) << "the job did not start";
  auto interrupted = s.Call("POST", "/api/proc/" + id + "/signal", R"({"signal":"INT"})");
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->status, 200) << interrupted->body;
  EXPECT_TRUE(WaitFor([&] { return front.Live().empty(); }));
  ASSERT_EQ(s.Call("POST", "/api/proc/" + id + "/input", "stty size\n")->status, 200);
  ASSERT_TRUE(reader.ReadUntil("40 120")) << "the new size did not show";
  auto eof = s.Call("POST", "/api/proc/" + id + "/input?eof=true", "");
  ASSERT_TRUE(eof);
  EXPECT_EQ(eof->status, 200) << eof->body;
  auto out = s.Call("GET", "/api/proc/" + id + "/output");
  ASSERT_TRUE(out);
  auto lines = parseLines(out->body);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().last);
  EXPECT_EQ(lines.back().exitCode, 0) << out->body;
  // The shell went on after the interrupted job, and the command after it did not run.
  EXPECT_EQ(outputOf(lines).find("after-42"), std::string::npos) << out->body;
  EXPECT_NE(outputOf(lines).find("40 120"), std::string::npos) << out->body;
}

TEST(Proc, ResizeIsRefusedWithoutAPtyAndOutOfBounds) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  const std::string plain = s.Start(R"({"command":"exec sleep 3600"})");
  const std::string pty = s.Start(R"({"command":"exec sleep 3600","pty":true})");
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(pty.empty());
  struct Case {
    std::string id, body;
    int status;
    std::string error;
  };
  const std::string bounds = R"({"error":"rows must be 1 to 1000 and cols 1 to 1000"})"
                             "\n";
  const Case cases[] = {
      {plain, R"({"rows":30,"cols":90})", 400, "{\"error\":\"the session has no terminal\"}\n"},
      {pty, R"({"rows":0,"cols":90})", 400, bounds},
      {pty, R"({"rows":30,"cols":1001})", 400, bounds},
      {pty, R"({"rows":30,"cols":90})", 200, "{\"rows\":30,\"cols\":90}\n"},
  };
  for (const Case& c : cases) {
    auto resp = s.Call("POST", "/api/proc/" + c.id + "/resize", c.body);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status) << c.body;
    EXPECT_EQ(resp->body, c.error) << c.body;
  }
  auto start = s.Call("POST", "/api/proc", R"({"command":"true","pty":true,"rows":1001})");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 400);
  EXPECT_EQ(start->body, bounds);
}

TEST(Proc, DeleteKillsAPtyShellAndItsBackgroundJobButNotWhatLeftTheSession) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  test_support::ProcessMark job, left;
  auto started = s.Call("POST", "/api/proc", R"({"command":"sh","shell":false,"pty":true})");
  ASSERT_TRUE(started && started->status == 201);
  std::string id;
  int64_t pid = 0;
  const base::json::Field fields[] = {{"id", &id}, {"pid", &pid}};
  ASSERT_TRUE(base::json::Decode(started->body, fields).has_value());
  const std::string proc = "/proc/" + std::to_string(pid);
  ASSERT_TRUE(std::filesystem::exists(proc));
  const std::string line =
      "sleep 3600." + job.text() + " & setsid -f sleep 3600." + left.text() + " &\n";
  ASSERT_EQ(s.Call("POST", "/api/proc/" + id + "/input", line)->status, 200);
  // The one that leaves is a sleep only once setsid(1) has made it a session of its own.
  auto leftAlone = [&] {
    auto live = left.Live();
    if (live.size() != 1) return false;
    std::ifstream comm("/proc/" + std::to_string(live[0]) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  };
  ASSERT_TRUE(WaitFor([&] { return job.Live().size() == 1 && leftAlone(); }))
      << "the jobs did not start";
  auto deleted = s.Call("DELETE", "/api/proc/" + id);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_TRUE(WaitFor([&] { return job.Live().empty() && !std::filesystem::exists(proc); }));
  EXPECT_EQ(left.Live().size(), 1u);
}

}  // namespace
}  // namespace e2e
