#include "http/replies.h"
#include "http/router.h"

#include <gtest/gtest.h>

#include "test_support/fake_http.h"

namespace http {
namespace {

using testing::FakeRequest;
using testing::RecordingWriter;

Router fourRoutes(std::string& hit) {
  Router mux;
  for (std::string pattern : {"/api/info", "/api/", "/cgi-bin/", "/"}) {
    mux.Handle(pattern, [&hit, pattern](ResponseWriter& w, const Request&) {
      hit = pattern;
      w.WriteHeader(200);
    });
  }
  return mux;
}

TEST(RouterTest, MostSpecificPatternWins) {
  struct Case {
    const char* target;
    const char* route;
  };
  constexpr Case kCases[] = {
      {"/api/info", "/api/info"}, {"/api/info/", "/api/"},   {"/api/", "/api/"},
      {"/api/exec", "/api/"},     {"/cgi-bin/x.sh", "/cgi-bin/"}, {"/API/info", "/"},
      {"/", "/"},                 {"/js/main.js", "/"},      {"/cgi-bin/%2e%2e", "/cgi-bin/"},
  };
  for (const auto& c : kCases) {
    std::string hit;
    Router mux = fourRoutes(hit);
    FakeRequest req("GET", c.target);
    RecordingWriter w;
    mux.ServeHTTP(w, req.request);
    EXPECT_EQ(hit, c.route) << c.target;
    EXPECT_EQ(w.code(), 200) << c.target;
  }
}

TEST(RouterTest, RedirectsUncleanPathsAndSubtreeRoots) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  constexpr Case kCases[] = {
      {"POST", "/api//exec?x=1", "/api/exec?x=1"},
      {"POST", "/api/x/../exec", "/api/exec"},
      {"GET", "/a/./b/", "/a/b/"},
      {"GET", "/api", "/api/"},
      {"GET", "/cgi-bin?q=%20", "/cgi-bin/?q=%20"},
      {"GET", "/..", "/"},
  };
  for (const auto& c : kCases) {
    std::string hit;
    Router mux = fourRoutes(hit);
    FakeRequest req(c.method, c.target);
    RecordingWriter w;
    mux.ServeHTTP(w, req.request);
    EXPECT_EQ(w.code(), 307) << c.target;
    EXPECT_EQ(w.sentHeaders().Get("Location"), c.location) << c.target;
    EXPECT_EQ(hit, "") << c.target;
    bool htmlBody = std::string_view(c.method) == "GET";
    EXPECT_EQ(w.body().find(c.location) != std::string::npos, htmlBody) << c.target;
  }
}

TEST(RouterTest, ErrorPageIsPlainText) {
  RecordingWriter w;
  ReplyError(w, "404 page not found", 404);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.sentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeaders().Get("X-Content-Type-Options"), "nosniff");
}

TEST(QueryTest, FormDecoding) {
  auto pairs = ParseQuery("path=a+b%2Bc&x&bad=%zz&path=second&semi=1;2");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"path", "a b+c"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"x", ""}));
  EXPECT_EQ(pairs[2].second, "second");
  FakeRequest req("GET", "/api/fs/list?path=a+b&path=c");
  EXPECT_EQ(req.request.QueryValue("path"), "a b");
  EXPECT_EQ(req.request.QueryValue("none"), "");
}

TEST(HeadersTest, CanonicalNamesAndCaseInsensitiveLookup) {
  EXPECT_EQ(CanonicalName("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalName("x-quovenk-TOKEN"), "X-Quovenk-Token");
  EXPECT_EQ(CanonicalName("bad name"), "bad name");
  Headers h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  EXPECT_EQ(h.Values("SET-COOKIE").size(), 2u);
  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Get("set-cookie"), "c=3");
  EXPECT_EQ(h.fields().front().first, "Set-Cookie");
}

TEST(BodyTest, LimitCountsOnlyTheBytesRead) {
  FakeRequest exact("POST", "/", std::string(10, 'x'));
  exact.request.body.SetLimit(10);
  auto all = exact.request.body.ReadAll();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 10u);
  EXPECT_FALSE(exact.tooLarge);

  FakeRequest over("POST", "/", std::string(11, 'x'));
  over.request.body.SetLimit(10);
  auto failed = over.request.body.ReadAll();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), kBodyTooLarge);
  EXPECT_TRUE(over.tooLarge);
}

}  // namespace
}  // namespace http
