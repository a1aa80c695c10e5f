#include "server/access.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "test_support/fake_http.h"

namespace server {
namespace {

using http::testing::FakeRequest;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
constexpr int kPort = 41234;

TEST(AccessTest, HostNames) {
  struct Case {
    const char* host;
    int versionMinor;
    bool allowed;
  };
  constexpr Case kCases[] = {
      {"127.0.0.1:8080", 1, true},
      {"127.0.0.1", 1, true},
      {"127.0.0.1:", 1, true},
      {"localhost:1", 1, true},
      {"LocalHost:41234", 1, true},
      {"app.localhost:9000", 1, true},
      {"A.B.LOCALHOST", 1, true},
      {"", 0, true},  // HTTP/1.0 needs no Host
      {"", 1, false},
      {".localhost", 1, false},
      {"localhost.", 1, false},
      {"evillocalhost:8080", 1, false},
      {"localhost.evil.example", 1, false},
      {"evil.example:8080", 1, false},
      {"127.0.0.2:8080", 1, false},
      {"127.1:8080", 1, false},
      {"[::1]:8080", 1, false},
      {"localhost:80x", 1, false},
      {"user@localhost:8080", 1, false},
      {"evil.example", 0, false},
  };
  for (const auto& c : kCases) {
    FakeRequest req("GET", "/");
    req.request.host = c.host;
    req.request.versionMinor = c.versionMinor;
    EXPECT_EQ(HostAllowed(req.request), c.allowed) << c.host << " HTTP/1." << c.versionMinor;
  }
}

// Standard base64 with padding.
std::string basic(std::string_view in) {
  std::string out;
  base::AppendBase64(out, in);
  return out;
}

// Each Fetch Metadata value, each way of proving the token, and the page a request names as
// its sender when the browser sends no Fetch Metadata.
TEST(AccessTest, GuardJudgement) {
  using enum Verdict;
  const std::string good = kToken;
  const std::string cookie = "quovenk_host=" + good;
  const std::string wrongCookie = "quovenk_host=" + std::string(32, 'f');
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<const char*, std::string>> headers;
    Verdict verdict;
  };
  const Case kCases[] = {
      // No Fetch Metadata: the cookie counts unless the request names another origin.
      {"cookie alone", "/api/x", {{"Cookie", cookie}}, kAllowed},
      {"cookie, own origin",
       "/api/x",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:8080"}},
       kAllowed},
      {"cookie, own origin in capitals",
       "/api/x",
       {{"Cookie", cookie}, {"Origin", "HTTP://127.0.0.1:8080"}},
       kAllowed},
      {"cookie, own referer",
       "/api/x",
       {{"Cookie", cookie}, {"Referer", "http://127.0.0.1:8080/index.html?a=b#c"}},
       kAllowed},
      {"cookie, own referer without path",
       "/api/x",
       {{"Cookie", cookie}, {"Referer", "http://127.0.0.1:8080"}},
       kAllowed},
      {"cookie, foreign origin",
       "/api/x",
       {{"Cookie", cookie}, {"Origin", "http://evil.example:8080"}},
       kCrossSite},
      {"cookie, null origin", "/api/x", {{"Cookie", cookie}, {"Origin", "null"}}, kCrossSite},
      {"cookie, other port",
       "/api/x",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:9090"}},
       kCrossSite},
      {"cookie, https",
       "/api/x",
       {{"Cookie", cookie}, {"Origin", "https://127.0.0.1:8080"}},
       kCrossSite},
      {"cookie, other loopback name",
       "/api/x",
       {{"Cookie", cookie}, {"Origin", "http://localhost:8080"}},
       kCrossSite},
      {"cookie, longer port",
       "/api/x",
       {{"Cookie", cookie}, {"Referer", "http://127.0.0.1:80801/"}},
       kCrossSite},
      {"cookie, own origin as a prefix",
       "/api/x",
       {{"Cookie", cookie}, {"Referer", "http://127.0.0.1:8080.evil.example/"}},
       kCrossSite},
      {"cookie, user information",
       "/api/x",
       {{"Cookie", cookie}, {"Referer", "http://127.0.0.1:8080@evil.example/"}},
       kCrossSite},
      {"cookie, own origin, foreign referer",
       "/api/x",
       {{"Cookie", cookie},
        {"Origin", "http://127.0.0.1:8080"},
        {"Referer", "http://evil.example/"}},
       kCrossSite},
      {"token, foreign origin",
       "/api/x",
       {{"X-QuoVenk-Token", good}, {"Origin", "http://evil.example"}},
       kAllowed},
      {"nothing", "/api/x", {}, kUnauthorised},
      {"wrong cookie, foreign origin",
       "/api/x",
       {{"Cookie", wrongCookie}, {"Origin", "http://evil.example"}},
       kUnauthorised},
      // Opened from outside the browser: the token must come with the request.
      {"none, cookie", "/api/x", {{"Sec-Fetch-Site", "none"}, {"Cookie", cookie}}, kTokenRequired},
      {"none, cookie, own origin",
       "/api/x",
       {{"Sec-Fetch-Site", "none"}, {"Cookie", cookie}, {"Origin", "http://127.0.0.1:8080"}},
       kTokenRequired},
      {"none, qv", "/api/x?qv=" + good, {{"Sec-Fetch-Site", "none"}}, kAllowed},
      {"none, header", "/api/x", {{"Sec-Fetch-Site", "none"}, {"X-QuoVenk-Token", good}}, kAllowed},
      {"none, bearer",
       "/api/x",
       {{"Sec-Fetch-Site", "none"}, {"Authorization", "Bearer " + good}},
       kAllowed},
      {"none, wrong qv, cookie",
       "/api/x?qv=" + std::string(32, 'f'),
       {{"Sec-Fetch-Site", "none"}, {"Cookie", cookie}},
       kTokenRequired},
      {"none, wrong cookie",
       "/api/x",
       {{"Sec-Fetch-Site", "none"}, {"Cookie", wrongCookie}},
       kUnauthorised},
      // The application's own pages.
      {"same-origin, cookie",
       "/api/x",
       {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}},
       kAllowed},
      {"same-origin, cookie, other referer",
       "/api/x",
       {{"Sec-Fetch-Site", "same-origin"},
        {"Cookie", cookie},
        {"Referer", "http://localhost:8080/"}},
       kAllowed},
      {"same-origin, nothing", "/api/x", {{"Sec-Fetch-Site", "same-origin"}}, kUnauthorised},
      // Basic credentials with the token as the password: the token from a program, the
      // cookie's equal from a browser, which may send kept credentials on its own.
      {"basic, program", "/api/x", {{"Authorization", "Basic " + basic("git:" + good)}}, kAllowed},
      {"basic, program, no user name",
       "/api/x",
       {{"Authorization", "Basic " + basic(":" + good)}},
       kAllowed},
      {"basic, program, foreign origin",
       "/api/x",
       {{"Authorization", "Basic " + basic("u:" + good)}, {"Origin", "http://evil.example"}},
       kAllowed},
      {"basic, wrong password",
       "/api/x",
       {{"Authorization", "Basic " + basic("git:x")}},
       kUnauthorised},
      {"basic, token as user",
       "/api/x",
       {{"Authorization", "Basic " + basic(good + ":")}},
       kUnauthorised},
      {"basic, not base64", "/api/x", {{"Authorization", "Basic !" + good}}, kUnauthorised},
      {"basic, lower-case scheme",
       "/api/x",
       {{"Authorization", "basic " + basic("git:" + good)}},
       kUnauthorised},
      {"basic, browser page",
       "/api/x",
       {{"Sec-Fetch-Site", "same-origin"}, {"Authorization", "Basic " + basic("git:" + good)}},
       kAllowed},
      {"basic, browser opened from outside",
       "/api/x",
       {{"Sec-Fetch-Site", "none"}, {"Authorization", "Basic " + basic("git:" + good)}},
       kTokenRequired},
      {"basic, browser without a site but another page",
       "/api/x",
       {{"Sec-Fetch-Mode", "cors"},
        {"Origin", "http://evil.example"},
        {"Authorization", "Basic " + basic("git:" + good)}},
       kCrossSite},
      {"basic, browser, other site",
       "/api/x",
       {{"Sec-Fetch-Site", "cross-site"}, {"Authorization", "Basic " + basic("git:" + good)}},
       kCrossSite},
      {"wrong header hides basic",
       "/api/x",
       {{"X-QuoVenk-Token", std::string(32, 'f')},
        {"Authorization", "Basic " + basic("git:" + good)}},
       kUnauthorised},
      // Other sites, whatever they prove.
      {"same-site, token",
       "/api/x",
       {{"Sec-Fetch-Site", "same-site"}, {"X-QuoVenk-Token", good}},
       kCrossSite},
      {"cross-site, cookie",
       "/api/x",
       {{"Sec-Fetch-Site", "cross-site"}, {"Cookie", cookie}},
       kCrossSite},
      {"cross-site, nothing", "/api/x", {{"Sec-Fetch-Site", "cross-site"}}, kCrossSite},
      {"unknown value",
       "/api/x",
       {{"Sec-Fetch-Site", "Same-Origin"}, {"X-QuoVenk-Token", good}},
       kCrossSite},
  };
  Access access(kToken, kPort);
  for (const auto& c : kCases) {
    FakeRequest req("GET", c.target);
    for (const auto& [k, v] : c.headers) req.request.headers.Add(k, v);
    EXPECT_EQ(access.Judge(req.request), c.verdict) << c.name;
  }
}

