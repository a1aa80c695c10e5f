// CGI scripts over a real socket: what a script sees of the connection, how its reply is framed,
// request bodies in and a large body out with the server's memory kept small, and a client that
// goes away in the middle of a reply.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/text.h"
#include "harness.h"
#include "test_support/process_mark.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A server on a free port for a copy of the fixture application folder (start-up changes
// execute bits in cgi-bin, so the fixture itself is not served).
struct Served {
  explicit Served(const TempDir& t) : process(options(t)), banner(process.WaitForBanner()) {}

  static ProcessOptions options(const TempDir& t) {
    fs::copy(std::string(QV_FIXTURES) + "/cgi", t / "app", fs::copy_options::recursive);
    return ProcessOptions{
        .args = {"-no-browser", "-port", "0", "-dir", t / "app"},
        .env = {{"XDG_CONFIG_HOME", t / "xdg"}, {"HOME", t / "home"}, {"DISPLAY", ":77"}},
        .cwd = t.path(),
    };
  }

  // A request with the token header.
  std::string Request(std::string_view method, std::string_view target,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string_view body = "") const {
    headers.insert(headers.begin(), {"X-QuoVenk-Token", banner->token});
    return BuildRequest(method, target, banner->port, headers, body);
  }

  // The server's peak resident memory so far, in KiB (VmHWM).
  long PeakKiB() const {
    std::ifstream status("/proc/" + std::to_string(process.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  Process process;
  std::optional<Banner> banner;
};

// The value of `name` in env.pl's NAME=value lines, or "<unset>".
std::string envValue(const std::string& dump, const std::string& name) {
  std::string lines = "\n" + dump;
  size_t at = lines.find("\n" + name + "=");
  if (at == std::string::npos) return "<unset>";
  size_t from = at + name.size() + 2;
  return lines.substr(from, lines.find('\n', from) - from);
}

TEST(Cgi, RepliesOverOneConnection) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  Connection c(s.banner->port);

  // What the script learns of the connection: the port from Host, the client's address, its
  // name and the path after it, the request's protocol; nothing of the server's own
  // environment, and the token in no form, wherever the request carried it.
  const std::string& token = s.banner->token;
  ASSERT_TRUE(c.Send(s.Request(
      "GET", "/cgi-bin/env.pl/repo.git/info/refs?q=1&qv=" + token,
      {{"Cookie", "quovenk_host=" + token + "; x=y"},
       {"Cookie", "quovenk_host_" + std::to_string(s.banner->port) + "=" + token},
       {"Authorization", "Bearer " + token},
       {"Referer", "http://127.0.0.1:" + std::to_string(s.banner->port) + "/?qv=" + token}})));
  auto env = c.ReadResponse();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->status, 200) << s.process.Stderr();
  EXPECT_EQ(env->body.find(token), std::string::npos) << env->body;
  EXPECT_EQ(envValue(env->body, "SERVER_PORT"), std::to_string(s.banner->port));
  EXPECT_EQ(envValue(env->body, "REMOTE_ADDR"), "127.0.0.1");
  EXPECT_EQ(envValue(env->body, "HTTP_COOKIE"), "x=y");
  EXPECT_EQ(envValue(env->body, "HTTP_X_QUOVENK_TOKEN"), "<unset>");
  EXPECT_EQ(envValue(env->body, "HTTP_AUTHORIZATION"), "<unset>");
  EXPECT_EQ(envValue(env->body, "QUERY_STRING"), "q=1");
  EXPECT_EQ(envValue(env->body, "REQUEST_URI"), "/cgi-bin/env.pl/repo.git/info/refs?q=1");
  EXPECT_EQ(envValue(env->body, "SCRIPT_NAME"), "/cgi-bin/env.pl");
  EXPECT_EQ(envValue(env->body, "PATH_INFO"), "/repo.git/info/refs");
  EXPECT_EQ(envValue(env->body, "PATH_TRANSLATED"), (t / "app") + "/repo.git/info/refs");
  EXPECT_EQ(envValue(env->body, "SERVER_PROTOCOL"), "HTTP/1.1");
  EXPECT_EQ(envValue(env->body, "REDIRECT_STATUS"), "200");
  EXPECT_EQ(envValue(env->body, "AUTH_TYPE"), "Bearer");
  EXPECT_EQ(envValue(env->body, "DISPLAY"), "<unset>");
  EXPECT_EQ(envValue(env->body, "HOME"), "<unset>");

  // An HTTP/1.0 request is named as one.
  {
    std::string request = s.Request("GET", "/cgi-bin/env.pl");
    request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
    auto old = RoundTrip(s.banner->port, request);
    ASSERT_TRUE(old);
    EXPECT_EQ(envValue(old->body, "SERVER_PROTOCOL"), "HTTP/1.0");
  }

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string header;  // "Name: value" expected in the reply, or empty
    // The script gave no length and wrote this many body bytes (for HEAD, what GET gets): the
    // reply streams in chunks, or, where the script's end came with its output, goes whole with
    // that length. nullopt: the script's own length, or an error reply.
    std::optional<size_t> unframed;
  };
  const Case cases[] = {
      {"GET", "/cgi-bin/status.py", 404, "no such thing\n", "Content-Type: text/plain", 14},
      {"HEAD", "/cgi-bin/status.py", 404, "", "Content-Type: text/plain", 14},
      {"GET", "/cgi-bin/location.sh", 302, "", "Location: /index.html", 0},
      // A length the script declares is passed on, so the body goes out as it is.
      {"GET",
       "/cgi-bin/print.py?" +
           base::PercentEncode("Content-Type: text/plain\nContent-Length: 5\n\nhello", ""),
       200, "hello", "Content-Length: 5", std::nullopt},
      {"GET", "/cgi-bin/noheaders.sh", 500, "", "", std::nullopt},
      {"GET", "/cgi-bin/shortstatus.sh", 200, "", "", std::nullopt},
      {"GET", "/cgi-bin/nointerpreter.sh", 500, "", "", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    ASSERT_TRUE(c.Send(s.Request(k.method, k.target)));
    auto resp = c.ReadResponse(/*headRequest=*/k.method == "HEAD");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, k.status);
    EXPECT_EQ(resp->body, k.body);
    if (!k.header.empty()) {
      size_t colon = k.header.find(':');
      EXPECT_EQ(resp->Header(k.header.substr(0, colon)), k.header.substr(colon + 2));
    }
    auto coding = resp->Header("Transfer-Encoding");
    if (!k.unframed) {
      EXPECT_EQ(coding, std::nullopt);
    } else if (coding) {
      EXPECT_EQ(*coding, "chunked");
      EXPECT_EQ(resp->Header("Content-Length"), std::nullopt);
    } else {
      EXPECT_EQ(resp->Header("Content-Length"), std::to_string(*k.unframed));
    }
  }
  EXPECT_TRUE(s.process.WaitForStderr("cgi: no headers"));
  EXPECT_TRUE(s.process.WaitForStderr("cgi: bogus status (short): \"4\""));
  EXPECT_TRUE(s.process.WaitForStderr("CGI error: fork/exec "));
}

