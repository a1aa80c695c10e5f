#include "server/server.h"
#include "http/date.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "server/utilities.h"
#include "test_support/fake_http.h"
#include "test_support/temp_dir.h"

namespace server {
namespace {

using http::testing::FakeRequest;
using http::testing::RecordingWriter;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
constexpr char kCookie[] =
    "quovenk_host=0123456789abcdef0123456789abcdef; Path=/; HttpOnly; SameSite=Lax";

using test_support::TempDir;

// Standard base64 with padding.
std::string basic(std::string_view in) {
  std::string out;
  base::AppendBase64(out, in);
  return out;
}

// Runs one request through the whole front and returns what the client would see.
RecordingWriter serve(const Server& s, FakeRequest& req) {
  RecordingWriter w;
  s.ServeHTTP(w, req.request);
  return w;
}

TEST(ServerTest, TokenSources) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<const char*, std::string>> headers;
    int status;
  };
  std::string good = kToken;
  const Case kCases[] = {
      {"header", "/api/x", {{"X-QuoVenk-Token", good}}, 404},
      {"query", "/api/x?qv=" + good, {}, 404},
      {"bearer", "/api/x", {{"Authorization", "Bearer " + good}}, 404},
      {"bearer lower-case scheme", "/api/x", {{"Authorization", "bearer " + good}}, 401},
      {"bearer two spaces", "/api/x", {{"Authorization", "Bearer  " + good}}, 401},
      {"basic scheme, bare token", "/api/x", {{"Authorization", "Basic " + good}}, 401},
      {"basic, token as password",
       "/api/x",
       {{"Authorization", "Basic " + basic("git:" + good)}},
       404},
      {"basic, token as user name",
       "/api/x",
       {{"Authorization", "Basic " + basic(good + ":")}},
       401},
      {"basic from a browser's own page",
       "/api/x",
       {{"Authorization", "Basic " + basic("git:" + good)}, {"Sec-Fetch-Site", "same-origin"}},
       404},
      {"basic from outside the browser",
       "/api/x",
       {{"Authorization", "Basic " + basic("git:" + good)}, {"Sec-Fetch-Site", "none"}},
       403},
      {"31 characters", "/api/x", {{"X-QuoVenk-Token", good.substr(1)}}, 401},
      {"33 characters", "/api/x", {{"X-QuoVenk-Token", good + "0"}}, 401},
      {"empty qv", "/api/x?qv=", {}, 401},
      {"wrong header hides right query",
       "/api/x?qv=" + good,
       {{"X-QuoVenk-Token", std::string(32, 'f')}},
       401},
      {"cookie", "/api/x", {{"Cookie", "quovenk_host=" + good}}, 404},
      {"first cookie counts",
       "/api/x",
       {{"Cookie", "a=1; quovenk_host=" + std::string(32, 'f')},
        {"Cookie", "quovenk_host=" + good}},
       401},
      {"same-site refused",
       "/api/x",
       {{"X-QuoVenk-Token", good}, {"Sec-Fetch-Site", "same-site"}},
       403},
      {"none allowed", "/api/x", {{"X-QuoVenk-Token", good}, {"Sec-Fetch-Site", "none"}}, 404},
      {"same-origin allowed",
       "/api/x",
       {{"X-QuoVenk-Token", good}, {"Sec-Fetch-Site", "same-origin"}},
       404},
  };
  TempDir root;
  auto s = NewServer(root.path(), kToken, QV_VERSION);
  for (const auto& c : kCases) {
    FakeRequest req("GET", c.target);
    for (const auto& [k, v] : c.headers) req.request.headers.Add(k, v);
    RecordingWriter w = serve(*s, req);
    EXPECT_EQ(w.code(), c.status) << c.name;
  }
}

