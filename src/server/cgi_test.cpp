#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/text.h"
#include "server/cgi.h"
#include "test_support/fake_http.h"
#include "test_support/files.h"
#include "test_support/process_mark.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_for.h"

namespace server {
namespace {

using test_support::ReadPid;
using test_support::ScopedChdir;
using test_support::WaitFor;

using http::testing::FakeRequest;
using http::testing::RecordingWriter;
using namespace std::chrono_literals;

// An application folder under /tmp with a cgi-bin directory; removed at the end.
class AppDir {
 public:
  AppDir() { std::filesystem::create_directories(dir_ / "cgi-bin/sub"); }
  const std::string& path() const { return dir_.path(); }
  void Script(const std::string& name, const std::string& body) const {
    dir_.Write("cgi-bin/" + name, "#!/bin/sh\n" + body, 0755);
  }

 private:
  test_support::TempDir dir_;
};

RecordingWriter serveCGI(const std::string& folder, FakeRequest& req) {
  RecordingWriter w;
  CGIEndpoint(folder, Access("0123456789abcdef0123456789abcdef", 0))(w, req.request);
  return w;
}

struct ShellCase {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
  int status;
  const char* contentType;
  const char* reply;  // the whole body, or its beginning when it ends in "..."
};

TEST(NativeShellTest, Cases) {
  AppDir app;
  // A file of that name is never run.
  app.Script("shell.py", "echo 'Content-Type: text/plain'; echo; echo script ran\n");
  const std::string folder = app.path();
  constexpr const char* kText = "text/plain";
  constexpr const char* kJSON = "application/json";
  const ShellCase kCases[] = {
      {"query", "GET", "/cgi-bin/shell.py?command=echo%20hi", "", 200, kText, "hi\n"},
      {"query with plus", "GET", "/cgi-bin/shell.py?command=echo+a+b", "", 200, kText, "a b\n"},
      {"stdout before stderr", "GET", "/cgi-bin/shell.py?command=echo%20e%20%3E%262%3B%20echo%20o",
       "", 200, kText, "o\ne\n"},
      {"no query", "GET", "/cgi-bin/shell.py", "", 200, kText, "Error: No command provided"},
      {"blank query", "GET", "/cgi-bin/shell.py?command=%20%20", "", 200, kText,
       "Error: No command provided"},
      {"first query value", "GET", "/cgi-bin/shell.py?command=echo%201&command=echo%202", "", 200,
       kText, "1\n"},
      {"PUT takes the query", "PUT", "/cgi-bin/shell.py?command=echo%20put",
       R"({"command":"echo body"})", 200, kText, "put\n"},
      {"DELETE takes the query", "DELETE", "/cgi-bin/shell.py?command=echo%20del", "", 200, kText,
       "del\n"},
      {"lower-case post takes the query", "post", "/cgi-bin/shell.py?command=echo%20q",
       R"({"command":"echo body"})", 200, kText, "q\n"},
      {"POST body", "POST", "/cgi-bin/shell.py?command=echo%20query", R"({"command":"echo body"})",
       200, kText, "body\n"},
      {"POST without command ignores the query", "POST", "/cgi-bin/shell.py?command=echo%20q",
       R"({"other":1})", 200, kText, "Error: No command provided"},
      {"POST null", "POST", "/cgi-bin/shell.py", "null", 200, kText, "Error: No command provided"},
      {"POST blank command", "POST", "/cgi-bin/shell.py", R"({"command":"  \t "})", 200, kText,
       "Error: No command provided"},
      {"POST untrimmed command", "POST", "/cgi-bin/shell.py",
       R"({"command":"  echo x  ","x":[1]} trailing)", 200, kText, "x\n"},
      {"POST other-case key", "POST", "/cgi-bin/shell.py", R"({"COMMAND":"echo up"})", 200, kText,
       "up\n"},
      {"POST empty body", "POST", "/cgi-bin/shell.py", "", 400, kJSON,
       "{\"error\":\"Error reading POST body: EOF\"}\n"},
      {"POST command not a string", "POST", "/cgi-bin/shell.py", R"({"command":5})", 400, kJSON,
       "{\"error\":\"Error reading POST body: ..."},
      {"POST array", "POST", "/cgi-bin/shell.py", R"(["echo"])", 400, kJSON,
       "{\"error\":\"Error reading POST body: ..."},
      {"POST broken JSON", "POST", "/cgi-bin/shell.py", R"({"command":)", 400, kJSON,
       "{\"error\":\"Error reading POST body: ..."},
      {"exit status is not reported", "GET", "/cgi-bin/shell.py?command=exit%203", "", 200, kText,
       ""},
      {"output of a failing command", "GET", "/cgi-bin/shell.py?command=echo%20x%3Bexit%201", "",
       200, kText, "x\n"},
      {"stdin is empty", "GET", "/cgi-bin/shell.py?command=cat%3Becho%20end", "", 200, kText,
       "end\n"},
      {"no separator", "GET", "/cgi-bin/shell.py?command=printf%20a%3Bprintf%20b%20%3E%262", "",
       200, kText, "ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeRequest req(c.method, c.target, c.body);
    RecordingWriter w = serveCGI(folder, req);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.sentHeaders().Get("Content-Type"), c.contentType);
    std::string_view want = c.reply;
    if (want.ends_with("...")) {
      EXPECT_TRUE(w.body().starts_with(want.substr(0, want.size() - 3))) << w.body();
    } else {
      EXPECT_EQ(w.body(), want);
    }
  }
}

// A body of exactly `size` bytes holding one object whose padding fills it.
std::string paddedBody(size_t size) {
  std::string head = R"({"command":"echo ok","pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST(NativeShellTest, BodyLimit) {
  AppDir app;
  const std::string folder = app.path();
  constexpr size_t kLimit = 1024 * 1024;
  FakeRequest fits("POST", "/cgi-bin/shell.py", paddedBody(kLimit));
  EXPECT_EQ(serveCGI(folder, fits).body(), "ok\n");
  FakeRequest over("POST", "/cgi-bin/shell.py", paddedBody(kLimit + 1));
  RecordingWriter w = serveCGI(folder, over);
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"Error reading POST body: http: request body too large\"}\n");
  EXPECT_TRUE(over.tooLarge);
}

TEST(NativeShellTest, RunsInTheApplicationFolderWithAnAbsolutePwd) {
  AppDir base;
  std::filesystem::create_directory(base.path() + "/app");
  ScopedChdir inBase(base.path());
  std::string oldPwd = getenv("PWD") ? getenv("PWD") : "";
  setenv("PWD", "/server/own/pwd", 1);
  const std::string relative = "app";
  // printenv shows the PWD the shell was given (the shell itself would repair a wrong one).
  FakeRequest req("GET", "/cgi-bin/shell.py?command=pwd%3Bprintenv%20PWD");
  EXPECT_EQ(serveCGI(relative, req).body(), base.path() + "/app\n" + base.path() + "/app\n");
  setenv("PWD", oldPwd.c_str(), 1);
}

TEST(NativeShellTest, StartFailureIsReported) {
  const std::string folder = "/no/such/app";
  FakeRequest req("GET", "/cgi-bin/shell.py?command=echo%20hi");
  RecordingWriter w = serveCGI(folder, req);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sentHeaders().Get("Content-Type"), "text/plain");
  EXPECT_EQ(w.body(), "Error executing command: chdir /no/such/app: no such file or directory");
}

// Output past the bound of a stream stops the shell; the reply says so on its first line and
// keeps what was captured, each stream up to the bound.
TEST(NativeShellTest, OutputOverTheLimitStopsTheCommand) {
  AppDir app;
  const std::string folder = app.path();
  constexpr size_t kBound = 64 << 20;
  struct Case {
    const char* command;
    const char* firstLine;
    size_t stdoutBytes;  // of 'z' after the first line, then "err\n" when stderrBytes is 0
    size_t stderrBytes;  // of 'y'
  };
  const Case kCases[] = {
      {"echo err >&2; head -c 70000000 /dev/zero | tr -c z z; echo after > done.txt",
       "Error: Standard output went over the limit of 64 MiB; the command was stopped\n", kBound,
       0},
      {"head -c 100 /dev/zero | tr -c z z; head -c 70000000 /dev/zero | tr -c y y >&2; "
       "echo after > done.txt",
       "Error: Standard error went over the limit of 64 MiB; the command was stopped\n", 100,
       kBound},
  };
  for (const Case& c : kCases) {
    FakeRequest req("POST", "/cgi-bin/shell.py",
                    std::string(R"({"command":")") + c.command + R"("})");
    RecordingWriter w = serveCGI(folder, req);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.sentHeaders().Get("Content-Type"), "text/plain");
    std::string want = c.firstLine + std::string(c.stdoutBytes, 'z') +
                       (c.stderrBytes ? std::string(c.stderrBytes, 'y') : "err\n");
    EXPECT_EQ(w.body().size(), want.size()) << c.command;
    EXPECT_TRUE(w.body() == want) << w.body().substr(0, 200);
    EXPECT_FALSE(std::filesystem::exists(app.path() + "/done.txt")) << c.command;
  }
}

// The one slow test here: the limit is fixed at 30 s.
TEST(NativeShellTest, SlowTimeLimitKillsTheShellAndKeepsItsOutput) {
  AppDir app;
  const std::string folder = app.path();
  FakeRequest req("POST", "/cgi-bin/shell.py",
                  R"({"command":"echo line; echo err >&2; exec sleep 120"})");
  RecordingWriter w = serveCGI(folder, req);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(),
            "Error: Command timed out after 30 seconds"
            "line\n"
            "err\n");
}

