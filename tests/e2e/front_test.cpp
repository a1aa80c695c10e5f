// The HTTP front over a real socket: the printed URL, the token cookie, redirects of unclean
// paths as sent, static files, bad requests that leave the server serving, and the descriptor
// limit.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

struct Server {
  Server() {
    MakeAppFolder(app.path());
    WriteFile(app / "sub/page.txt", "in a sub-folder\n");
    process.emplace(ProcessOptions{
        .args = {"-port", "0", "-no-browser", "-dir", app.path()},
        .env = {{"XDG_CONFIG_HOME", config.path()}, {"DISPLAY", std::nullopt}},
    });
    banner = process->WaitForBanner();
  }

  TempDir app;
  TempDir config;
  std::optional<Process> process;
  std::optional<Banner> banner;
};

TEST(FrontTest, PrintedUrlGivesTheCookieThatAuthorisesThePage) {
  Server s;
  ASSERT_TRUE(s.banner);
  int port = s.banner->port;
  auto first = RoundTrip(
      port, BuildRequest("GET", "/?qv=" + s.banner->token, port, {{"Sec-Fetch-Site", "none"}}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, kIndexHtml);
  EXPECT_EQ(first->Header("Content-Type"), "text/html; charset=utf-8");
  std::vector<std::string> cookies;
  for (const auto& [name, value] : first->headers) {
    if (name == "Set-Cookie") cookies.push_back(value);
  }
  const std::string attributes = "; Path=/; HttpOnly; SameSite=Lax";
  const std::string portCookie = "quovenk_host_" + std::to_string(port);
  EXPECT_EQ(cookies, (std::vector<std::string>{"quovenk_host=" + s.banner->token + attributes,
                                               portCookie + "=" + s.banner->token + attributes}));
  EXPECT_EQ(first->Header("Cache-Control"), "no-store");
  EXPECT_EQ(first->Header("Referrer-Policy"), "same-origin");

  auto api = RoundTrip(port, BuildRequest("GET", "/api/utilities", port,
                                          {{"Cookie", "quovenk_host=" + s.banner->token},
                                           {"Sec-Fetch-Site", "same-origin"}}));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  EXPECT_EQ(api->body, "{\"utilities\":[]}\n");
  EXPECT_EQ(api->Header("Cache-Control"), "no-store");
  EXPECT_FALSE(api->Header("Set-Cookie"));

  // The port's own cookie is enough, even behind a wrong shared one set by another instance.
  auto own = RoundTrip(
      port, BuildRequest("GET", "/api/utilities", port,
                         {{"Cookie", "quovenk_host=" + std::string(32, '0') + "; quovenk_host_" +
                                         std::to_string(port) + "=" + s.banner->token},
                          {"Sec-Fetch-Site", "same-origin"}}));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);

  auto refused = RoundTrip(port, BuildRequest("GET", "/api/utilities", port));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

// The name a request is addressed to, as it comes over the wire: in the Host header, or in
// the target's authority, which stands in for it.
TEST(FrontTest, OnlyLoopbackNamesAreServed) {
  Server s;
  ASSERT_TRUE(s.banner);
  int port = s.banner->port;
  std::string p = std::to_string(port);
  struct Case {
    std::string request;
    int status;
    std::string body;  // empty: not compared
  };
  const Case kCases[] = {
      {"GET /api/info HTTP/1.0\r\n\r\n", 200, ""},
      {"GET /api/info HTTP/1.1\r\nHost: LocalHost:" + p + "\r\nConnection: close\r\n\r\n", 200, ""},
      {"GET /api/info HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n", 403,
       "{\"error\":\"host not allowed: evil.example:" + p + "\"}\n"},
      {"GET /?qv=" + s.banner->token + " HTTP/1.0\r\nHost: evil.example\r\n\r\n", 403,
       "{\"error\":\"host not allowed: evil.example\"}\n"},
      {"GET http://evil.example:" + p + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 403,
       "{\"error\":\"host not allowed: evil.example:" + p + "\"}\n"},
  };
  for (const auto& c : kCases) {
    auto r = RoundTrip(port, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.request;
    }
    EXPECT_FALSE(r->Header("Set-Cookie")) << c.request;
    EXPECT_EQ(r->Header("Referrer-Policy"), "same-origin") << c.request;
  }
}

TEST(FrontTest, UncleanPathsAreRedirectedAsSent) {
  Server s;
  ASSERT_TRUE(s.banner);
  int port = s.banner->port;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  constexpr Case kCases[] = {
      {"POST", "/api//exec?x=%41", 307, "/api/exec?x=%41"},
      {"POST", "/api/x/../exec", 307, "/api/exec"},
      {"GET", "/api", 307, "/api/"},
      {"GET", "/cgi-bin?a=1", 307, "/cgi-bin/?a=1"},
      {"GET", "/sub/./page.txt", 307, "/sub/page.txt"},
      {"GET", "/../../etc/passwd", 307, "/etc/passwd"},
      {"GET", "/index.html?v=2", 301, "./?v=2"},
      {"GET", "/sub", 301, "sub/"},
      {"GET", "/sub/page.txt/", 301, "../page.txt"},
  };
  for (const auto& c : kCases) {
    auto r = RoundTrip(port, BuildRequest(c.method, c.target, port));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->Header("Location"), c.location) << c.target;
  }
}

