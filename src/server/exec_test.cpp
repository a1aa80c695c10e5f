#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/json_reader.h"
#include "server/exec.h"
#include "test_support/fake_http.h"
#include "test_support/files.h"
#include "test_support/process_mark.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_for.h"

namespace server {
namespace {

using test_support::ProcessMark;
using test_support::ReadPid;
using test_support::ScopedChdir;
using test_support::WaitFor;

using http::testing::FakeRequest;
using http::testing::RecordingWriter;
using namespace std::chrono_literals;

// How long a test waits for an event that should come much sooner.

using test_support::ScopedEnv;
using test_support::TempDir;

// A reply of /api/exec, decoded.
struct Reply {
  int status = 0;
  std::string body;
  std::string error;
  std::string out, err;
  int64_t exitCode = 99;
  bool timedOut = false;
  int64_t durationMs = -1;
};

Reply decodeReply(const RecordingWriter& w) {
  Reply r{.status = w.code(), .body = w.body()};
  const base::json::Field fields[] = {
      {"error", &r.error},       {"stdout", &r.out},        {"stderr", &r.err},
      {"exitCode", &r.exitCode}, {"timedOut", &r.timedOut}, {"durationMs", &r.durationMs},
  };
  auto decoded = base::json::Decode(w.body(), fields);
  EXPECT_TRUE(decoded) << decoded.error() << " in " << w.body();
  EXPECT_EQ(w.sentHeaders().Get("Content-Type"), "application/json");
  return r;
}

Reply exec(const std::string& folder, std::string body, std::string method = "POST") {
  FakeRequest req(std::move(method), "/api/exec", std::move(body));
  RecordingWriter w;
  ExecEndpoint(folder)(w, req.request);
  return decodeReply(w);
}

struct ExecCase {
  const char* name;
  const char* body;
  int status;
  const char* error;  // the error message, or its beginning when it ends in "..."
  const char* out;
  const char* err;
  int exitCode;
  bool timedOut;
};

TEST(ExecTest, Cases) {
  TempDir root;
  const std::string folder = root.path();
  const ExecCase kCases[] = {
      {"blank command", R"({"command":"   "})", 400, "command is required"},
      {"null body", "null", 400, "command is required"},
      {"empty object", "{}", 400, "command is required"},
      // One row per way the body reader fails; the reader's own tests hold its rules.
      {"empty body", "", 400, "invalid JSON: EOF"},
      {"cut body", R"({"command":"echo)", 400, "invalid JSON: unexpected EOF"},
      {"array body", R"(["echo"])", 400, "invalid JSON: cannot read array into an object"},
      {"timeout as string", R"({"command":"true","timeoutMs":"100"})", 400,
       "invalid JSON: cannot read string into field timeoutMs of type int64"},
      {"bad base64", R"({"command":"cat","stdinB64":"%%%"})", 400,
       "stdinB64: illegal base64 data at input byte 0"},
      {"bad base64 wins over a failed lookup",
       R"({"command":"no-such-program-qv","shell":false,"stdinB64":"aGk"})", 400,
       "stdinB64: illegal base64 data at input byte 0"},

      {"echo", R"({"command":"echo hi"})", 200, "", "hi\n", "", 0, false},
      {"both streams", R"({"command":"echo out; echo err >&2"})", 200, "", "out\n", "err\n", 0},
      {"exit 3", R"({"command":"exit 3"})", 200, "", "", "", 3, false},
      {"shell kills itself", R"({"command":"kill -9 $$"})", 200, "", "", "", -1, false},
      {"missing program in the shell", R"({"command":"no-such-program-qv"})", 200, "", "",
       "/bin/sh: 1: no-such-program-qv: not found\n", 127},
      {"args ignored by the shell", R"({"command":"echo $#","args":["a","b"]})", 200, "", "0\n"},
      {"args ignored with shell true", R"({"command":"echo $#","args":["a"],"shell":true})", 200,
       "", "0\n"},
      {"null shell is the shell", R"({"command":"echo $#","shell":null})", 200, "", "0\n"},
      {"direct with args", R"({"command":"echo","args":["a  b","c"],"shell":false})", 200, "",
       "a  b c\n"},
      {"argument zero is the command", R"({"command":"sh","args":["-c","echo $0"],"shell":false})",
       200, "", "sh\n"},
      {"direct by path", R"({"command":"/bin/echo","args":["x"],"shell":false})", 200, "", "x\n"},
      {"direct not found", R"({"command":"no-such-program-qv","shell":false})", 500,
       R"(exec failed: exec: "no-such-program-qv": executable file not found in $PATH)"},
      {"direct command is not trimmed", R"({"command":" true","shell":false})", 500,
       R"(exec failed: exec: " true": executable file not found in $PATH)"},
      {"direct path missing", R"({"command":"/no/such/prog","shell":false})", 500,
       "exec failed: fork/exec /no/such/prog: no such file or directory"},
      {"cwd", R"({"command":"pwd","cwd":"/tmp"})", 200, "", "/tmp\n"},
      {"cwd missing", R"({"command":"pwd","cwd":"/no/such/dir"})", 500,
       "exec failed: chdir /no/such/dir: no such file or directory"},
      {"env NUL", R"({"command":"true","env":{"A":"x\u0000y"}})", 500,
       "exec failed: exec: environment variable contains NUL"},
      {"cwd NUL", R"({"command":"pwd","cwd":"/tmp\u0000x"})", 500,
       "exec failed: chdir /tmp..."},  // the NUL ends the C string of the expectation
      {"stdin text", R"({"command":"cat","stdin":"from stdin"})", 200, "", "from stdin"},
      {"stdinB64", R"({"command":"cat","stdinB64":"aGk="})", 200, "", "hi"},
      {"stdinB64 wins", R"({"command":"cat","stdin":"no","stdinB64":"aGk="})", 200, "", "hi"},
      {"stdinB64 with line breaks", R"({"command":"cat","stdinB64":"aG\r\nk="})", 200, "", "hi"},
      {"no stdin is end of file", R"({"command":"cat; echo end","timeoutMs":20000})", 200, "",
       "end\n"},
      {"invalid UTF-8 output", R"({"command":"printf 'a\\377b'"})", 200, "",
       "a\xEF\xBF\xBD"
       "b"},
      {"unknown and other-case keys", R"({"COMMAND":"echo hi","Shell":true,"extra":[1,{}]})", 200,
       "", "hi\n"},
      {"last key wins in document order", R"({"command":"echo a","Command":"echo b"})", 200, "",
       "b\n"},
      {"exact key wins over earlier other case", R"({"Command":"echo b","command":"echo a"})", 200,
       "", "a\n"},
      {"text after the object", R"({"command":"echo hi"} trailing {not json)", 200, "", "hi\n"},
      {"negative limit means 30 s", R"({"command":"sleep 0.2; echo ok","timeoutMs":-1})", 200, "",
       "ok\n"},
      {"zero limit means 30 s", R"({"command":"sleep 0.2; echo ok","timeoutMs":0})", 200, "",
       "ok\n"},
      {"huge limit is clamped", R"({"command":"echo ok","timeoutMs":9223372036854775807})", 200, "",
       "ok\n"},
      {"time limit", R"({"command":"sleep","args":["5"],"shell":false,"timeoutMs":100})", 200, "",
       "", "", -1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply r = exec(folder, c.body);
    EXPECT_EQ(r.status, c.status);
    std::string_view want = c.error;
    if (want.ends_with("...")) {
      EXPECT_TRUE(r.error.starts_with(want.substr(0, want.size() - 3))) << r.error;
      EXPECT_GT(r.error.size(), want.size() - 3) << "no reader text after the prefix";
    } else {
      EXPECT_EQ(r.error, want);
    }
    if (c.status != 200) continue;
    EXPECT_EQ(r.out, c.out ? c.out : "");
    EXPECT_EQ(r.err, c.err ? c.err : "");
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_GE(r.durationMs, c.timedOut ? 100 : 0);
  }
}

TEST(ExecTest, OnlyUpperCasePost) {
  TempDir root;
  const std::string folder = root.path();
  for (const char* method : {"GET", "post", "PUT", "HEAD"}) {
    SCOPED_TRACE(method);
    FakeRequest req(method, "/api/exec", R"({"command":"echo hi"})");
    RecordingWriter w;
    ExecEndpoint(folder)(w, req.request);
    EXPECT_EQ(w.code(), 405);
    EXPECT_EQ(w.body(), "{\"error\":\"POST required\"}\n");
  }
}

TEST(ExecTest, ReplyKeysInRecordOrder) {
  TempDir root;
  const std::string folder = root.path();
  FakeRequest req("POST", "/api/exec", R"({"command":"echo '<&>'"})");
  RecordingWriter w;
  ExecEndpoint(folder)(w, req.request);
  std::string prefix = R"({"stdout":"\u003c\u0026\u003e\n","stderr":"","exitCode":0,)"
                       R"("timedOut":false,"durationMs":)";
  ASSERT_TRUE(w.body().starts_with(prefix)) << w.body();
  std::string rest = w.body().substr(prefix.size());
  EXPECT_TRUE(rest.ends_with("}\n")) << rest;
  EXPECT_EQ(rest.find_first_not_of("0123456789"), rest.size() - 2) << rest;
}

TEST(ExecTest, WorkingDirectoryAndPwd) {
  TempDir base;
  std::filesystem::create_directory(base.path() + "/app");
  ScopedChdir inBase(base.path());
  ScopedEnv serverPwd("PWD", "/server/own/pwd");
  ScopedEnv marker("QV_EXEC_A", "server");
  // A relative application folder: the child's PWD is still absolute.
  const std::string folder = "app";
  const std::string app = base.path() + "/app";
  struct Case {
    const char* body;
    std::string out;
  };
  // The shell would replace a PWD that does not name its directory, so printenv runs directly.
  const Case kCases[] = {
      {R"({"command":"pwd"})", app + "\n"},
      {R"({"command":"printenv","args":["PWD"],"shell":false})", app + "\n"},
      {R"({"command":"printenv","args":["PWD"],"shell":false,"cwd":"/tmp"})", "/tmp\n"},
      {R"({"command":"printenv","args":["PWD"],"shell":false,"cwd":"app/../app"})", app + "\n"},
      {R"({"command":"printenv","args":["PWD"],"shell":false,"env":{}})", app + "\n"},
      {R"({"command":"printenv","args":["PWD"],"shell":false,"env":{"X":"1"}})",
       "/server/own/pwd\n"},
      {R"({"command":"printenv","args":["PWD"],"shell":false,"env":{"PWD":"/given"}})", "/given\n"},
      {R"({"command":"echo $QV_EXEC_A"})", "server\n"},
      {R"({"command":"echo $QV_EXEC_A","env":{"QV_EXEC_A":"1"}})", "1\n"},
      {R"({"command":"env | grep -c '^QV_EXEC_A='","env":{"QV_EXEC_A":"1"}})", "1\n"},
      {R"({"command":"echo $QV_EXEC_A$B","env":{"B":"2"}})", "server2\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    Reply r = exec(folder, c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

TEST(ExecTest, ProgramFoundOnlyThroughARelativePathEntryIsRefused) {
  TempDir dir;
  std::ofstream(dir.path() + "/qvtool") << "#!/bin/sh\necho ran\n";
  chmod((dir.path() + "/qvtool").c_str(), 0755);
  ScopedChdir inDir(dir.path());
  const std::string folder = dir.path();
  struct Case {
    const char* path;
    int status;
    std::string text;  // the error, or the output
  };
  const Case kCases[] = {
      {":/usr/bin", 500,
       R"(exec failed: exec: "qvtool": cannot run executable found relative to current directory)"},
      {".", 500,
       R"(exec failed: exec: "qvtool": cannot run executable found relative to current directory)"},
      {"/usr/bin", 500, R"(exec failed: exec: "qvtool": executable file not found in $PATH)"},
      {"", 500, R"(exec failed: exec: "qvtool": executable file not found in $PATH)"},
      {dir.path().c_str(), 200, "ran\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    ScopedEnv path("PATH", c.path);
    Reply r = exec(folder, R"({"command":"qvtool","shell":false,"env":{"PATH":"/ignored"}})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(c.status == 200 ? r.out : r.error, c.text);
  }
}

// A body of exactly `size` bytes holding one object whose padding fills it.
std::string paddedBody(size_t size, const std::string& command) {
  std::string head = R"({"command":")" + command + R"(","pad":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ExecTest, BodyLimit) {
  TempDir root;
  const std::string folder = root.path();
  constexpr size_t kLimit = 8 * 1024 * 1024;
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::optional<bool> tooLarge;  // whether the connection is to close after the reply
  };
  const Case kCases[] = {
      {"at the limit", paddedBody(kLimit, "echo ok"), 200, false},
      // Whether the reader looked past the value decides only about the connection.
      {"more text after a value within the limit", paddedBody(kLimit, "echo ok") + "  garbage", 200,
       std::nullopt},
      {"one byte over", paddedBody(kLimit + 1, "echo ok"), 400, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeRequest req("POST", "/api/exec", c.body);
    RecordingWriter w;
    ExecEndpoint(folder)(w, req.request);
    Reply r = decodeReply(w);
    EXPECT_EQ(r.status, c.status);
    if (c.tooLarge) {
      EXPECT_EQ(req.tooLarge, *c.tooLarge);
    }
    if (c.status == 200) {
      EXPECT_EQ(r.out, "ok\n");
    } else {
      EXPECT_EQ(r.error, "invalid JSON: http: request body too large");
    }
  }
}

TEST(ExecTest, OutputOverTheLimitStopsTheCommand) {
  TempDir root;
  const std::string folder = root.path();
  FakeRequest req("POST", "/api/exec",
                  R"({"command":"head -c 70000000 /dev/zero; echo after > done.txt"})");
  RecordingWriter w;
  ExecEndpoint(folder)(w, req.request);
  Reply r = decodeReply(w);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error,
            "exec failed: standard output over the limit of 64 MiB; the command was stopped");
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/done.txt"));
}

TEST(ExecTest, ClientThatGoesAwayGetsItsChildKilledAndReaped) {
  TempDir root;
  const std::string folder = root.path();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd server(sv[0]), client(sv[1]);
  const std::string pidFile = root.path() + "/pid";
  FakeRequest req("POST", "/api/exec",
                  R"({"command":"echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 60"})");
  req.request.cancel = base::Cancellation::FromSocket(server.get());
  std::thread goAway([&] {
    // The client leaves once the child is running.
    WaitFor([&] { return ReadPid(pidFile) > 0; });
    client.Reset();
  });
  RecordingWriter w;
  ExecEndpoint(folder)(w, req.request);
  goAway.join();
  Reply r = decodeReply(w);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_FALSE(r.timedOut);
  pid_t pid = ReadPid(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // reaped already
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(kill(pid, 0), -1);
}

TEST(ExecTest, LeftoverBackgroundProcessDoesNotHoldTheReply) {
  TempDir root;
  const std::string folder = root.path();
  // Without a bound the reply would wait for the sleep and then count as timed out.
  Reply r = exec(folder, R"({"command":"sleep 100 & echo $!","timeoutMs":60000})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  pid_t leftover = atoi(r.out.c_str());
  ASSERT_GT(leftover, 0) << r.out;
  kill(leftover, SIGKILL);
}

}  // namespace
}  // namespace server

namespace server {
namespace {

// A JSON string holding `text`, for the commands of the tests below (no control characters).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(ExecTest, TimeLimitStopsTheCommandAndEverythingItStarted) {
  TempDir root;
  const std::string folder = root.path();
  ProcessMark mark;
  // The limit must run out after the tree is up; a machine too busy for that gets more time.
  Reply r;
  for (int limit : {200, 2000, 20000}) {
    r = exec(folder, R"({"command":)" + quoted(mark.Tree()) + R"(,"timeoutMs":)" +
                         std::to_string(limit) + "}");
    if (r.out == "started\n") break;
  }
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.out, "started\n");
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); })) << mark.Live().size() << " left";
}

TEST(ExecTest, ClientThatGoesAwayStopsEverythingTheCommandStarted) {
  TempDir root;
  const std::string folder = root.path();
  ProcessMark mark;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd server(sv[0]), client(sv[1]);
  // The child touches this file right after it has written its announcement.
  const std::string announced = folder + "/announced";
  FakeRequest req("POST", "/api/exec",
                  R"({"command":)" + quoted(mark.Tree("started; touch " + announced)) + "}");
  req.request.cancel = base::Cancellation::FromSocket(server.get());
  std::thread goAway([&] {
    // The client leaves once the shell, its child and its grandchild run and the child's
    // announcement is written.
    WaitFor([&] { return mark.Live().size() >= 3 && ::access(announced.c_str(), F_OK) == 0; });
    client.Reset();
  });
  RecordingWriter w;
  ExecEndpoint(folder)(w, req.request);
  goAway.join();
  Reply r = decodeReply(w);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); })) << mark.Live().size() << " left";
}

TEST(ExecTest, CommandThatEndsByItselfLeavesWhatItStartedRunning) {
  TempDir root;
  const std::string folder = root.path();
  for (const char* redirect : {" >/dev/null 2>&1", ""}) {
    SCOPED_TRACE(*redirect ? "output elsewhere" : "holding the output pipes");
    ProcessMark mark;
    Reply r = exec(folder, R"({"command":"sleep 30.)" + mark.text() + redirect + R"( & echo $!"})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.timedOut);
    pid_t leftover = atoi(r.out.c_str());
    ASSERT_GT(leftover, 0) << r.out;
    EXPECT_EQ(mark.Live(), std::vector<pid_t>{leftover});
    // The mark's destructor ends it.
  }
}

}  // namespace
}  // namespace server