TEST(NativeShellTest, ClientThatGoesAwayGetsTheShellKilled) {
  AppDir app;
  const std::string folder = app.path();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd server(sv[0]), client(sv[1]);
  FakeRequest req("POST", "/cgi-bin/shell.py",
                  R"({"command":"echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 60"})");
  req.request.cancel = base::Cancellation::FromSocket(server.get());
  std::thread goAway([&] {
    WaitFor([&] { return ReadPid(app.path() + "/pid") > 0; });
    client.Reset();
  });
  RecordingWriter w = serveCGI(folder, req);
  goAway.join();
  // A client that left is no time-out.
  EXPECT_EQ(w.body(), "");
  pid_t pid = ReadPid(app.path() + "/pid");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(NativeShellTest, ClientThatGoesAwayStopsEverythingTheCommandStarted) {
  AppDir app;
  const std::string folder = app.path();
  test_support::ProcessMark mark;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd server(sv[0]), client(sv[1]);
  // The child touches this file right after it has written its announcement.
  const std::string announced = folder + "/announced";
  FakeRequest req("GET", "/cgi-bin/shell.py?command=" +
                             base::PercentEncode(mark.Tree("started; touch " + announced), ""));
  req.request.cancel = base::Cancellation::FromSocket(server.get());
  std::thread goAway([&] {
    // The client leaves once the shell, its child and its grandchild run and the child's
    // announcement is written.
    WaitFor([&] { return mark.Live().size() >= 3 && ::access(announced.c_str(), F_OK) == 0; });
    client.Reset();
  });
  RecordingWriter w = serveCGI(folder, req);
  goAway.join();
  EXPECT_EQ(w.body(), "started\n");
  EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); })) << mark.Live().size() << " left";
}

