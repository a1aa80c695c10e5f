// handleCGI with the fixture application folder: which requests reach a script, what the
// script is given, and the same for a folder settled as a relative path.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.h"
#include "server/cgi.h"
#include "test_support/fake_http.h"
#include "test_support/waiting.h"

namespace server {
namespace {

using testing::ScopedChdir;

using http::testing::FakeRequest;
using http::testing::RecordingWriter;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// The application folder whose cgi-bin holds the test scripts.
std::string fixtureDir() {
  // Absolute, as the scripts run in cgi-bin: __FILE__ may be relative to the build folder.
  return std::filesystem::absolute(base::DirName(base::DirName(base::DirName(__FILE__))) +
                                   "/tests/fixtures/cgi")
      .lexically_normal()
      .string();
}

RecordingWriter get(const std::string& folder, const std::string& target) {
  FakeRequest req("GET", target);
  RecordingWriter w;
  CGIEndpoint(folder)(w, req.request);
  return w;
}

// The NAME=value lines of env.pl's reply.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

TEST(CgiScriptsTest, RequestsReachTheScriptTheyName) {
  const std::string folder = fixtureDir();
  const std::string cgiBin = std::filesystem::canonical(fixtureDir() + "/cgi-bin").string();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      // The built-in shell answers, although cgi-bin holds a shell.py.
      {"/cgi-bin/shell.py", 200, "Error: No command provided"},
      {"/cgi-bin/%2e/shell.py", 200, "Error: No command provided"},
      {"/cgi-bin/sub/..%2fshell.py", 200, "Error: No command provided"},
      {"/cgi-bin/shell.py%2f", 200, "Error: No command provided"},
      {"/cgi-bin/Shell.py", 200, "Shell.py ran\n"},
      {"/cgi-bin/sub/shell.py", 200, "sub/shell.py ran\n"},
      {"/cgi-bin/status.py", 404, "no such thing\n"},
      {"/cgi-bin/sub/cwd.sh", 200, cgiBin + "\n"},
      {"/cgi-bin/sub/%2e%2e/%2e%2e/%2e%2e/sub/cwd.sh", 200, cgiBin + "\n"},
      {"/cgi-bin/%2e%2e/%2e%2e/status.py", 404, "no such thing\n"},
      // A path that goes on below a script runs that script.
      {"/cgi-bin/sub/cwd.sh/more/path", 200, cgiBin + "\n"},
      {"/cgi-bin/shell.py/more", 404, "{\"error\":\"cgi script not found: shell.py/more\"}\n"},
      {"/cgi-bin/sub", 404, "{\"error\":\"cgi script not found: sub\"}\n"},
      {"/cgi-bin/status.py%00zz", 404,
       "{\"error\":\"cgi script not found: status.py\\u0000zz\"}\n"},
      {"/cgi-bin/%2E%2E", 403, "{\"error\":\"invalid cgi path\"}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    RecordingWriter w = get(folder, c.target);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(CgiScriptsTest, RelativeFolderRunsLikeAnAbsoluteOne) {
  const std::string absolute = fixtureDir();
  // The parent of the folder as working directory, so that "cgi" names the folder; from inside
  // cgi-bin, where scripts start, "cgi/cgi-bin/env.pl" names nothing.
  ScopedChdir inParent(base::DirName(absolute));
  const std::string abs = absolute;
  const std::string rel = "cgi";

  for (const char* script : {"env.pl", "sub/cwd.sh"}) {
    SCOPED_TRACE(script);
    RecordingWriter a = get(abs, std::string("/cgi-bin/") + script);
    RecordingWriter r = get(rel, std::string("/cgi-bin/") + script);
    ASSERT_EQ(a.code(), 200) << a.body();
    ASSERT_EQ(r.code(), 200) << r.body();
    // Only SCRIPT_FILENAME tells the two apart: it is the path as the server built it.
    std::vector<std::string> fromAbs = lines(a.body());
    std::vector<std::string> fromRel = lines(r.body());
    ASSERT_EQ(fromAbs.size(), fromRel.size());
    for (size_t i = 0; i < fromAbs.size(); ++i) {
      if (fromAbs[i].starts_with("SCRIPT_FILENAME=")) {
        EXPECT_EQ(fromAbs[i], "SCRIPT_FILENAME=" + absolute + "/cgi-bin/" + script);
        EXPECT_EQ(fromRel[i], std::string("SCRIPT_FILENAME=cgi/cgi-bin/") + script);
      } else {
        EXPECT_EQ(fromAbs[i], fromRel[i]);
      }
    }
  }
}

TEST(CgiScriptsTest, ScriptSeesTheRequest) {
  const std::string folder = fixtureDir();
  FakeRequest req("GET", "/cgi-bin/sub/%2e%2e/env.pl?a=%2F");
  req.request.host = "localhost:41234";
  req.request.headers.Add("X-QuoVenk-Token", kToken);
  RecordingWriter w;
  CGIEndpoint(folder)(w, req.request);
  ASSERT_EQ(w.code(), 200);
  std::vector<std::string> env = lines(w.body());
  const std::string wanted[] = {
      "SCRIPT_NAME=",
      "PATH_INFO=/cgi-bin/sub/../env.pl",
      "SCRIPT_FILENAME=" + fixtureDir() + "/cgi-bin/env.pl",
      "QUERY_STRING=a=%2F",
      "SERVER_PORT=41234",
      std::string("HTTP_X_QUOVENK_TOKEN=") + kToken,
  };
  for (const std::string& want : wanted) {
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  }
}

}  // namespace
}  // namespace server