// How a request proved the token, as scripts are told, and which values carry it.
TEST(AccessTest, CredentialsAndWhereTheTokenIs) {
  const std::string good = kToken;
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<const char*, std::string>> headers;
    Proof proof;
    const char* user;
  };
  const Case kCases[] = {
      {"header", "/x", {{"X-QuoVenk-Token", good}}, Proof::kHeader, ""},
      {"query", "/x?qv=" + good, {}, Proof::kQuery, ""},
      {"bearer", "/x", {{"Authorization", "Bearer " + good}}, Proof::kBearer, ""},
      {"basic", "/x", {{"Authorization", "Basic " + basic("git:" + good)}}, Proof::kBasic, "git"},
      {"browser basic before the cookie",
       "/x",
       {{"Sec-Fetch-Site", "same-origin"},
        {"Cookie", "quovenk_host=" + good},
        {"Authorization", "Basic " + basic("me:" + good)}},
       Proof::kBasic,
       "me"},
      {"cookie", "/x", {{"Cookie", "quovenk_host=" + good}}, Proof::kCookie, ""},
      {"header before the cookie",
       "/x",
       {{"Cookie", "quovenk_host=" + good}, {"X-QuoVenk-Token", good}},
       Proof::kHeader,
       ""},
      {"nothing", "/x", {{"Authorization", "Basic " + basic("git:no")}}, Proof::kNone, ""},
  };
  Access access(kToken, kPort);
  for (const auto& c : kCases) {
    FakeRequest req("GET", c.target);
    for (const auto& [k, v] : c.headers) req.request.headers.Add(k, v);
    Credential got = access.CredentialFromRequest(req.request);
    EXPECT_EQ(got.proof, c.proof) << c.name;
    EXPECT_EQ(got.user, c.user) << c.name;
  }

  struct Carried {
    std::string authorization;
    bool carries;
  };
  const Carried kValues[] = {
      {"Bearer " + good, true},
      {"bearer " + good, true},
      {"Token  " + good, true},
      {"Basic " + basic("a:" + good), true},
      {good, true},
      {"Basic " + basic("a:b"), false},
      {"Bearer " + good + "x", false},
      {"", false},
  };
  for (const auto& v : kValues) {
    EXPECT_EQ(access.CarriesToken(v.authorization), v.carries) << v.authorization;
  }

  for (auto [name, token] : {std::pair{"quovenk_host", true},
                             {"quovenk_host_8080", true},
                             {"quovenk_host_", false},
                             {"quovenk_host_8x", false},
                             {"quovenk_hostx", false},
                             {"Quovenk_host", false},
                             {"qv", false}}) {
    EXPECT_EQ(IsTokenCookie(name), token) << name;
  }
}