TEST(ServerTest, CookieIsSetOnEveryRouteWhenTheTokenComes) {
  TempDir root;
  auto s = NewServer(root.path(), kToken, QV_VERSION);
  FakeRequest crossSite("GET", std::string("/?qv=") + kToken);
  crossSite.request.headers.Add("Sec-Fetch-Site", "cross-site");
  RecordingWriter w = serve(*s, crossSite);
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.body(), "{\"error\":\"cross-site request rejected\"}\n");
  EXPECT_EQ(w.sentHeaders().Get("Set-Cookie"), kCookie);

  FakeRequest redirect("POST", std::string("/api//exec?qv=") + kToken);
  w = serve(*s, redirect);
  EXPECT_EQ(w.code(), 307);
  EXPECT_EQ(w.sentHeaders().Get("Location"), std::string("/api/exec?qv=") + kToken);
  EXPECT_EQ(w.sentHeaders().Get("Set-Cookie"), kCookie);

  FakeRequest cookieOnly("GET", "/api/utilities");
  cookieOnly.request.headers.Add("Cookie", std::string("quovenk_host=") + kToken);
  cookieOnly.request.headers.Add("Sec-Fetch-Site", "same-origin");
  w = serve(*s, cookieOnly);
  EXPECT_EQ(w.code(), 200);
  EXPECT_FALSE(w.sentHeaders().Has("Set-Cookie"));
  EXPECT_EQ(w.sentHeaders().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body(), "{\"utilities\":[]}\n");
}

TEST(ServerTest, DispatcherAndInfo) {
  TempDir root;
  auto s = NewServer(root.path() + "/<&>", kToken, QV_VERSION);
  for (const char* path : {"/api/", "/api/info/", "/api/exec/", "/api/nope"}) {
    FakeRequest req("GET", path);
    req.request.headers.Add("X-QuoVenk-Token", kToken);
    RecordingWriter w = serve(*s, req);
    EXPECT_EQ(w.code(), 404) << path;
    EXPECT_EQ(w.body(), std::string("{\"error\":\"unknown api route: ") + path + "\"}\n");
    EXPECT_EQ(w.sentHeaders().Get("Cache-Control"), "no-store");
  }

  FakeRequest info("DELETE", "/api/info");
  info.request.headers.Add("Sec-Fetch-Site", "cross-site");
  setenv("HOME", "/home/q", 1);
  RecordingWriter w = serve(*s, info);
  EXPECT_EQ(w.code(), 200);
  EXPECT_FALSE(w.sentHeaders().Has("Cache-Control"));
  EXPECT_EQ(w.sentHeaders().Get("Content-Type"), "application/json");
  std::string want =
      "{\"homeDir\":\"/home/q\",\"name\":\"quovenkHost\",\"pid\":" + std::to_string(getpid()) +
      ",\"platform\":\"linux/amd64\",\"quovenkDir\":\"" + root.path() +
      "/\\u003c\\u0026\\u003e\",\"version\":\"" QV_VERSION "\"}\n";
  EXPECT_EQ(w.body(), want);

  FakeRequest unauth("GET", "/api/utilities");
  w = serve(*s, unauth);
  EXPECT_EQ(w.code(), 401);
  EXPECT_EQ(w.body(), "{\"error\":\"missing or invalid quovenkHost token\"}\n");
  EXPECT_FALSE(w.sentHeaders().Has("Cache-Control"));
}

// A 401 names the schemes that can carry the token: Basic only to programs, as a browser would
// open a login dialog for it.
TEST(ServerTest, UnauthorisedRepliesNameTheSchemes) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> headers;
    std::vector<std::string_view> challenges;
  };
  const Case kCases[] = {
      {"program", {}, {"Bearer realm=\"quovenkHost\"", "Basic realm=\"quovenkHost\""}},
      {"program with a wrong password",
       {{"Authorization", "Basic " + basic("git:nope")}},
       {"Bearer realm=\"quovenkHost\"", "Basic realm=\"quovenkHost\""}},
      {"browser page", {{"Sec-Fetch-Site", "same-origin"}}, {"Bearer realm=\"quovenkHost\""}},
      {"browser, only the mode",
       {{"Sec-Fetch-Mode", "navigate"}},
       {"Bearer realm=\"quovenkHost\""}},
  };
  TempDir root;
  auto s = NewServer(root.path(), kToken, "0.1.0");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/api/utilities", "/cgi-bin/x.sh"}) {
      FakeRequest req("GET", path);
      for (const auto& [k, v] : c.headers) req.request.headers.Add(k, v);
      RecordingWriter w = serve(*s, req);
      EXPECT_EQ(w.code(), 401);
      EXPECT_EQ(w.sentHeaders().Values("WWW-Authenticate"), c.challenges);
    }
  }
}