namespace server {
namespace {

// Records a streamed reply like RecordingWriter, and what a client of it would see: the body
// as it stood at each flush. After its `failAfter`-th event it fails like a departed client;
// after each event it can create a file "got<N>" in `signalDir` for the command to wait on.
class StreamWriter : public RecordingWriter {
 public:
  explicit StreamWriter(std::string signalDir = "", size_t failAfter = SIZE_MAX)
      : signalDir_(std::move(signalDir)), failAfter_(failAfter) {}

  bool Write(std::string_view bytes) override {
    if (events_ >= failAfter_) return false;
    RecordingWriter::Write(bytes);
    ++events_;
    if (!signalDir_.empty()) std::ofstream(signalDir_ + "/got" + std::to_string(events_));
    return true;
  }
  bool Flush() override {
    flushedAt_.push_back(body().size());
    return events_ <= failAfter_;
  }

  // The body split into lines, each with its line feed.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (size_t at = 0; at < body().size();) {
      size_t end = body().find('\n', at);
      end = end == std::string::npos ? body().size() : end + 1;
      lines.push_back(body().substr(at, end - at));
      at = end;
    }
    return lines;
  }
  // Whether the client had been sent the body up to `offset` by then.
  bool FlushedAt(size_t offset) const {
    return std::find(flushedAt_.begin(), flushedAt_.end(), offset) != flushedAt_.end();
  }