TEST(Cgi, ScriptCopiedInAfterStartRuns) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  const std::string script = "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nran late\\n'\n";
  // As a copy or an unpacked file arrives: without execute bits.
  WriteFile(t / "app/cgi-bin/late.sh", script, 0644);
  auto resp = RoundTrip(s.banner->port, s.Request("GET", "/cgi-bin/late.sh"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ran late\n");
  EXPECT_EQ(ModeOf(t / "app/cgi-bin/late.sh"), 0755u);
  EXPECT_TRUE(s.process.WaitForStderr("cgi: made " + (t / "app/cgi-bin/late.sh") + " executable"));

  // Through a link nothing is changed: the request fails and the log says why and what to do.
  WriteFile(t / "elsewhere.sh", script, 0644);
  fs::create_symlink(t / "elsewhere.sh", t / "app/cgi-bin/linked.sh");
  resp = RoundTrip(s.banner->port, s.Request("GET", "/cgi-bin/linked.sh"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(ModeOf(t / "elsewhere.sh"), 0644u);
  EXPECT_TRUE(s.process.WaitForStderr(
      "/linked.sh: permission denied (the script is not executable, or a folder above it cannot "
      "be searched: run chmod +x on it)"));
}

TEST(Cgi, RequestBodies) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 253);

  auto echoed = RoundTrip(s.banner->port, s.Request("POST", "/cgi-bin/echo.py", {}, body));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->status, 200);
  EXPECT_TRUE(echoed->body == body) << echoed->body.size() << " of " << body.size() << " bytes";

  {
    // A client that waits for "100 Continue" before it sends the body.
    Connection c(s.banner->port);
    std::string request =
        s.Request("POST", "/cgi-bin/echo.py", {{"Expect", "100-continue"}}, body.substr(0, 200000));
    size_t headEnd = request.find("\r\n\r\n") + 4;
    ASSERT_TRUE(c.Send(request.substr(0, headEnd)));
    auto interim = c.ReadResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.Send(request.substr(headEnd)));
    auto resp = c.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_TRUE(resp->body == body.substr(0, 200000)) << resp->body.size() << " bytes";
  }

  // A chunked body reaches the script whole, with its length.
  auto chunked = RoundTrip(
      s.banner->port, s.Request("POST", "/cgi-bin/upload.py", {{"Transfer-Encoding", "chunked"}},
                                "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 200);
  EXPECT_EQ(chunked->body, "hello world");
  EXPECT_EQ(chunked->Header("X-Content-Length"), "11");
}

TEST(Cgi, LargeBodyStreamsWithSmallMemory) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  // Warm up: one script run, so that what start-up and a first request cost is counted before.
  ASSERT_TRUE(RoundTrip(s.banner->port, s.Request("GET", "/cgi-bin/status.py")));
  long before = s.PeakKiB();
  ASSERT_GT(before, 0);

  auto resp = RoundTrip(s.banner->port, s.Request("GET", "/cgi-bin/stream.py"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->Header("Transfer-Encoding"), "chunked");
  ASSERT_EQ(resp->body.size(), size_t{10} << 20);
  bool intact = true;
  for (size_t i = 0; i < resp->body.size() && intact; ++i) {
    intact = static_cast<unsigned char>(resp->body[i]) == i % 256;
  }
  EXPECT_TRUE(intact);
  // Holding the body whole would take 10 MiB at least.
  long growth = s.PeakKiB() - before;
  EXPECT_LT(growth, 4 * 1024) << "peak memory grew by " << growth << " KiB";
  RecordProperty("peak_growth_kib", std::to_string(growth));
}

TEST(Cgi, ClientThatGoesAwayMidReplyStopsEverythingTheScriptStarted) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  test_support::ProcessMark mark;
  // The script starts a child and a grandchild that write nothing more, and goes on writing
  // without end through another child, so that a write to the departed client fails.
  WriteScript(t / "app/cgi-bin/tree.sh",
              "printf 'Content-Type: text/plain\\n\\n'\n(" + mark.Tree() + ") &\nyes tick\n");
  {
    Connection c(s.banner->port);
    ASSERT_TRUE(c.Send(s.Request("GET", "/cgi-bin/tree.sh")));
    ASSERT_TRUE(c.ReadUntil("started"));
    // the child and the grandchild
    EXPECT_TRUE(WaitFor([&] { return mark.Live().size() >= 2; })) << mark.Live().size();
  }  // the client closes its connection here
  EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); })) << mark.Live().size() << " left";
}

