#include "http/cgi_gateway.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/text.h"
#include "test_support/fake_http.h"
#include "test_support/temp_dir.h"

namespace http {
namespace {

using testing::FakeRequest;
using testing::RecordingWriter;
using namespace std::string_literals;

// The application folder whose cgi-bin holds the test scripts.
std::string fixtureDir() {
  // Absolute, as the scripts run in cgi-bin: __FILE__ may be relative to the build folder.
  return std::filesystem::absolute(base::DirName(base::DirName(base::DirName(__FILE__))) +
                                   "/tests/fixtures/cgi")
      .lexically_normal()
      .string();
}
std::string cgiBin() { return fixtureDir() + "/cgi-bin"; }

// Room for every chunked body the tests send, a temporary file's worth included.
constexpr int64_t kTestChunkedBodyLimit = int64_t{64} << 20;

CgiOptions optionsFor(std::string_view script) {
  std::string path = cgiBin() + "/" + std::string(script);
  return {.scriptPath = path,
          .program = path,
          .workingDir = cgiBin(),
          .chunkedBodyLimit = kTestChunkedBodyLimit};
}

// Sends what the process writes to standard error (the logger and the scripts) to a file
// while it lives; Lines hands back the lines, without the logger's date and time.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) {
    fflush(stderr);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }

  std::vector<std::string> Lines() {
    restore();
    std::vector<std::string> lines;
    rewind(file_);
    char buf[4096];
    while (fgets(buf, sizeof buf, file_)) {
      std::string line = buf;
      if (line.ends_with('\n')) line.pop_back();
      // "2024/05/01 14:03:09 "
      if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[19] == ' ') {
        line.erase(0, 20);
      }
      lines.push_back(line);
    }
    return lines;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_;
};