TEST(FrontTest, StaticFilesAndTheirErrors) {
  Server s;
  ASSERT_TRUE(s.banner);
  int port = s.banner->port;
  auto listing = RoundTrip(port, BuildRequest("GET", "/sub/", port));
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_NE(listing->body.find("page.txt"), std::string::npos);

  auto missing = RoundTrip(port, BuildRequest("GET", "/nope.txt", port));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(missing->Header("X-Content-Type-Options"), "nosniff");

  auto crossSite = RoundTrip(
      port, BuildRequest("GET", "/sub/page.txt", port, {{"Sec-Fetch-Site", "cross-site"}}));
  ASSERT_TRUE(crossSite);
  EXPECT_EQ(crossSite->status, 403);
  EXPECT_EQ(crossSite->body, "{\"error\":\"cross-site request rejected\"}\n");

  auto sameSite = RoundTrip(
      port, BuildRequest("GET", "/sub/page.txt", port, {{"Sec-Fetch-Site", "same-site"}}));
  ASSERT_TRUE(sameSite);
  EXPECT_EQ(sameSite->status, 200);
  EXPECT_EQ(sameSite->body, "in a sub-folder\n");

  auto range =
      RoundTrip(port, BuildRequest("GET", "/sub/page.txt", port, {{"Range", "bytes=3-3"}}));
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "a");
}

TEST(FrontTest, BadRequestsLeaveTheServerServing) {
  Server s;
  ASSERT_TRUE(s.banner);
  int port = s.banner->port;
  const std::string kBad[] = {
      "THIS IS NOT HTTP\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(2 << 20, 'h') + "\r\n\r\n",
      "POST /api/exec HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
      "4\r\n\r\n0\r\n\r\n",
      // A body in an encoding the server cannot read must not be taken for the next request.
      "POST /api/info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
      "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /api/info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      // Single fields larger than the parser's field store, though the header block is far
      // below its limit: a value, a name, and a trailer after a chunked body.
      "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(70000, 'c') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": 1\r\n\r\n",
      "POST /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\nX-Trailer: " +
          std::string(70000, 't') + "\r\n\r\n",
  };
  const int kStatus[] = {400, 431, 400, 400, 400, 501, 431, 431, 200};
  for (size_t i = 0; i < std::size(kBad); ++i) {
    auto r = RoundTrip(port, kBad[i]);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, kStatus[i]) << i;
  }

  // A client that sends half a request and stays: the others are served meanwhile.
  Connection stuck(port);
  ASSERT_TRUE(stuck.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Part"));

  Connection c(port);
  ASSERT_TRUE(c.Send(BuildRequest("GET", "/sub/page.txt", port) + BuildRequest("HEAD", "/", port)));
  auto get = c.ReadResponse();
  auto head = c.ReadResponse(/*headRequest=*/true);
  ASSERT_TRUE(get && head);
  EXPECT_EQ(get->body, "in a sub-folder\n");
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(kIndexHtml.size()));
}

