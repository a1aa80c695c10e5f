// Sessions over a real socket: input then end of input, a reader that leaves and one that comes
// back from its offset, signals and DELETE reaching the whole process group, and the bound on
// running sessions.

#include <gtest/gtest.h>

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
  std::string stdoutText, stderrText;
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
        {"timedOut", &timedOut},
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
  EXPECT_EQ(mark.Live().size(), 64u);
  auto deleted = s.Call("DELETE", "/api/proc/" + ids.front());
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_FALSE(s.Start(body).empty());
}

}  // namespace
}  // namespace e2e
