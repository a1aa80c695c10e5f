#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/connection.h"

namespace http {
namespace {

// Echoes what the server saw of the request, reading the body under a limit of 16 bytes.
void echoHandler(ResponseWriter& w, const Request& r) {
  if (r.path == "/throw") throw std::runtime_error("boom");
  if (r.path == "/log") base::Log("the reply could not be written");
  if (r.path == "/big") {
    w.header().Set("Content-Type", "text/plain");
    w.Write(std::string(200 * 1024, 'b'));
    return;
  }
  if (r.path == "/framing") {
    // What a CGI script may say about framing: a wrong length, its own transfer coding, an
    // informational status.
    std::string mode = r.QueryValue("mode");
    if (mode == "long") w.header().Set("Content-Length", "3");
    if (mode == "short") w.header().Set("Content-Length", "10");
    if (mode == "te") w.header().Set("Transfer-Encoding", "chunked");
    if (mode == "info") w.WriteHeader(103);
    if (mode == "switch") w.WriteHeader(101);
    // A value that would end its line and start a field of its own.
    if (mode == "split") w.header().Set("X-Note", "a\r\nSet-Cookie: x=1\nb\r");
    w.header().Set("Content-Type", "text/plain");
    w.Write("hello");
    return;
  }
  if (r.path == "/version") {
    w.Write("HTTP/1." + std::to_string(r.versionMinor));
    return;
  }
  if (r.path == "/limited") r.body.SetLimit(16);
  auto body = r.body.ReadAll();
  w.header().Set("Content-Type", "text/plain");
  w.Write(r.method + " " + r.path + " q=" + r.rawQuery + " host=" + r.host +
          " body=" + (body ? *body : "error: " + body.error()));
}

// How long a test waits for the server to answer and close when the client keeps its side open.
constexpr timeval kReplyLimit = {.tv_sec = 30, .tv_usec = 0};

// Sends `input` on a fresh connection, closes the sending side (unless `closeInput` is false:
// then the server must end the exchange by itself, within kReplyLimit) and returns all the
// server wrote until it closed.
std::string exchange(const std::string& input, bool closeInput = true) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &kReplyLimit, sizeof kReplyLimit);
  std::thread server(
      [fd = fds[0]] { ServeConnection(base::UniqueFd(fd), "127.0.0.1:1", echoHandler); });
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = send(fds[1], input.data() + off, input.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  if (closeInput) shutdown(fds[1], SHUT_WR);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fds[1], buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  if (n < 0) {
    ADD_FAILURE() << "no end of the reply within the limit; got: " << out.substr(0, 200);
    shutdown(fds[1], SHUT_RDWR);  // lets the server's read end
  }
  server.join();
  close(fds[1]);
  return out;
}

// Waits (up to the reply limit) until `budget` holds at least `bytes`.
bool WaitForHeld(const HeadBudget& budget, size_t bytes) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kReplyLimit.tv_sec);
  while (budget.used() < bytes) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(ConnectionTest, KeepAliveServesRequestsInTurn) {
  std::string out = exchange(
      "GET /a%20b?x=1 HTTP/1.1\r\nHost: h:1\r\n\r\n"
      "POST /p HTTP/1.1\r\nHost: h:1\r\nContent-Length: 5\r\n\r\nhello"
      "POST /c HTTP/1.1\r\nHost: h:1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
      "world\r\n0\r\n\r\n");
  EXPECT_EQ(count(out, "HTTP/1.1 200 OK\r\n"), 3u) << out;
  EXPECT_NE(out.find("GET /a b q=x=1 host=h:1 body="), std::string::npos);
  EXPECT_NE(out.find("POST /p q= host=h:1 body=hello"), std::string::npos);
  EXPECT_NE(out.find("POST /c q= host=h:1 body=hello world"), std::string::npos);
  EXPECT_NE(out.find("\r\nDate: "), std::string::npos);
  EXPECT_NE(out.find("\r\nContent-Length: 29\r\n"), std::string::npos) << out;
}

TEST(ConnectionTest, HeadGetsLengthWithoutBody) {
  std::string out = exchange("HEAD /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Content-Length: 23\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
}

TEST(ConnectionTest, LongUndeclaredReplyIsChunked) {
  std::string out = exchange("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n0\r\n\r\n"));
  EXPECT_EQ(count(out, "b"), 200u * 1024);
}