// With no room for another connection thread, the connections beyond it are dropped and the
// server goes on; it does not end.
TEST(FrontTest, NoThreadForAConnectionDropsOnlyThatConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs far more address space than the limit";
#else
  TempDir app;
  TempDir config;
  MakeAppFolder(app.path());
  // Room for the libraries, the heaps and a few 8 MiB thread stacks, not for 64 of them.
  Process server(ProcessOptions{
      .binary = "/usr/bin/prlimit",
      .args = {"--as=" + std::to_string(200 << 20), QV_BINARY, "-port", "0", "-no-browser", "-dir",
               app.path()},
      .env = {{"XDG_CONFIG_HOME", config.path()}, {"DISPLAY", std::nullopt}},
  });
  auto banner = server.WaitForBanner();
  ASSERT_TRUE(banner);
  {
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 64; ++i) {
      idle.push_back(std::make_unique<Connection>(banner->port));
      ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Part"));
    }
    EXPECT_TRUE(server.WaitForStderr("http: cannot serve connection: "));
  }
  // The idle connections are gone, and their threads with them.
  bool served = WaitFor(
      [&] {
        auto r = RoundTrip(banner->port, BuildRequest("GET", "/api/info", banner->port));
        return r && r->status == 200;
      },
      kEventLimit);
  EXPECT_TRUE(served) << server.Stderr();
  EXPECT_FALSE(server.WaitExit(std::chrono::milliseconds(0)));
#endif
}

// The server under a descriptor limit of `soft` (and `hard`), as `prlimit` sets it.
struct LimitedServer {
  LimitedServer(rlim_t soft, rlim_t hard) {
    MakeAppFolder(app.path());
    process.emplace(ProcessOptions{
        .binary = "/usr/bin/prlimit",
        .args = {"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), QV_BINARY,
                 "-port", "0", "-no-browser", "-dir", app.path()},
        .env = {{"XDG_CONFIG_HOME", config.path()}, {"DISPLAY", std::nullopt}},
    });
    banner = process->WaitForBanner();
  }
  std::optional<Response> Post(std::string_view target, std::string_view body) const {
    return RoundTrip(banner->port, BuildRequest("POST", target, banner->port,
                                                {{"X-QuoVenk-Token", banner->token}}, body));
  }

  TempDir app;
  TempDir config;
  std::optional<Process> process;
  std::optional<Banner> banner;
};

// Idle connections hold one descriptor each in the server.
std::vector<std::unique_ptr<Connection>> openIdle(int port, int count) {
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < count; ++i) idle.push_back(std::make_unique<Connection>(port));
  return idle;
}

// The server raises its soft descriptor limit to the hard one, so more connections than the
// limit it started with are served at once; the commands it runs get that limit back.
TEST(FrontTest, DescriptorLimitIsRaisedAndChildrenGetTheOriginal) {
  constexpr rlim_t kSoft = 256;
  constexpr rlim_t kHard = 2048;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kHard) GTEST_SKIP() << "the test's hard limit is below " << kHard;
  // Room for this side's ends of the connections.
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  LimitedServer server(kSoft, kHard);
  ASSERT_TRUE(server.banner);
  auto exec = server.Post("/api/exec", R"({"command":"ulimit -Sn; ulimit -Hn"})");
  ASSERT_TRUE(exec);
  EXPECT_TRUE(exec->body.starts_with(R"({"stdout":"256\n2048\n")")) << exec->body;
  auto shell = server.Post("/cgi-bin/shell.py", R"({"command":"ulimit -Sn"})");
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->body, "256\n");

  // Serving has begun once a reply has come, and the limit is raised before it.
  // "Max open files            2048                 2048                 files"
  std::string limits =
      ReadFile("/proc/" + std::to_string(server.process->pid()) + "/limits").value_or("");
  std::istringstream line(limits.substr(std::min(limits.find("Max open files"), limits.size())));
  std::string max, open, files, soft, hard;
  line >> max >> open >> files >> soft >> hard;
  EXPECT_EQ(soft + " " + hard, "2048 2048") << limits;

  auto idle = openIdle(server.banner->port, static_cast<int>(kSoft) + 100);
  auto info = RoundTrip(server.banner->port, BuildRequest("GET", "/api/info", server.banner->port));
  ASSERT_TRUE(info) << "no reply with " << idle.size() << " idle connections open";
  EXPECT_EQ(info->status, 200);
}

