// /api/exec and /api/exec/stream over a real socket: the body limit with the closed connection,
// output that arrives while the command runs, and a client that goes away in the middle of a
// run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support/process_mark.h"
#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBodyLimit = 8 * 1024 * 1024;

// Options for a server on a free port for a fresh application folder t/app, with no display
// and no browser.
ProcessOptions serverOptions(const TempDir& t) {
  MakeAppFolder(t / "app");
  return ProcessOptions{
      .args = {"-no-browser", "-port", "0", "-dir", t / "app"},
      .env = {{"XDG_CONFIG_HOME", t / "xdg"}, {"HOME", t / "home"}, {"DISPLAY", std::nullopt}},
      .cwd = t.path(),
  };
}

// A running server and what its banner said.
struct Served {
  explicit Served(const TempDir& t) : process(serverOptions(t)), banner(process.WaitForBanner()) {}

  std::string Post(std::string_view body, std::string_view path = "/api/exec") const {
    return BuildRequest("POST", path, banner->port,
                        {{"X-QuoVenk-Token", banner->token}, {"Content-Type", "application/json"}},
                        body);
  }

  Process process;
  std::optional<Banner> banner;
};

// A body of exactly `size` bytes holding one object whose padding fills it.
std::string paddedBody(size_t size) {
  std::string head = R"({"command":"echo ok","pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST(Exec, BodyLimitAndTheClosedConnection) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  {
    // At the limit: read, run, and the connection stays open for the next request.
    Connection c(s.banner->port);
    ASSERT_TRUE(c.Send(s.Post(paddedBody(kBodyLimit))));
    auto resp = c.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200) << resp->body;
    EXPECT_TRUE(resp->body.starts_with(R"({"stdout":"ok\n","stderr":"","exitCode":0,)"))
        << resp->body;
    EXPECT_EQ(resp->Header("Cache-Control"), "no-store");
    EXPECT_NE(resp->Header("Connection"), "close");
    ASSERT_TRUE(c.Send(s.Post(R"({"command":"echo again"})")));
    auto again = c.ReadResponse();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->body.starts_with(R"({"stdout":"again\n")")) << again->body;
  }
  {
    // One byte more: refused, and the connection closes after the reply.
    Connection c(s.banner->port);
    ASSERT_TRUE(c.Send(s.Post(paddedBody(kBodyLimit + 1))));
    auto resp = c.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 400);
    EXPECT_EQ(resp->body, "{\"error\":\"invalid JSON: http: request body too large\"}\n");
    EXPECT_EQ(resp->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
}

// Whether process `pid` is gone entirely: neither running nor a zombie waiting to be reaped.
bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

TEST(Exec, ClientThatGoesAwayGetsItsChildKilledAndReaped) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  const std::string pidFile = t / "child.pid";
  pid_t pid = 0;
  {
    Connection c(s.banner->port);
    ASSERT_TRUE(c.Send(s.Post(R"({"command":"echo $$ > )" + pidFile + R"(.tmp && mv )" + pidFile +
                              R"(.tmp )" + pidFile + R"( && exec sleep 120"})")));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(pidFile).has_value(); })) << s.process.Stderr();
    pid = std::stoi(*ReadFile(pidFile));
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(gone(pid));
  }  // the client closes its connection here
  EXPECT_TRUE(WaitFor([&] { return gone(pid); })) << "child " << pid << " still there";
  // The server is still serving.
  auto resp = RoundTrip(s.banner->port, s.Post(R"({"command":"echo alive"})"));
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->body.starts_with(R"({"stdout":"alive\n")")) << resp->body;
}

TEST(ExecStream, OutputArrivesWhileTheCommandRuns) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  Connection c(s.banner->port);
  ASSERT_TRUE(c.Send(s.Post(R"({"command":"echo a; sleep 2; echo b"})", "/api/exec/stream")));
  // The first line arrives on its own: the second, two seconds later, and the end are not
  // there yet.
  auto first = c.ReadUntil(R"({"stdout":"a\n"})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find(R"({"stdout":"b\n"})"), std::string::npos) << *first;
  EXPECT_EQ(first->find("exitCode"), std::string::npos) << *first;
  auto resp = c.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(resp->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(resp->Header("Cache-Control"), "no-store");
  EXPECT_TRUE(
      resp->body.starts_with("{\"stdout\":\"a\\n\"}\n{\"stdout\":\"b\\n\"}\n{\"durationMs\":"))
      << resp->body;
  EXPECT_TRUE(resp->body.ends_with(",\"exitCode\":0,\"timedOut\":false}\n")) << resp->body;
  // The connection serves the next request.
  ASSERT_TRUE(c.Send(s.Post(R"({"command":"echo again"})")));
  auto again = c.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->body.starts_with(R"({"stdout":"again\n")")) << again->body;
}

TEST(ExecStream, ClosedConnectionStopsTheCommandAndEverythingItStarted) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  test_support::ProcessMark mark;
  std::string command;
  for (char ch : mark.Tree()) {
    if (ch == '"' || ch == '\\') command += '\\';
    command += ch;
  }
  {
    Connection c(s.banner->port);
    ASSERT_TRUE(c.Send(s.Post(R"({"command":")" + command + R"("})", "/api/exec/stream")));
    ASSERT_TRUE(c.ReadUntil(R"({"stdout":"started\n"})")) << s.process.Stderr();
    EXPECT_TRUE(WaitFor([&] { return mark.Live().size() >= 3; })) << mark.Live().size();
  }  // the client closes its connection here
  EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); })) << mark.Live().size() << " left";
}

}  // namespace
}  // namespace e2e