// A link opened from outside the browser, and an old browser's request for another page, bring
// the cookie but not the token: the replies say what to do instead.
TEST(ServerTest, CookieOnlyRefusals) {
  TempDir root;
  auto s = NewServer(root.path(), kToken, QV_VERSION, 41234);
  const std::string cookie = std::string("quovenk_host_41234=") + kToken;
  struct Case {
    std::vector<std::pair<const char*, std::string>> headers;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {{{"Sec-Fetch-Site", "none"}, {"Cookie", cookie}},
       403,
       "{\"error\":\"the cookie alone does not authorise a request opened from outside the "
       "application: open it from the application's page, or add the access token "
       "(X-QuoVenk-Token header, qv parameter or Authorization: Bearer)\"}\n"},
      {{{"Origin", "http://evil.example"}, {"Cookie", cookie}},
       403,
       "{\"error\":\"cross-site request rejected\"}\n"},
      {{{"Referer", "http://127.0.0.1:8080/"}, {"Cookie", cookie}}, 200, "done\n"},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}}, 200, "done\n"},
  };
  for (const auto& c : kCases) {
    FakeRequest req("GET", "/cgi-bin/shell.py?command=echo+done");
    for (const auto& [k, v] : c.headers) req.request.headers.Add(k, v);
    RecordingWriter w = serve(*s, req);
    EXPECT_EQ(w.code(), c.status) << c.headers[0].second;
    EXPECT_EQ(w.body(), c.body) << c.headers[0].second;
  }
}

// A page of a name that someone else's DNS points at the loopback address reads nothing, and
// gets no cookie even when it sends the token.
TEST(ServerTest, OnlyLoopbackNamesAreServed) {
  TempDir root;
  std::ofstream(root.path() + "/index.html") << "<p>app</p>";
  auto s = NewServer(root.path(), kToken, QV_VERSION, 41234);
  struct Case {
    const char* host;
    std::string target;
    int status;
  };
  const std::string qv = std::string("?qv=") + kToken;
  const Case kCases[] = {
      {"evil.example:8080", "/", 403},
      {"evil.example:8080", "/index.html", 403},
      {"evil.example:8080", "/api/info", 403},
      {"evil.example:8080", "/api/utilities" + qv, 403},
      {"evil.example:8080", "/cgi-bin/shell.py" + qv, 403},
      {"evil.example:8080", "/api//exec", 403},
      {"127.0.0.1.evil.example", "/api/info", 403},
      {"localhost:8080", "/", 200},
      {"q.localhost:22", "/api/info", 200},
      {"127.0.0.1:8080", "/api/utilities" + qv, 200},
  };
  for (const auto& c : kCases) {
    FakeRequest req("GET", c.target);
    req.request.host = c.host;
    RecordingWriter w = serve(*s, req);
    EXPECT_EQ(w.code(), c.status) << c.host << c.target;
    EXPECT_EQ(w.sentHeaders().Get("Referrer-Policy"), "same-origin") << c.host << c.target;
    if (c.status == 403) {
      EXPECT_EQ(w.body(), std::string("{\"error\":\"host not allowed: ") + c.host + "\"}\n");
      EXPECT_FALSE(w.sentHeaders().Has("Set-Cookie")) << c.host << c.target;
    }
  }
}