 private:
  std::string signalDir_;
  size_t failAfter_;
  size_t events_ = 0;
  std::vector<size_t> flushedAt_;
};

// A body for /api/exec/stream with `command` as a JSON string.
std::string commandBody(const std::string& command, std::string_view more = "") {
  return R"({"command":)" + quoted(command) + std::string(more) + "}";
}

TEST(ExecStreamTest, RefusalsComeBeforeTheStreamAsForExec) {
  TempDir root;
  const std::string folder = root.path();
  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* error;  // the beginning of the error text
  };
  const Case kCases[] = {
      {"GET", R"({"command":"echo hi"})", 405, "POST required"},
      {"post", R"({"command":"echo hi"})", 405, "POST required"},
      {"POST", "", 400, "invalid JSON: EOF"},
      {"POST", R"({"command":"echo","timeoutMs":"1"})", 400, "invalid JSON: "},
      {"POST", R"({"command":"  "})", 400, "command is required"},
      {"POST", R"({"command":"cat","stdinB64":"%%%"})", 400,
       "stdinB64: illegal base64 data at input byte 0"},
      {"POST", R"({"command":"no-such-program-qv","shell":false})", 500,
       R"(exec failed: exec: "no-such-program-qv": executable file not found in $PATH)"},
      {"POST", R"({"command":"pwd","cwd":"/no/such/dir"})", 500,
       "exec failed: chdir /no/such/dir: no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    FakeRequest req(c.method, "/api/exec/stream", c.body);
    RecordingWriter w;
    ExecStreamEndpoint(folder)(w, req.request);
    Reply r = decodeReply(w);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
  }
}

