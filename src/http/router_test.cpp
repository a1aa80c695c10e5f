#include "http/router.h"
#include "http/replies.h"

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
      {"/api/info", "/api/info"},
      {"/api/info/", "/api/"},
      {"/api/", "/api/"},
      {"/api/exec", "/api/"},
      {"/cgi-bin/x.sh", "/cgi-bin/"},
      {"/API/info", "/"},
      {"/", "/"},
      {"/js/main.js", "/"},
      {"/cgi-bin/%2e%2e", "/cgi-bin/"},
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

}  // namespace
}  // namespace http