TEST(AccessTest, CookieForms) {
  const std::string good = kToken;
  const std::string bad(32, 'f');
  struct Case {
    std::vector<std::string> cookieHeaders;
    bool authorised;
  };
  const Case kCases[] = {
      {{"quovenk_host=" + good}, true},
      {{"quovenk_host_41234=" + good}, true},
      {{"quovenk_host_41234=\"" + good + "\""}, true},
      // Another page of the host set a cookie of either name: the port's own still counts.
      {{"quovenk_host=" + bad + "; quovenk_host_41234=" + good}, true},
      {{"quovenk_host_41234=" + bad + "; quovenk_host_41234=" + good}, true},
      {{"a=1", "quovenk_host_41234=" + good}, true},
      // The shared name: only the first one counts.
      {{"quovenk_host=" + bad + "; quovenk_host=" + good}, false},
      {{"quovenk_host=" + bad, "quovenk_host=" + good}, false},
      {{"quovenk_host=" + good + "x"}, false},
      // Another instance's name, or a near one.
      {{"quovenk_host_9999=" + good}, false},
      {{"quovenk_host_4123=" + good}, false},
      {{"quovenk_host_41234x=" + good}, false},
      {{"quovenk_host_41234=" + good.substr(1)}, false},
      {{}, false},
  };
  Access access(kToken, kPort);
  for (const auto& c : kCases) {
    FakeRequest req("GET", "/api/x");
    std::string shown;
    for (const auto& h : c.cookieHeaders) {
      req.request.headers.Add("Cookie", h);
      shown += "[" + h + "]";
    }
    EXPECT_EQ(access.CookieFromRequest(req.request), c.authorised) << shown;
  }

  FakeRequest portless("GET", "/api/x");
  portless.request.headers.Add("Cookie", "quovenk_host_0=" + good);
  EXPECT_FALSE(Access(kToken, 0).CookieFromRequest(portless.request));
}

TEST(AccessTest, CookiesHandedOut) {
  const std::string attributes = "; Path=/; HttpOnly; SameSite=Lax";
  EXPECT_EQ(Access(kToken, kPort).Cookies(),
            (std::vector<std::string>{std::string("quovenk_host=") + kToken + attributes,
                                      std::string("quovenk_host_41234=") + kToken + attributes}));
  EXPECT_EQ(Access(kToken, 0).Cookies(),
            (std::vector<std::string>{std::string("quovenk_host=") + kToken + attributes}));
}

}  // namespace
}  // namespace server

namespace server {
namespace {

TEST(AccessTest, NewTokenIsFreshHexThatTheGuardAccepts) {
  auto a = NewToken();
  auto b = NewToken();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
  Access access(*a, 0);
  EXPECT_TRUE(access.Matches(*a));
  EXPECT_FALSE(access.Matches(*b));
}

}  // namespace
}  // namespace server