struct PathCase {
  const char* target;
  int status;
  const char* body;  // the whole reply body
};

TEST(CGITest, PathChecks) {
  AppDir app;
  app.Script("tool.sh", "echo 'Content-Type: text/plain'; echo; echo tool ran in $(pwd)\n");
  app.Script("sub/inner.sh", "echo 'Content-Type: text/plain'; echo; echo inner\n");
  app.Script("shell.py", "echo 'Content-Type: text/plain'; echo; echo script ran\n");
  app.Script(
      "route.sh",
      "echo 'Content-Type: text/plain'; echo; echo \"$SCRIPT_FILENAME|$SCRIPT_NAME|$PATH_INFO\"\n");
  app.Script(
      "sub/route.sh",
      "echo 'Content-Type: text/plain'; echo; echo \"$SCRIPT_FILENAME|$SCRIPT_NAME|$PATH_INFO\"\n");
  const std::string folder = app.path();
  const std::string subRouted = app.path() + "/cgi-bin/sub/route.sh|/cgi-bin/sub/route.sh|/a/\n";
  const std::string ranIn = "tool ran in " + app.path() + "/cgi-bin\n";
  const std::string routed =
      app.path() + "/cgi-bin/route.sh|/cgi-bin/route.sh|/repo.git/info/refs\n";
  const PathCase kCases[] = {
      {"/cgi-bin/", 404, "{\"error\":\"no cgi script specified\"}\n"},
      {"/cgi-bin/shell.py?command=echo%20native", 200, "native\n"},
      {"/cgi-bin/%2e%2e", 403, "{\"error\":\"invalid cgi path\"}\n"},
      {"/cgi-bin/.", 403, "{\"error\":\"invalid cgi path\"}\n"},
      {"/cgi-bin/missing.py", 404, "{\"error\":\"cgi script not found: missing.py\"}\n"},
      {"/cgi-bin/sub", 404, "{\"error\":\"cgi script not found: sub\"}\n"},
      {"/cgi-bin/sub/", 404, "{\"error\":\"cgi script not found: sub/\"}\n"},
      {"/cgi-bin/tool.sh/extra", 200, ranIn.c_str()},
      {"/cgi-bin/route.sh/repo.git/info/refs", 200, routed.c_str()},
      {"/cgi-bin/sub/inner.sh/a/b", 200, "inner\n"},
      {"/cgi-bin/sub/route.sh/a/", 200, subRouted.c_str()},
      {"/cgi-bin/shell.py/extra", 404, "{\"error\":\"cgi script not found: shell.py/extra\"}\n"},
      {"/cgi-bin/missing.py/extra", 404,
       "{\"error\":\"cgi script not found: missing.py/extra\"}\n"},
      {"/cgi-bin/sub/missing/inner.sh", 404,
       "{\"error\":\"cgi script not found: sub/missing/inner.sh\"}\n"},
      {"/cgi-bin/Shell.py", 404, "{\"error\":\"cgi script not found: Shell.py\"}\n"},
      {"/cgi-bin/sub/shell.py", 404, "{\"error\":\"cgi script not found: sub/shell.py\"}\n"},
      {"/cgi-bin/%2e%2e/%2e%2e/etc/passwd", 404,
       "{\"error\":\"cgi script not found: ../../etc/passwd\"}\n"},
      {"/cgi-bin/%2e%2e/%2e%2e/tool.sh", 200, ranIn.c_str()},
      {"/cgi-bin/tool.sh", 200, ranIn.c_str()},
      {"/cgi-bin/sub/inner.sh", 200, "inner\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    FakeRequest req("GET", c.target);
    RecordingWriter w = serveCGI(folder, req);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(CGITest, RelativeApplicationFolderRunsTheSameScript) {
  AppDir base;
  std::filesystem::create_directories(base.path() + "/app/cgi-bin");
  std::ofstream(base.path() + "/app/cgi-bin/tool.sh")
      << "#!/bin/sh\necho 'Content-Type: text/plain'; echo; echo ran in $(pwd)\n";
  chmod((base.path() + "/app/cgi-bin/tool.sh").c_str(), 0755);
  ScopedChdir inBase(base.path());
  const std::string folder = "app";
  FakeRequest req("GET", "/cgi-bin/tool.sh");
  RecordingWriter w = serveCGI(folder, req);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "ran in " + base.path() + "/app/cgi-bin\n");
}

}  // namespace
}  // namespace server
