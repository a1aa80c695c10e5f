// handleCGI with the fixture application folder: which requests reach a script, what the
// script is given, and the same for a folder settled as a relative path.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/path.h"
#include "server/cgi.h"
#include "test_support/fake_http.h"
#include "test_support/scoped_env.h"

namespace server {
namespace {

using test_support::ScopedChdir;

using http::testing::FakeRequest;
using http::testing::RecordingWriter;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
constexpr int kPort = 41234;

http::Handler endpoint(const std::string& folder) {
  return CGIEndpoint(folder, Access(kToken, kPort));
}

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
  endpoint(folder)(w, req.request);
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

// Standard base64 with padding.
std::string base64(std::string_view in) {
  std::string out;
  base::AppendBase64(out, in);
  return out;
}

std::string userName() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : std::to_string(geteuid());
}

// What the script is told of its name, the path after it, the protocol and the credentials,
// and that the token reaches it in no form.
TEST(CgiScriptsTest, ScriptSeesTheRequestButNeverTheToken) {
  const std::string folder = fixtureDir();
  const std::string token = kToken;
  const std::string user = userName();
  const std::optional<std::string> kUnset;
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int versionMinor;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;  // nullopt: not set
  };
  const std::string deep = folder + "/repo.git/info/refs";
  const std::string spaced = folder + "/a b/";
  const std::vector<Case> cases = {
      {"token header, no path after the script",
       "/cgi-bin/env.pl",
       {{"X-QuoVenk-Token", token}},
       1,
       {{"SCRIPT_NAME", "/cgi-bin/env.pl"},
        {"PATH_INFO", ""},
        {"PATH_TRANSLATED", kUnset},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REDIRECT_STATUS", "200"},
        {"AUTH_TYPE", "Bearer"},
        {"REMOTE_USER", user},
        {"HTTP_X_QUOVENK_TOKEN", kUnset},
        {"REQUEST_URI", "/cgi-bin/env.pl"}}},
      {"path below the script, HTTP/1.0, the token in the query",
       "/cgi-bin/sub/%2e%2e/env.pl/repo.git/info/refs?a=%2F&qv=" + token + "&b",
       {},
       0,
       {{"SCRIPT_NAME", "/cgi-bin/env.pl"},
        {"PATH_INFO", "/repo.git/info/refs"},
        {"PATH_TRANSLATED", deep},
        {"SERVER_PROTOCOL", "HTTP/1.0"},
        {"QUERY_STRING", "a=%2F&b"},
        {"REQUEST_URI", "/cgi-bin/sub/%2e%2e/env.pl/repo.git/info/refs?a=%2F&b"},
        {"SCRIPT_FILENAME", (folder + "/cgi-bin/env.pl")},
        {"AUTH_TYPE", "Bearer"}}},
      {"escapes decoded, trailing slash kept, only the token in the query",
       "/cgi-bin/sub/../env.pl/a%20b/?q%76=" + token,
       {},
       1,
       {{"SCRIPT_NAME", "/cgi-bin/env.pl"},
        {"PATH_INFO", "/a b/"},
        {"PATH_TRANSLATED", spaced},
        {"QUERY_STRING", ""},
        {"REQUEST_URI", "/cgi-bin/sub/../env.pl/a%20b/"}}},
      {"Basic from a program: its user name",
       "/cgi-bin/env.pl/p",
       {{"Authorization", "Basic " + base64("git:" + token)}},
       1,
       {{"AUTH_TYPE", "Basic"}, {"REMOTE_USER", "git"}, {"HTTP_AUTHORIZATION", kUnset}}},
      {"Basic without a user name",
       "/cgi-bin/env.pl",
       {{"Authorization", "Basic " + base64(":" + token)}},
       1,
       {{"AUTH_TYPE", "Basic"}, {"REMOTE_USER", user}}},
      {"Basic from the browser's own page",
       "/cgi-bin/env.pl",
       {{"Sec-Fetch-Site", "same-origin"}, {"Authorization", "Basic " + base64("me:" + token)}},
       1,
       {{"AUTH_TYPE", "Basic"}, {"REMOTE_USER", "me"}, {"HTTP_AUTHORIZATION", kUnset}}},
      {"bearer",
       "/cgi-bin/env.pl",
       {{"Authorization", "Bearer " + token}},
       1,
       {{"AUTH_TYPE", "Bearer"}, {"HTTP_AUTHORIZATION", kUnset}}},
      {"the token under another scheme is hidden too",
       "/cgi-bin/env.pl",
       {{"X-QuoVenk-Token", token}, {"Authorization", "bearer " + token}},
       1,
       {{"HTTP_AUTHORIZATION", kUnset}}},
      {"other credentials reach the script",
       "/cgi-bin/env.pl",
       {{"X-QuoVenk-Token", token}, {"Authorization", "Basic " + base64("a:b")}},
       1,
       {{"HTTP_AUTHORIZATION", ("Basic " + base64("a:b"))}, {"AUTH_TYPE", "Bearer"}}},
      {"cookies: every token cookie goes, the others stay",
       "/cgi-bin/env.pl",
       {{"Sec-Fetch-Site", "same-origin"},
        {"Cookie", "quovenk_host=" + token + "; theme=dark"},
        {"Cookie",
         "quovenk_host_41234=" + token + ";quovenk_host_9=" + token + "; quovenk_hostx=1"},
        {"Referer", "http://localhost:41234/index.html?qv=" + token + "&x=1#top"}},
       1,
       {{"AUTH_TYPE", "Cookie"},
        {"REMOTE_USER", user},
        {"HTTP_COOKIE", "theme=dark; quovenk_hostx=1"},
        {"HTTP_REFERER", "http://localhost:41234/index.html?x=1#top"}}},
      {"only the token cookie: no HTTP_COOKIE",
       "/cgi-bin/env.pl",
       {{"Sec-Fetch-Site", "same-origin"},
        {"Cookie", "quovenk_host=" + token},
        {"Referer", "http://localhost:41234/?qv=" + token}},
       1,
       {{"HTTP_COOKIE", kUnset}, {"HTTP_REFERER", "http://localhost:41234/"}}},
      {"no proof: no AUTH_TYPE",
       "/cgi-bin/env.pl",
       {{"X-QuoVenk-Token", std::string(32, 'f')}},
       1,
       {{"AUTH_TYPE", kUnset}, {"REMOTE_USER", kUnset}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRequest req("GET", c.target);
    req.request.host = "localhost:41234";
    req.request.versionMinor = c.versionMinor;
    for (const auto& [k, v] : c.headers) req.request.headers.Add(k, v);
    RecordingWriter w;
    endpoint(folder)(w, req.request);
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(w.body().find(token), std::string::npos) << w.body();
    std::vector<std::string> env = lines(w.body());
    for (const auto& [name, value] : c.env) {
      auto found = std::find_if(env.begin(), env.end(),
                                [&](const std::string& e) { return e.starts_with(name + "="); });
      if (!value) {
        EXPECT_EQ(found, env.end()) << *found;
      } else {
        ASSERT_NE(found, env.end()) << name;
        EXPECT_EQ(found->substr(name.size() + 1), *value) << name;
      }
    }
  }
}

}  // namespace
}  // namespace server