// A refused head gets one reply and the connection ends; the request parser's own tests hold
// the cases of what is refused.
TEST(ConnectionTest, RefusedRequestsGetOneReply) {
  struct Case {
    const char* name;
    std::string input;
    const char* status;
  };
  const Case kCases[] = {
      {"garbage", "NONSENSE\r\n\r\n", "HTTP/1.1 400 "},
      {"no host", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"oversized header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  for (const auto& c : kCases) {
    std::string out = exchange(c.input);
    EXPECT_TRUE(out.starts_with(c.status)) << c.name << ": " << out.substr(0, 80);
    EXPECT_EQ(count(out, "HTTP/1.1"), 1u) << c.name;
  }
}

// How request heads are framed: empty lines before a request line are skipped, lines may end
// in a bare LF, HTTP/1.x above 1.1 is served as 1.1. The client keeps its side open, so a head
// the server cannot frame shows as a missing reply instead of a 400 at the end of the input.
TEST(ConnectionTest, HeadFramingRules) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> replies;  // the status lines, in order
    std::vector<std::string> bodies;   // found in the output
  };
  const std::string last = "GET /version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const Case kCases[] = {
      {"empty lines first", "\r\n\n\r\n" + last, {"HTTP/1.1 200 OK"}, {"HTTP/1.1"}},
      {"CRLF after a body",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello\r\n" + last,
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
       {"POST /p q= host=x body=hello", "HTTP/1.1"}},
      {"bare LF lines",
       "POST /lf?a=1 HTTP/1.1\nHost: h\nContent-Length: 2\n\nhi" + last,
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
       {"POST /lf q=a=1 host=h body=hi"}},
      {"CRLF lines, bare LF end",
       "GET /e HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\n",
       {"HTTP/1.1 200 OK"},
       {"GET /e q= host=h body="}},
      {"bare LF lines, CRLF end",
       "GET /f HTTP/1.1\nHost: h\nConnection: close\n\r\n",
       {"HTTP/1.1 200 OK"},
       {"GET /f q= host=h body="}},
      {"minor version above 1",
       "GET /version HTTP/1.2\r\nHost: x\r\n\r\n" + last,
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
       {"HTTP/1.1HTTP/", "Content-Length: 8\r\n"}},
      {"HTTP/1.0", "GET /version HTTP/1.0\r\n\r\n", {"HTTP/1.1 200 OK"}, {"HTTP/1.0"}},
      {"major version 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", {"HTTP/1.1 400 "}, {}},
      {"major version 0", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", {"HTTP/1.1 400 "}, {}},
      {"bare CR", "GET / HTTP/1.1\rHost: x\r\n\r\n", {"HTTP/1.1 400 "}, {}},
      {"LF CR in a field", "GET / HTTP/1.1\nHost: x\n\rX: y\n\n", {"HTTP/1.1 400 "}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = exchange(c.input, /*closeInput=*/false);
    size_t at = 0;
    for (const std::string& status : c.replies) {
      at = out.find(status, at);
      ASSERT_NE(at, std::string::npos) << status << " in " << out;
      ++at;
    }
    EXPECT_EQ(count(out, "HTTP/1.1 "), c.replies.size()) << out;
    for (const std::string& body : c.bodies) EXPECT_NE(out.find(body), std::string::npos) << out;
  }
  // Empty lines alone are no request: nothing is answered.
  EXPECT_EQ(exchange("\r\n\n\r\n\r"), "");
}

TEST(ConnectionTest, BodyOverTheLimitClosesAfterTheReply) {
  std::string out = exchange("POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" +
                             std::string(40, 'z') + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("body=error: http: request body too large"), std::string::npos) << out;
  EXPECT_EQ(out.find("/next"), std::string::npos) << out;
}