// Each piece a script writes reaches the client while the script still runs: the script writes
// its next event only once the test has seen the one before (it waits for a file the test
// creates), so nothing but streaming lets the exchange finish.
TEST(Cgi, RepliesStreamAsTheScriptWrites) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  const std::string gate = t / "gate";
  WriteScript(t / "app/cgi-bin/events.sh",
              "printf 'Content-Type: text/event-stream\\n\\n'\n"
              "for i in 1 2 3; do\n"
              "  printf 'data: event %s\\n\\n' $i\n"
              "  while [ ! -e '" +
                  gate +
                  ".'$i ]; do sleep 0.05; done\n"
                  "done\n");
  for (int minor : {1, 0}) {
    SCOPED_TRACE("HTTP/1." + std::to_string(minor));
    Connection c(s.banner->port);
    std::string request = s.Request("GET", "/cgi-bin/events.sh");
    if (minor == 0) request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
    ASSERT_TRUE(c.Send(request));
    // The head comes before any event: the script's header block is passed on at once.
    auto head = c.ReadUntil("\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_NE(head->find(minor == 1 ? "Transfer-Encoding: chunked" : "Connection: close"),
              std::string::npos)
        << *head;
    for (int i = 1; i <= 3; ++i) {
      auto seen = c.ReadUntil("data: event " + std::to_string(i) + "\n\n");
      ASSERT_TRUE(seen) << "event " << i;
      WriteFile(gate + "." + std::to_string(i), "");
    }
    auto whole = c.ReadResponse();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, "data: event 1\n\ndata: event 2\n\ndata: event 3\n\n");
    if (minor == 0) {
      EXPECT_TRUE(c.WaitClosed());  // an HTTP/1.0 reply ends with the connection
    }
    for (int i = 1; i <= 3; ++i) fs::remove(gate + "." + std::to_string(i));
  }
}

// A script that writes nothing while its client waits is stopped, with everything it started,
// as soon as the client has gone: the server watches the connection, not only its writes.
TEST(Cgi, QuietScriptWhoseClientLeavesIsStopped) {
  TempDir t;
  Served s(t);
  ASSERT_TRUE(s.banner);
  test_support::ProcessMark mark;
  for (bool headFirst : {false, true}) {
    SCOPED_TRACE(headFirst ? "after its header" : "before its header");
    WriteScript(t / "app/cgi-bin/quiet.sh",
                std::string(headFirst ? "printf 'Content-Type: text/plain\\n\\n'\n" : "") +
                    mark.Tree() + " >/dev/null\n");
    {
      Connection c(s.banner->port);
      ASSERT_TRUE(c.Send(s.Request("GET", "/cgi-bin/quiet.sh")));
      if (headFirst) {
        ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
      }
      // the script's child and grandchild
      ASSERT_TRUE(WaitFor([&] { return mark.Live().size() >= 2; })) << mark.Live().size();
    }  // the client closes its connection here
    EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); })) << mark.Live().size() << " left";
  }
}

}  // namespace
}  // namespace e2e