TEST(ExecStreamTest, EventsInOrderWithWholeCharactersAndTheLastLine) {
  TempDir root;
  const std::string folder = root.path();
  // Each piece is written once the event before it has been sent; the first ends inside a
  // character, whose rest comes with the second, and the last ends inside one for good.
  const std::string wait = "; until [ -e got$n ]; do sleep 0.01; done; n=$((n+1)); ";
  const std::string command = "n=1; printf 'x\\342\\202'" + wait + "printf '\\254y'" + wait +
                              "printf '<e>' >&2" + wait + "printf 'z\\342'; exit 3";
  FakeRequest req("POST", "/api/exec/stream", commandBody(command));
  StreamWriter w(root.path());
  ExecStreamEndpoint(folder)(w, req.request);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sentHeaders().Get("Content-Type"), "application/x-ndjson");
  std::vector<std::string> lines = w.Lines();
  ASSERT_EQ(lines.size(), 6u) << w.body();
  const std::vector<std::string> events(lines.begin(), lines.end() - 1);
  const std::vector<std::string> want = {
      "{\"stdout\":\"x\"}\n",
      "{\"stdout\":\"\xE2\x82\xACy\"}\n",
      "{\"stderr\":\"\\u003ce\\u003e\"}\n",
      "{\"stdout\":\"z\"}\n",
      "{\"stdout\":\"\xEF\xBF\xBD\"}\n",
  };
  EXPECT_EQ(events, want);
  // Every event reached the client as soon as it was written.
  size_t offset = 0;
  for (const std::string& line : events) {
    offset += line.size();
    EXPECT_TRUE(w.FlushedAt(offset)) << line;
  }
  Reply last;
  const base::json::Field fields[] = {
      {"exitCode", &last.exitCode}, {"timedOut", &last.timedOut}, {"durationMs", &last.durationMs}};
  ASSERT_TRUE(base::json::Decode(lines.back(), fields)) << lines.back();
  EXPECT_TRUE(lines.back().starts_with(R"({"durationMs":)")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(",\"exitCode\":3,\"timedOut\":false}\n")) << lines.back();
  EXPECT_GE(last.durationMs, 0);
}