TEST(ConnectionTest, HandlerFramingCannotDesynchroniseTheConnection) {
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string longer = exchange("GET /framing?mode=long HTTP/1.1\r\nHost: x\r\n\r\n" + next);
  EXPECT_TRUE(longer.ends_with("\r\n\r\nhel")) << longer;
  std::string shorter = exchange("GET /framing?mode=short HTTP/1.1\r\nHost: x\r\n\r\n" + next);
  EXPECT_TRUE(shorter.ends_with("\r\n\r\nhello")) << shorter;
  EXPECT_EQ(count(shorter, "HTTP/1.1"), 1u);

  std::string te = exchange("GET /framing?mode=te HTTP/1.1\r\nHost: x\r\n\r\n" + next);
  EXPECT_EQ(count(te, "HTTP/1.1 200 OK"), 2u) << te;
  EXPECT_NE(te.find("Content-Length: 5\r\n"), std::string::npos) << te;
  EXPECT_EQ(te.find("chunked"), std::string::npos) << te;

  std::string info =
      exchange("GET /framing?mode=info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(info.starts_with("HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\n")) << info;
  EXPECT_TRUE(info.ends_with("hello"));
  // An HTTP/1.0 client knows no informational replies.
  std::string old = exchange("GET /framing?mode=info HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(old.starts_with("HTTP/1.1 200 OK\r\n")) << old;
  // Nothing here can switch protocols; a client told so would wait for ever.
  std::string switched = exchange("GET /framing?mode=switch HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(switched.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << switched;
  // A line break in a value goes out as a blank: the value stays one field.
  std::string split = exchange("GET /framing?mode=split HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(split.find("\r\nX-Note: a  Set-Cookie: x=1 b \r\n"), std::string::npos) << split;
  EXPECT_EQ(split.find("\nSet-Cookie"), std::string::npos) << split;
}

TEST(ConnectionTest, EndlessChunkLineIsRefused) {
  // The parser holds a chunk-size line until it ends; this one never does.
  std::string out =
      exchange("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=" +
               std::string(3 << 20, 'a'));
  EXPECT_NE(out.find("body=error: chunk header or trailer too large"), std::string::npos)
      << out.substr(0, 300);
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out.substr(0, 300);
}

TEST(ConnectionTest, ExpectContinueAndHandlerFailure) {
  std::string out = exchange(
      "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi"
      "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << out;
  EXPECT_NE(out.find("body=hi"), std::string::npos);
  EXPECT_NE(out.find("HTTP/1.1 500 "), std::string::npos) << out;
}

// A request head that stops coming gets 408 and the connection closes once the head's time is
// up; an idle kept-alive connection waits as long as it likes, and a head that arrives in
// pieces within the time is served.
TEST(ConnectionTest, StalledHeadIsClosedAfterItsTime) {
  constexpr auto kShortDeadline = std::chrono::milliseconds(500);
  constexpr auto kGenerous = std::chrono::seconds(30);  // for the server's reply or close
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread server([fd = fds[0], kShortDeadline] {
    ServeConnection(base::UniqueFd(fd), "127.0.0.1:1", echoHandler,
                    {.headDeadline = kShortDeadline});
  });
  base::UniqueFd client(fds[1]);
  timeval tv{.tv_sec = std::chrono::seconds(kGenerous).count(), .tv_usec = 0};
  setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto send = [&](std::string_view bytes) {
    return ::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  };
  // Reads until `until` has arrived or the connection ends.
  std::string out;
  auto readUntil = [&](std::string_view until) {
    char buf[4096];
    while (out.find(until) == std::string::npos) {
      ssize_t n = recv(client.get(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  };

  ASSERT_TRUE(send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(readUntil("body="));
  // Idle for longer than a head may take: the connection stays.
  std::this_thread::sleep_for(2 * kShortDeadline);
  ASSERT_TRUE(send("GET /two HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(kShortDeadline / 3);
  ASSERT_TRUE(send("st: x\r\n\r\n"));
  ASSERT_TRUE(readUntil("GET /two"));
  // A head that stops halfway.
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(send("GET /three HTTP/1.1\r\nHost: x\r\nX-Never-"));
  EXPECT_FALSE(readUntil("never in the reply"));
  server.join();
  EXPECT_GE(std::chrono::steady_clock::now() - stalled, kShortDeadline);
  EXPECT_NE(out.find("HTTP/1.1 408 Request Timeout\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("/three"), std::string::npos) << out;
}

}  // namespace
}  // namespace http

namespace http {
namespace {

// One server connection on a socket pair, run on a thread with the given options; the client
// end reads with a generous limit, so a server that never ends the exchange fails the test.
class Served {
 public:
  Served(ConnectionOptions options, Handler handler = echoHandler) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_.Reset(fds[1]);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &kReplyLimit, sizeof kReplyLimit);
    server_ = std::thread([fd = fds[0], options, handler = std::move(handler)] {
      ServeConnection(base::UniqueFd(fd), "127.0.0.1:1", handler, options);
    });
  }
  ~Served() {
    ::shutdown(client_.get(), SHUT_RDWR);
    if (server_.joinable()) server_.join();
  }
  bool Send(std::string_view bytes) {
    return ::send(client_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the server closes; nullopt when it does not within kReplyLimit.
  std::optional<std::string> ReadToClose() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(client_.get(), buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    if (n < 0) return std::nullopt;
    return out;
  }
  // Reads until `until` has arrived; false when the connection ends first.
  bool ReadUntil(std::string_view until) {
    char buf[4096];
    while (seen_.find(until) == std::string::npos) {
      ssize_t n = recv(client_.get(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      seen_.append(buf, size_t(n));
    }
    return true;
  }
  // Waits for the server's side to end by itself.
  void Join() { server_.join(); }

 private:
  base::UniqueFd client_;
  std::thread server_;
  std::string seen_;
};

constexpr auto kShort = std::chrono::milliseconds(300);

// A connection that never sends a byte, and a kept-alive one that never sends its next
// request, are closed without a reply once their time is up.
TEST(ConnectionTest, SilentConnectionsAreClosed) {
  {
    Served s({.headDeadline = kShort});
    EXPECT_EQ(s.ReadToClose(), "");
  }
  {
    Served s({.idleTimeout = kShort});
    ASSERT_TRUE(s.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(s.ReadUntil("body="));
    auto rest = s.ReadToClose();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->find("HTTP/1.1"), std::string::npos) << *rest;
  }
}

// A client that stops reading makes the handler's writes fail once one has made no progress
// for the write limit, and the connection ends.
TEST(ConnectionTest, WriteWithoutProgressEndsTheConnection) {
  std::atomic<bool> writeFailed{false};
  Served s({.writeTimeout = kShort}, [&](ResponseWriter& w, const Request&) {
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 1024; ++i) {
      if (!w.Write(chunk)) {
        writeFailed = true;
        return;
      }
    }
  });
  ASSERT_TRUE(s.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  s.Join();  // the client has read nothing
  EXPECT_TRUE(writeFailed);
}

// Heads that stop coming hold at most the budget together: the head that would pass it gets
// 503 and its connection closes, while one within it is still read. A head of more than 64 KiB
// gets 431.
TEST(ConnectionTest, HeadsHaveALimitAndABudget) {
  HeadBudget budget(100 * 1024);
  const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60 * 1024, 'a');
  Served first({.headBudget = &budget});
  ASSERT_TRUE(first.Send(partial));
  ASSERT_TRUE(WaitForHeld(budget, partial.size()));
  {
    Served second({.headBudget = &budget});
    ASSERT_TRUE(second.Send(partial));
    auto out = second.ReadToClose();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->starts_with("HTTP/1.1 503 ")) << out->substr(0, 80);
  }
  ASSERT_TRUE(first.Send("\r\n\r\n"));
  EXPECT_TRUE(first.ReadUntil("body="));
  EXPECT_EQ(budget.used(), 0u);

  std::string over =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  std::string out = exchange(over);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431 ")) << out.substr(0, 80);
}

// A line logged while a request is answered names its method, its path without the query (which
// may hold the token) and the client's port.
TEST(ConnectionTest, LogLinesNameTheRequest) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int saved = dup(2);
  dup2(fileno(file), 2);
  std::string out = exchange("POST /log?qv=secret HTTP/1.1\r\nHost: x\r\n\r\n");
  dup2(saved, 2);
  close(saved);
  std::rewind(file);
  char line[4096] = "";
  ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
  std::fclose(file);
  EXPECT_TRUE(std::string_view(line).ends_with(
      " the reply could not be written (POST /log, client port 1)\n"))
      << line;
}

}  // namespace
}  // namespace http