// ---- the script's environment ------------------------------------------------------------

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::optional<std::string> envValue(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (e.starts_with(std::string(name) + "=")) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

TEST(CgiEnv, BuildsTheMetaVariables) {
  FakeRequest fr("POST", "/cgi-bin/sub/tool.py/x%20y?a=%20b&qv=secret&c=d", "0123456789");
  Request& r = fr.request;
  r.versionMinor = 0;
  r.host = "example.test:8443";
  r.remoteAddr = "[::1]:51000";
  r.headers.Add("Host", "example.test:8443");
  r.headers.Add("Cookie", "qv=token; hide=me");
  r.headers.Add("X-Multi", "one");
  r.headers.Add("Cookie", "theme=dark");
  r.headers.Add("Cookie", "hide=again");
  r.headers.Add("x-multi", "two");
  r.headers.Add("Proxy", "http://evil.test/");
  r.headers.Add("Content-Type", "application/json");
  r.headers.Add("X-Secret", "secret");
  r.headers.Add("Referer", "http://h/p?qv=secret&z=1#f");
  r.headers.Add("Weird=Name", "w");
  std::vector<std::string> serverEnv = {"HOME=/root",          "PATH=/custom/bin",
                                        "DISPLAY=:0",          "LANG=C.UTF-8",
                                        "HTTP_PROXY=http://x", "LD_LIBRARY_PATH=/opt/lib"};

  std::vector<std::string> env =
      CgiEnv(r,
             {.scriptPath = "app/cgi-bin/sub/tool.py",
              .scriptName = "/cgi-bin/sub/tool.py",
              .pathInfo = "/x y",
              .pathTranslated = "/app/x y",
              .authType = "Basic",
              .remoteUser = "git",
              .hiddenHeaders = {"x-secret"},
              .hiddenCookie = [](std::string_view name) { return name == "hide"; },
              .hiddenQueryMember = "qv",
              .serverSoftware = "qv"},
             serverEnv);

  std::vector<std::string> want = {
      "SERVER_SOFTWARE=qv",
      "SERVER_PROTOCOL=HTTP/1.0",
      "HTTP_HOST=example.test:8443",
      "GATEWAY_INTERFACE=CGI/1.1",
      "REQUEST_METHOD=POST",
      "QUERY_STRING=a=%20b&c=d",
      "REQUEST_URI=/cgi-bin/sub/tool.py/x%20y?a=%20b&c=d",
      "PATH_INFO=/x y",
      "SCRIPT_NAME=/cgi-bin/sub/tool.py",
      "SCRIPT_FILENAME=app/cgi-bin/sub/tool.py",
      "SERVER_PORT=8443",
      "REDIRECT_STATUS=200",
      "PATH_TRANSLATED=/app/x y",
      "AUTH_TYPE=Basic",
      "REMOTE_USER=git",
      "REMOTE_ADDR=::1",
      "REMOTE_HOST=::1",
      "REMOTE_PORT=51000",
      "SERVER_NAME=example.test",
      "HTTP_COOKIE=qv=token; theme=dark",
      "HTTP_X_MULTI=one, two",
      "HTTP_CONTENT_TYPE=application/json",
      "HTTP_REFERER=http://h/p?z=1#f",
      "HTTP_WEIRD_NAME=w",
      "CONTENT_LENGTH=10",
      "CONTENT_TYPE=application/json",
      "PATH=/custom/bin",
      "LD_LIBRARY_PATH=/opt/lib",
  };
  EXPECT_EQ(sorted(env), sorted(want));
  // The fixed variables come first, in their order; the request's own after them.
  ASSERT_GE(env.size(), 19u);
  EXPECT_EQ(std::vector(env.begin(), env.begin() + 19),
            std::vector(want.begin(), want.begin() + 19));
  EXPECT_EQ(env.back(), "LD_LIBRARY_PATH=/opt/lib");
}

// A query member is taken out with its separator; everything else stays as sent.
TEST(CgiEnv, QueryMemberRemoval) {
  struct Case {
    const char* query;
    const char* kept;
  };
  constexpr Case kCases[] = {
      {"", ""},
      {"qv=t", ""},
      {"qv", ""},
      {"qv=", ""},
      {"a=1&qv=t", "a=1"},
      {"qv=t&a=1", "a=1"},
      {"a=1&qv=t&b=2", "a=1&b=2"},
      {"a=1;qv=t;b=2", "a=1;b=2"},
      {"q%76=t&a=%2", "a=%2"},
      {"q+v=t&qv2=t&xqv=t", "q+v=t&qv2=t&xqv=t"},
      {"qv=1&qv=2&a", "a"},
      {"a=1&", "a=1&"},
      {"%zz=1&qv=t", "%zz=1"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(WithoutQueryMember(c.query, "qv"), c.kept) << c.query;
  }
}

TEST(CgiEnv, CookieRemoval) {
  auto hidden = [](std::string_view name) { return name == "t"; };
  struct Case {
    const char* cookies;
    const char* kept;
  };
  constexpr Case kCases[] = {
      {"t=1", ""},         {"a=1; t=2; b=3", "a=1; b=3"}, {"a=1;t=2;b=\"x y\"", "a=1; b=\"x y\""},
      {" t = 2 ; a", "a"}, {"tt=1; t", "tt=1"},           {"", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(WithoutCookies(c.cookies, hidden), c.kept) << c.cookies;
  }
}

TEST(CgiEnv, HostAndRemoteAddressForms) {
  struct Case {
    const char* host;
    const char* remote;
    const char* serverPort;
    const char* serverName;
    const char* remoteAddr;
    const char* remotePort;  // nullptr: not set
  };
  constexpr Case kCases[] = {
      {"127.0.0.1:8080", "127.0.0.1:40000", "8080", "127.0.0.1", "127.0.0.1", "40000"},
      {"localhost", "127.0.0.1:1", "80", "localhost", "127.0.0.1", "1"},
      {"[::1]:9000", "[::1]:2", "9000", "::1", "::1", "2"},
      {"[::1]", "[::1]", "80", "[::1]", "[::1]", nullptr},
      {"host:", "no-port", "80", "host", "no-port", nullptr},
      {"host:12ab", "::1", "80", "host", "::1", nullptr},
      {"", "", "80", "", "", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.remote);
    FakeRequest fr("GET", "/cgi-bin/x");
    fr.request.host = c.host;
    fr.request.remoteAddr = c.remote;
    std::vector<std::string> env = CgiEnv(fr.request, {}, {});
    EXPECT_EQ(envValue(env, "SERVER_PORT"), c.serverPort);
    EXPECT_EQ(envValue(env, "SERVER_NAME"), c.serverName);
    EXPECT_EQ(envValue(env, "REMOTE_ADDR"), c.remoteAddr);
    EXPECT_EQ(envValue(env, "REMOTE_HOST"), c.remoteAddr);
    EXPECT_EQ(envValue(env, "REMOTE_PORT"),
              c.remotePort ? std::optional<std::string>(c.remotePort) : std::nullopt);
  }
}

TEST(CgiEnv, OptionalVariables) {
  // No body, no content type, no query, empty PATH and LD_LIBRARY_PATH.
  FakeRequest fr("GET", "/cgi-bin/x%20y");
  fr.request.headers.Add("Content-Type", "");
  std::vector<std::string> env =
      CgiEnv(fr.request, {}, std::vector<std::string>{"PATH=", "LD_LIBRARY_PATH="});
  EXPECT_EQ(envValue(env, "CONTENT_LENGTH"), std::nullopt);
  EXPECT_EQ(envValue(env, "CONTENT_TYPE"), std::nullopt);
  EXPECT_EQ(envValue(env, "LD_LIBRARY_PATH"), std::nullopt);
  EXPECT_EQ(envValue(env, "PATH"), std::string(kDefaultScriptPath));
  EXPECT_EQ(envValue(env, "QUERY_STRING"), "");
  EXPECT_EQ(envValue(env, "REQUEST_URI"), "/cgi-bin/x%20y");
  EXPECT_EQ(envValue(env, "PATH_INFO"), "");
  EXPECT_EQ(envValue(env, "PATH_TRANSLATED"), std::nullopt);
  EXPECT_EQ(envValue(env, "AUTH_TYPE"), std::nullopt);
  EXPECT_EQ(envValue(env, "REMOTE_USER"), std::nullopt);

  // A "?" with nothing after it is still part of the request URI.
  FakeRequest bare("GET", "/cgi-bin/x?");
  EXPECT_EQ(envValue(CgiEnv(bare.request, {}, {}), "REQUEST_URI"), "/cgi-bin/x?");
}

// The script sees exactly the variables built for it, nothing of the server's own.
TEST(ServeCGI, ScriptSeesOnlyTheMetaVariables) {
  setenv("DISPLAY", ":99", 1);
  setenv("HOME", "/home/nobody", 1);
  setenv("HTTP_PROXY", "http://proxy.test/", 1);
  unsetenv("LD_LIBRARY_PATH");
  FakeRequest fr("GET", "/cgi-bin/env.pl?x=1");
  fr.request.host = "127.0.0.1:34567";
  fr.request.headers.Add("Host", "127.0.0.1:34567");
  fr.request.headers.Add("Cookie", "a=1");
  fr.request.headers.Add("Cookie", "b=2");
  fr.request.headers.Add("Proxy", "http://evil.test/");
  fr.request.headers.Add("Accept-Language", "en");
  RecordingWriter w;
  CgiOptions options = optionsFor("env.pl");
  options.scriptName = "/cgi-bin/env.pl";
  ServeCGI(w, fr.request, options);
  unsetenv("DISPLAY");
  unsetenv("HTTP_PROXY");

  ASSERT_EQ(w.code(), 200);
  std::vector<std::string> names;
  std::vector<std::string> lines;
  std::string body = w.body();
  for (size_t start = 0, end; (end = body.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(body.substr(start, end - start));
    names.push_back(lines.back().substr(0, lines.back().find('=')));
  }
  std::vector<std::string> wantNames = {"GATEWAY_INTERFACE",
                                        "HTTP_ACCEPT_LANGUAGE",
                                        "HTTP_COOKIE",
                                        "HTTP_HOST",
                                        "PATH",
                                        "PATH_INFO",
                                        "QUERY_STRING",
                                        "REDIRECT_STATUS",
                                        "REMOTE_ADDR",
                                        "REMOTE_HOST",
                                        "REMOTE_PORT",
                                        "REQUEST_METHOD",
                                        "REQUEST_URI",
                                        "SCRIPT_FILENAME",
                                        "SCRIPT_NAME",
                                        "SERVER_NAME",
                                        "SERVER_PORT",
                                        "SERVER_PROTOCOL",
                                        "SERVER_SOFTWARE"};
  EXPECT_EQ(names, wantNames);
  EXPECT_EQ(envValue(lines, "SCRIPT_NAME"), "/cgi-bin/env.pl");
  EXPECT_EQ(envValue(lines, "PATH_INFO"), "");
  EXPECT_EQ(envValue(lines, "SERVER_PORT"), "34567");
  EXPECT_EQ(envValue(lines, "HTTP_COOKIE"), "a=1; b=2");
  EXPECT_EQ(envValue(lines, "SCRIPT_FILENAME"), cgiBin() + "/env.pl");
  EXPECT_EQ(envValue(lines, "PATH"), std::string(getenv("PATH")));
}

// ---- reply rules -------------------------------------------------------------------------

// The script's output and what the client and the log get for it.
struct OutputCase {
  const char* name;
  std::string output;
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // expected among the reply's
  std::vector<std::string> log;                              // exactly these lines
};

std::vector<OutputCase> outputCases() {
  std::string longName = "Set-Cookie: ";
  std::string fits = longName + std::string((64 << 10) - longName.size(), 'a');  // 64 KiB
  return {
      {"content type and body",
       "Content-Type: text/html\n\n<p>hi</p>",
       200,
       "<p>hi</p>",
       {{"Content-Type", "text/html"}},
       {}},
      {"crlf line ends, body unchanged",
       "Content-Type: text/plain\r\n\r\na\r\n\r\nb\0c"s,
       200,
       "a\r\n\r\nb\0c"s,
       {{"Content-Type", "text/plain"}},
       {}},
      {"status with reason",
       "Status: 404 Not Found\nContent-Type: text/plain\n\ngone",
       404,
       "gone",
       {},
       {}},
      {"location only", "Location: /index.html\n\n", 302, "", {{"Location", "/index.html"}}, {}},
      {"status beats location",
       "Status: 301 Moved\nLocation: http://x.test/\n\n",
       301,
       "",
       {{"Location", "http://x.test/"}},
       {}},
      {"no blank line", "Content-Type: text/plain\nX-A: 1", 500, "", {}, {"cgi: no headers"}},
      {"no output", "", 500, "", {}, {"cgi: no headers"}},
      {"blank line first", "\nbody", 500, "", {}, {"cgi: no headers"}},
      {"missing content type",
       "X-A: 1\n\nbody",
       500,
       "",
       {},
       {"cgi: missing required Content-Type in headers"}},
      {"short status",
       "Status: 4\nContent-Type: text/plain\n\nbody",
       200,
       "",
       {},
       {"cgi: bogus status (short): \"4\""}},
      {"status not a number",
       "Status: abc\nContent-Type: text/plain\n\nbody",
       200,
       "",
       {},
       {"cgi: bogus status: \"abc\"", "cgi: line was \"Status: abc\""}},
      {"status below 100",
       "Status: 099 Low\nContent-Type: text/plain\n\nbody",
       500,
       "",
       {},
       {"cgi: bogus status: \"099 Low\"", "cgi: line was \"Status: 099 Low\""}},
      {"status with a sign",
       "Status: -20\nContent-Type: text/plain\n\nbody",
       500,
       "",
       {},
       {"cgi: bogus status: \"-20\"", "cgi: line was \"Status: -20\""}},
      {"lower-case status is a header",
       "status: 404\nContent-Type: text/plain\n\nok",
       200,
       "ok",
       {{"Status", "404"}},
       {}},
      {"line without colon skipped",
       "no colon here\nContent-Type: text/plain\n\nok",
       200,
       "ok",
       {},
       {"cgi: bogus header line: no colon here"}},
      {"invalid name skipped",
       "Bad Name: x\nContent-Type: text/plain\n\nok",
       200,
       "ok",
       {},
       {"cgi: invalid header name: \"Bad Name\""}},
      {"skipped lines count as headers",
       "junk\n\nbody",
       500,
       "",
       {},
       {"cgi: bogus header line: junk", "cgi: missing required Content-Type in headers"}},
      {"canonical names, trimmed values",
       "content-type:  text/plain \t\nx-custom-THING:v\nSet-Cookie: a=1\nSet-Cookie: b=2\n\nok",
       200,
       "ok",
       {{"Content-Type", "text/plain"},
        {"X-Custom-Thing", "v"},
        {"Set-Cookie", "a=1"},
        {"Set-Cookie", "b=2"}},
       {}},
      {"longest header line",
       "Content-Type: text/plain\n" + fits + "\n\nok",
       200,
       "ok",
       {{"Set-Cookie", fits.substr(longName.size())}},
       {}},
      {"longest header line, crlf",
       "Content-Type: text/plain\r\n" + fits + "\r\n\r\nok",
       200,
       "ok",
       {{"Set-Cookie", fits.substr(longName.size())}},
       {}},
      {"header line too long",
       "Content-Type: text/plain\n" + fits + "a\n\nok",
       500,
       "",
       {},
       {"cgi: long header line from subprocess."}},
      {"header line too long, crlf",
       "Content-Type: text/plain\r\n" + fits + "a\r\n\r\nok",
       500,
       "",
       {},
       {"cgi: long header line from subprocess."}},
      {"header line too long, no line end",
       "Content-Type: text/plain\n" + fits + std::string(4096, 'a'),
       500,
       "",
       {},
       {"cgi: long header line from subprocess."}},
  };
}

TEST(ServeCGI, ReplyRules) {
  for (const OutputCase& c : outputCases()) {
    SCOPED_TRACE(c.name);
    // The script writes its request body as its output.
    FakeRequest fr("POST", "/cgi-bin/raw.py", c.output);
    RecordingWriter w;
    StderrCapture capture;
    ServeCGI(w, fr.request, optionsFor("raw.py"));
    EXPECT_EQ(capture.Lines(), c.log);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
    const auto& sent = w.sentHeaders().fields();
    for (const auto& field : c.headers) {
      EXPECT_NE(std::find(sent.begin(), sent.end(), field), sent.end())
          << field.first << ": " << field.second;
    }
  }
}

// The header block is read as the output comes: the same rules hold when every byte arrives on
// its own (a packet socket hands out one write per read).
TEST(RelayCgiOutput, OutputInSingleBytes) {
  for (const OutputCase& c : outputCases()) {
    if (c.output.size() > 4096) continue;
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    std::thread writer([&] {
      for (char ch : c.output) {
        if (send(sv[1], &ch, 1, MSG_NOSIGNAL) != 1) break;
      }
      close(sv[1]);
    });
    RecordingWriter w;
    StderrCapture capture;
    EXPECT_TRUE(RelayCgiOutput(w, sv[0]));
    EXPECT_EQ(capture.Lines(), c.log);
    close(sv[0]);  // a writer still writing (after a refused head) fails and ends
    writer.join();
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
}

// The fixture's scripts in their own languages, and scripts that cannot be started.
TEST(ServeCGI, FixtureScripts) {
  test_support::TempDir tmp;
  std::string noExec =
      tmp.Write("noexec.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nran\\n'\n", 0644);
  // Saved with Windows line ends: the interpreter's name ends in a carriage return.
  std::string noInterpreter =
      tmp.Write("crlf.sh", "#!/bin/sh\r\nprintf 'Content-Type: text/plain\\n\\nran\\n'\r\n", 0755);
  // Short header lines without end: the block as a whole is too large.
  std::string endless =
      tmp.Write("endless.sh",
                "#!/bin/sh\nprintf 'Content-Type: text/plain\\n'\n"
                "while :; do printf 'X-Filler: 0123456789abcdef0123456789abcdef\\n'; done\n",
                0755);
  std::string realBin = std::filesystem::canonical(cgiBin()).string();
  struct Case {
    std::string script;  // below cgi-bin, or an absolute path
    int status;
    std::string body;
    std::pair<std::string, std::string> header;  // expected when the name is not empty
    std::vector<std::string> log;
  };
  std::vector<Case> cases = {
      {"status.py", 404, "no such thing\n", {"Content-Type", "text/plain"}, {}},
      {"location.sh", 302, "", {"Location", "/index.html"}, {}},
      {"noheaders.sh",
       500,
       "",
       {},
       {"cgi: bogus header line: hello", "cgi: bogus header line: world", "cgi: no headers"}},
      {"nocontenttype.sh", 500, "", {}, {"cgi: missing required Content-Type in headers"}},
      {"shortstatus.sh", 200, "", {}, {"cgi: bogus status (short): \"4\""}},
      {"lowerstatus.pl", 200, "found after all\n", {"Status", "404 Not Found"}, {}},
      {"sub/cwd.sh", 200, realBin + "\n", {}, {}},
      {"nointerpreter.sh",
       500,
       "",
       {},
       {"CGI error: fork/exec " + cgiBin() +
        "/nointerpreter.sh: exec format error (the script's first line is no \"#!\" line naming "
        "its interpreter, such as #!/bin/sh)"}},
      {noExec,
       500,
       "",
       {},
       {"CGI error: fork/exec " + noExec +
        ": permission denied (the script is not executable, or a folder above it cannot be "
        "searched: run chmod +x on it)"}},
      {noInterpreter,
       500,
       "",
       {},
       {"CGI error: fork/exec " + noInterpreter +
        ": no such file or directory (the interpreter named on the script's \"#!\" line is not "
        "installed there, or the line ends in a carriage return from Windows line ends)"}},
      {endless, 500, "", {}, {"cgi: header block too large from subprocess."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    CgiOptions options =
        c.script.starts_with("/")
            ? CgiOptions{.scriptPath = c.script, .program = c.script, .workingDir = cgiBin()}
            : optionsFor(c.script);
    FakeRequest fr("GET", "/cgi-bin/" + c.script);
    RecordingWriter w;
    StderrCapture capture;
    ServeCGI(w, fr.request, options);
    EXPECT_EQ(capture.Lines(), c.log);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
    if (!c.header.first.empty()) {
      EXPECT_EQ(w.sentHeaders().Get(c.header.first), c.header.second);
    }
  }
}

// ---- the request body ----------------------------------------------------------------------

std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

TEST(ServeCGI, PostBodyReachesTheScript) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{3 << 20}}) {
    SCOPED_TRACE(size);
    std::string body = patternBytes(size);
    FakeRequest fr("POST", "/cgi-bin/echo.py", body);
    RecordingWriter w;
    ServeCGI(w, fr.request, optionsFor("echo.py"));
    EXPECT_EQ(w.code(), 200);
    EXPECT_TRUE(w.body() == body) << "echoed " << w.body().size() << " of " << size << " bytes";
  }
}

// Makes `r` a request whose body came chunked (the connection has decoded the chunks).
void markChunked(Request& r) {
  r.contentLength = -1;
  r.transferEncoding = {"chunked"};
  r.headers.Add("Transfer-Encoding", "chunked");
}

// The script reads exactly CONTENT_LENGTH bytes, as CGI programs do: it gets the whole body
// with its length, whether the body was held in memory or in a temporary file.
TEST(ServeCGI, ChunkedBodyIsGivenWithItsLength) {
  for (size_t size : {size_t{0}, size_t{5}, size_t{6} << 20}) {
    SCOPED_TRACE(size);
    std::string body = patternBytes(size);
    FakeRequest fr("POST", "/cgi-bin/upload.py", body);
    markChunked(fr.request);
    RecordingWriter w;
    ServeCGI(w, fr.request, optionsFor("upload.py"));
    EXPECT_EQ(w.code(), 200);
    std::string length = size == 0 ? "unset" : std::to_string(size);
    EXPECT_EQ(w.sentHeaders().Get("X-Content-Length"), length);
    EXPECT_EQ(w.sentHeaders().Get("X-Http-Content-Length"), std::to_string(size));
    EXPECT_EQ(w.sentHeaders().Get("X-Http-Transfer-Encoding"), "unset");
    EXPECT_TRUE(w.body() == body) << "echoed " << w.body().size() << " of " << size << " bytes";
  }
}

// A few MiB stay in memory; more go to the temporary folder, which leaves nothing behind.
TEST(ServeCGI, ChunkedBodyBeyondMemoryGoesToATemporaryFile) {
  test_support::TempDir tmp;
  const char* saved = getenv("TMPDIR");
  std::string savedValue = saved ? saved : "";
  std::string missing = tmp.path() + "/missing";
  setenv("TMPDIR", missing.c_str(), 1);
  struct Case {
    size_t size;
    int status;
    std::vector<std::string> log;
  };
  const Case kCases[] = {
      {1 << 20, 200, {}},
      {6 << 20,
       500,
       {"cgi: storing the request body: open " + missing + ": no such file or directory"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    FakeRequest fr("POST", "/cgi-bin/upload.py", patternBytes(c.size));
    markChunked(fr.request);
    RecordingWriter w;
    StderrCapture capture;
    ServeCGI(w, fr.request, optionsFor("upload.py"));
    EXPECT_EQ(capture.Lines(), c.log);
    EXPECT_EQ(w.code(), c.status);
  }
  setenv("TMPDIR", tmp.path().c_str(), 1);
  FakeRequest fr("POST", "/cgi-bin/upload.py", patternBytes(6 << 20));
  markChunked(fr.request);
  RecordingWriter w;
  ServeCGI(w, fr.request, optionsFor("upload.py"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body().size(), size_t{6} << 20);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  if (saved) {
    setenv("TMPDIR", savedValue.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(ServeCGI, ChunkedBodyOverTheLimitIs413) {
  constexpr int64_t kLimit = 1 << 20;
  for (int64_t size : {kLimit, kLimit + 1, 3 * kLimit}) {
    SCOPED_TRACE(size);
    FakeRequest fr("POST", "/cgi-bin/upload.py", patternBytes(static_cast<size_t>(size)));
    markChunked(fr.request);
    CgiOptions options = optionsFor("upload.py");
    options.chunkedBodyLimit = kLimit;
    RecordingWriter w;
    ServeCGI(w, fr.request, options);
    if (size <= kLimit) {
      EXPECT_EQ(w.code(), 200);
      EXPECT_EQ(w.body().size(), static_cast<size_t>(size));
      continue;
    }
    EXPECT_EQ(w.code(), 413);
    EXPECT_EQ(w.body(), "request body too large: a chunked body may hold at most 1 MiB\n");
    EXPECT_TRUE(fr.tooLarge);  // the connection closes after the reply
  }
}

// A script that never reads its input ends the request all the same, also when a process it
// left behind holds the input open; the body's writer never raises SIGPIPE.
TEST(ServeCGI, UnreadBodyDoesNotHoldTheRequest) {
  std::string body = patternBytes(8 << 20);
  {
    FakeRequest fr("POST", "/cgi-bin/closestdin.sh", body);
    RecordingWriter w;
    ServeCGI(w, fr.request, optionsFor("closestdin.sh"));
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.body(), "closed\n");
  }
  {
    FakeRequest fr("POST", "/cgi-bin/holdstdin.sh", body);
    RecordingWriter w;
    ServeCGI(w, fr.request, optionsFor("holdstdin.sh"));
    EXPECT_EQ(w.code(), 200);
    pid_t left = atoi(w.body().c_str());
    ASSERT_GT(left, 0) << w.body();
    kill(left, SIGKILL);
  }
}

// ---- streaming -----------------------------------------------------------------------------

// Counts what it is given without keeping it, checks it against the streamer's pattern, and
// creates `marker` once the first body bytes arrive. Fails writes after `failAfter` bytes.
class CountingWriter : public RecordingWriter {
 public:
  CountingWriter(std::string marker, size_t failAfter = SIZE_MAX)
      : marker_(std::move(marker)), failAfter_(failAfter) {}

  bool Write(std::string_view bytes) override {
    if (status() == 0) WriteHeader(200);
    ++writes;
    largest = std::max(largest, bytes.size());
    for (char c : bytes) {
      if (mismatches == 0 && static_cast<unsigned char>(c) == received % 256) {
        ++received;
        continue;
      }
      if (tail.size() < 64) tail += c;  // the first bytes off the pattern, to be shown
      ++mismatches;
    }
    if (!marker_.empty()) std::ofstream{marker_};
    return received + mismatches <= failAfter_;
  }

  size_t writes = 0;      // calls of Write
  size_t largest = 0;     // the largest piece written at once
  size_t received = 0;    // bytes that followed the pattern
  size_t mismatches = 0;  // bytes from the first one off the pattern on
  std::string tail;

 private:
  std::string marker_;
  size_t failAfter_;
};

TEST(ServeCGI, LargeBodyIsStreamedInBoundedPieces) {
  test_support::TempDir tmp;
  std::string marker = tmp.path() + "/first-bytes-arrived";
  FakeRequest fr("GET", "/cgi-bin/stream.py?" + base::PercentEncode(marker, "-._~"));
  CountingWriter w(marker);
  ServeCGI(w, fr.request, optionsFor("stream.py"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.received, size_t{10} << 20);
  EXPECT_EQ(w.mismatches, 0u) << w.tail;
  EXPECT_LE(w.largest, size_t{64} << 10);
  EXPECT_GE(w.writes, size_t{160});  // 10 MiB in pieces of 64 KiB or less
}

TEST(ServeCGI, FailedClientWriteKillsTheScript) {
  CountingWriter w("", 1 << 20);
  FakeRequest fr("GET", "/cgi-bin/forever.sh");
  StderrCapture capture;
  ServeCGI(w, fr.request, optionsFor("forever.sh"));  // returns only once the script is gone
  std::vector<std::string> log = capture.Lines();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.front().starts_with("cgi: copy error: ")) << log.front();
  EXPECT_EQ(w.code(), 200);
}

}  // namespace
}  // namespace http