// Connections that each showed the token once and stay open, as many as there are descriptors
// free in the server (whose reserve never closes them); nullopt when one got no reply.
std::optional<std::vector<std::unique_ptr<Connection>>> openTrusted(const LimitedServer& server,
                                                                    int count) {
  std::vector<std::unique_ptr<Connection>> trusted;
  for (int i = 0; i < count; ++i) {
    trusted.push_back(std::make_unique<Connection>(server.banner->port));
    if (!trusted.back()->Send(BuildRequest("GET", "/api/info", server.banner->port,
                                           {{"X-QuoVenk-Token", server.banner->token}})) ||
        !trusted.back()->ReadResponse()) {
      return std::nullopt;
    }
  }
  return trusted;
}

// Out of descriptors with no idle connection left that never showed the token, the server
// waits before accepting again and logs at most one line a second, saying how many failures
// it stands for; once connections end it serves again.
TEST(FrontTest, AcceptFailuresAreLoggedAtMostOnceASecond) {
  constexpr rlim_t kLimit = 32;  // soft and hard: nothing to raise
  constexpr auto kPressure = std::chrono::seconds(3);
  LimitedServer server(kLimit, kLimit);
  ASSERT_TRUE(server.banner);
  const std::string kLine = "http: Accept error: too many open files; retrying (";
  {
    // Every free descriptor taken by a connection that showed the token, then more.
    ASSERT_TRUE(
        RoundTrip(server.banner->port, BuildRequest("GET", "/api/info", server.banner->port)));
    std::error_code ec;
    int used = 0;
    for (auto it = std::filesystem::directory_iterator(
             "/proc/" + std::to_string(server.process->pid()) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++used;
    }
    auto trusted = openTrusted(server, static_cast<int>(kLimit) - used);
    ASSERT_TRUE(trusted);
    auto idle = openIdle(server.banner->port, 16);
    ASSERT_TRUE(server.process->WaitForStderr(kLine));
    const auto first = std::chrono::steady_clock::now();
    // The failures go on for a while.
    std::this_thread::sleep_for(kPressure);
    const std::vector<std::string> lines = LogMessages(server.process->Stderr());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    int reports = 0;
    int failures = 0;
    for (const std::string& line : lines) {
      if (!line.starts_with(kLine)) continue;
      ++reports;
      int n = std::atoi(line.c_str() + kLine.size());
      EXPECT_GE(n, 1) << line;
      EXPECT_TRUE(line.ends_with(n == 1 ? " failure since the last report)"
                                        : " failures since the last report)"))
          << line;
      failures += n;
    }
    EXPECT_GE(reports, 1);
    EXPECT_LE(reports, static_cast<int>(seconds) + 1) << server.process->Stderr();
    EXPECT_GE(failures, reports);
  }
  bool served = WaitFor([&] {
    auto r = RoundTrip(server.banner->port, BuildRequest("GET", "/api/info", server.banner->port));
    return r && r->status == 200;
  });
  EXPECT_TRUE(served) << server.process->Stderr();
}

}  // namespace
}  // namespace e2e
