#include "server/endpoint.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "server/fs_stat.h"
#include "test_support/fake_http.h"

namespace server {
namespace {

using http::testing::FakeRequest;
using http::testing::RecordingWriter;

// A record of one string member, read from a POST body.
struct nameRequest {
  std::string name;
  std::array<base::json::Field, 1> fields() { return {{{"name", &name}}}; }
};

// Answers with the name, refuses "bad" with 409 and "" with 400.
ApiResult greet(nameRequest& req, const http::Request&) {
  if (req.name == "bad") return std::unexpected(ApiError{409, "no " + req.name});
  if (req.name.empty()) return std::unexpected(ApiError{400, "name is required"});
  base::json::Writer j;
  j.BeginObject().Key("hello").String(req.name).EndObject();
  return j;
}

TEST(EndpointTest, BodyEndpointWritesTheValueOrTheError) {
  struct Case {
    const char* name;
    BodyRules rules;
    const char* method;
    const char* body;
    int status;
    const char* reply;
  };
  const Case kCases[] = {
      {"value", {.limit = -1}, "POST", R"({"name":"x"})", 200, "{\"hello\":\"x\"}\n"},
      {"error keeps its status",
       {.limit = -1},
       "POST",
       R"({"name":"bad"})",
       409,
       "{\"error\":\"no bad\"}\n"},
      {"method", {.limit = -1}, "GET", R"({"name":"x"})", 405, "{\"error\":\"POST required\"}\n"},
      {"reader error", {.limit = -1}, "POST", "", 400, "{\"error\":\"invalid JSON: EOF\"}\n"},
      {"reader error in the endpoint's words",
       {.limit = -1, .unreadable = "name is required"},
       "POST",
       "[",
       400,
       "{\"error\":\"name is required\"}\n"},
      {"limit",
       {.limit = 4},
       "POST",
       R"({"name":"x"})",
       400,
       "{\"error\":\"invalid JSON: http: request body too large\"}\n"},
  };
  for (const auto& c : kCases) {
    FakeRequest req(c.method, "/api/greet", c.body);
    RecordingWriter w;
    BodyEndpoint<nameRequest>(c.rules, greet)(w, req.request);
    EXPECT_EQ(w.code(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.reply) << c.name;
    EXPECT_EQ(w.sentHeaders().Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(w.sentHeaders().Get("Cache-Control"), "no-store") << c.name;
  }
}

TEST(EndpointTest, QueryEndpointReturnsValues) {
  // FSStat is a plain function of the request: its value or error is compared as returned.
  FakeRequest none("GET", "/api/fs/stat");
  EXPECT_EQ(FSStat(none.request), std::unexpected(ApiError{400, "path is required"}));

  FakeRequest missing("GET", "/api/fs/stat?path=%2Fno%2Fsuch%2Fqv-file");
  ApiResult got = FSStat(missing.request);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->str(), R"({"exists":false,"path":"/no/such/qv-file"})");

  FakeRequest below("GET", "/api/fs/stat?path=%2Fetc%2Fpasswd%2Fx");
  EXPECT_EQ(FSStat(below.request),
            std::unexpected(ApiError{400, "lstat /etc/passwd/x: not a directory"}));
}

}  // namespace
}  // namespace server