TEST(ExecStreamTest, TimeLimitAndStandardInputAsForExec) {
  TempDir root;
  const std::string folder = root.path();
  struct Case {
    const char* body;
    std::vector<std::string> lines;  // the events, then the last line without its duration
  };
  const Case kCases[] = {
      {R"({"command":"sleep","args":["5"],"shell":false,"timeoutMs":100})",
       {R"(,"exitCode":-1,"timedOut":true})"}},
      {R"({"command":"cat","stdinB64":"aGk="})",
       {R"({"stdout":"hi"})", R"(,"exitCode":0,"timedOut":false})"}},
      {R"({"command":"kill -9 $$"})", {R"(,"exitCode":-1,"timedOut":false})"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    FakeRequest req("POST", "/api/exec/stream", c.body);
    StreamWriter w;
    ExecStreamEndpoint(folder)(w, req.request);
    std::vector<std::string> lines = w.Lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << w.body();
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], c.lines[i] + "\n");
    EXPECT_TRUE(lines.back().starts_with(R"({"durationMs":)")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(c.lines.back() + "\n")) << lines.back();
  }
}

TEST(ExecStreamTest, ClientThatGoesAwayStopsEverythingTheCommandStarted) {
  TempDir root;
  const std::string folder = root.path();
  ProcessMark mark;
  FakeRequest req("POST", "/api/exec/stream", commandBody(mark.Tree()));
  StreamWriter w("", /*failAfter=*/0);  // gone before the first event can be written
  ExecStreamEndpoint(folder)(w, req.request);
  EXPECT_EQ(w.body(), "");
  EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); })) << mark.Live().size() << " left";
}

}  // namespace
}  // namespace server