// Static replies are revalidated, replies that carry the token are never stored, and no reply
// tells other origins where it came from.
TEST(ServerTest, CachingAndReferrerHeaders) {
  TempDir root;
  std::filesystem::create_directories(root.path() + "/sub");
  std::ofstream(root.path() + "/index.html") << "<p>app</p>";
  std::ofstream(root.path() + "/page.txt") << "text";
  struct stat st;
  ASSERT_EQ(stat((root.path() + "/page.txt").c_str(), &st), 0);
  const std::string modified = http::HttpDate(st.st_mtim.tv_sec);
  auto s = NewServer(root.path(), kToken, QV_VERSION, 41234);
  const std::string qv = std::string("?qv=") + kToken;
  const std::string cookie = std::string("quovenk_host=") + kToken;
  struct Case {
    std::string target;
    std::vector<std::pair<const char*, std::string>> headers;
    int status;
    const char* cacheControl;  // nullptr: none
  };
  const Case kCases[] = {
      {"/", {}, 200, "no-cache"},
      {"/page.txt", {}, 200, "no-cache"},
      {"/page.txt", {{"If-Modified-Since", modified}}, 304, "no-cache"},
      {"/sub/", {}, 200, "no-cache"},
      {"/nope", {}, 404, "no-cache"},
      {"/sub", {}, 301, "no-cache"},
      {"/" + qv, {{"Sec-Fetch-Site", "none"}}, 200, "no-store"},
      {"/page.txt" + qv, {{"If-Modified-Since", modified}}, 304, "no-store"},
      {"/page.txt", {{"Sec-Fetch-Site", "cross-site"}}, 403, nullptr},
      {"/api/info", {}, 200, nullptr},
      {"/api/info" + qv, {}, 200, "no-store"},
      {"/api/utilities", {}, 401, nullptr},
      {"/api/utilities", {{"Cookie", cookie}}, 200, "no-store"},
      {"/api//utilities", {}, 307, nullptr},
  };
  for (const auto& c : kCases) {
    FakeRequest req("GET", c.target);
    for (const auto& [k, v] : c.headers) req.request.headers.Add(k, v);
    RecordingWriter w = serve(*s, req);
    const http::Headers& h = w.sentHeaders();
    EXPECT_EQ(w.code(), c.status) << c.target;
    EXPECT_EQ(h.Values("Cache-Control"), c.cacheControl
                                             ? std::vector<std::string_view>{c.cacheControl}
                                             : std::vector<std::string_view>{})
        << c.target;
    EXPECT_EQ(h.Get("Referrer-Policy"), "same-origin") << c.target;
    bool tokenSent = c.target.ends_with(qv);
    EXPECT_EQ(h.Values("Set-Cookie").size(), tokenSent ? 2u : 0u) << c.target;
  }
}

// Escaped slashes keep ".." past the redirect of unclean paths, and the route is chosen before
// cleaning: the scripts' sources and listing must still not be served as static files.
TEST(ServerTest, ScriptsAreNotStaticFilesUnderAnySpelling) {
  TempDir root;
  std::filesystem::create_directories(root.path() + "/cgi-bin");
  std::filesystem::create_directories(root.path() + "/cgi-binx");
  for (const char* file : {"/cgi-bin/run.sh", "/cgi-binx/page.txt"}) {
    std::ofstream(root.path() + file) << "secret\n";
  }
  auto s = NewServer(root.path(), kToken, QV_VERSION);
  struct Case {
    const char* target;
    int status;
  };
  const Case kCases[] = {
      {"/x/..%2fcgi-bin/run.sh", 404}, {"/x/%2e%2e%2fcgi-bin/", 404},      {"/x/..%2Fcgi-bin", 404},
      {"/cgi-bin/run.sh", 401},  // the scripts' own route, behind the token
      {"/cgi-binx/page.txt", 200},     {"/x/..%2fcgi-binx/page.txt", 200},
  };
  for (const auto& c : kCases) {
    FakeRequest req("GET", c.target);
    RecordingWriter w = serve(*s, req);
    EXPECT_EQ(w.code(), c.status) << c.target;
    EXPECT_EQ(w.body().find("secret") != std::string::npos, c.status == 200) << c.target;
  }
}

TEST(ServerTest, UtilitiesAreSortedByBytes) {
  TempDir root;
  std::filesystem::create_directories(root.path() + "/js/utility-x.js");
  for (const char* name :
       {"utility-b.js", "utility-B.js", "other.js", "utility-.js", "utility-a.jsx"}) {
    std::ofstream(root.path() + "/js/" + name) << "//";
  }
  auto s = NewServer(root.path(), kToken, QV_VERSION);
  FakeRequest req("GET", "/api/utilities");
  req.request.headers.Add("X-QuoVenk-Token", kToken);
  RecordingWriter w = serve(*s, req);
  EXPECT_EQ(w.body(),
            "{\"utilities\":[\"js/utility-.js\",\"js/utility-B.js\",\"js/utility-b.js\","
            "\"js/utility-x.js\"]}\n");
}

}  // namespace
}  // namespace server
