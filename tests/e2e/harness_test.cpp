// The raw HTTP client of the harness against a canned server, so that the end-to-end tests can
// trust what it reports.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// Accepts one connection on 127.0.0.1, reads the request head, writes `reply` and closes.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string got;
      char buf[4096];
      // The whole request, body included: closing with unread bytes would reset the
      // connection and could discard the reply at the client.
      auto complete = [&] {
        size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        size_t at = got.find("Content-Length: ");
        size_t length = at < end ? std::stoul(got.substr(at + 16)) : 0;
        return got.size() >= end + 4 + length;
      };
      while (!complete()) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      request_ = got;
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  ~CannedServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // What arrived of the request, once the reply has been sent.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(Harness, ReadsResponsesByTheirFraming) {
  struct Case {
    const char* reply;
    bool head;
    int status;
    const char* body;
    const char* secondBody;  // a second response on the same connection, or nullptr
  };
  constexpr Case kCases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 201 Created\r\n"
       "content-length: 2\r\n\r\nok",
       false, 200, "hello", "ok"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n"
       "6\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
       false, 200, "hello world", nullptr},
      {"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nuntil the end", false, 200, "until the end",
       nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, 200, "", nullptr},
      {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", false, 307,
       "", nullptr},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply);
    CannedServer server(c.reply);
    Connection conn(server.port());
    ASSERT_TRUE(conn.Send(BuildRequest("GET", "/a//b", server.port(), {{"X-A", "1"}}, "xyz")));
    auto resp = conn.ReadResponse(c.head);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    if (c.secondBody != nullptr) {
      auto second = conn.ReadResponse();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->status, 201);
      EXPECT_EQ(second->Header("Content-Length"), "2");
      EXPECT_EQ(second->body, c.secondBody);
    }
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_EQ(server.request().substr(0, server.request().find("\r\n\r\n") + 4),
              "GET /a//b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nX-A: 1\r\nContent-Length: 3\r\n\r\n");
  }
}

TEST(Harness, IncompleteResponseIsNoResponse) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
  EXPECT_FALSE(RoundTrip(server.port(), BuildRequest("GET", "/", server.port())));
}

// The recorder pairs each reply with its request, so it must find the requests in whatever
// pieces they were sent, skipping bodies that look like requests themselves.
TEST(Harness, SentRequestsAreFoundInTheBytesAsSent) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> requests;  // "METHOD target", oldest first
  };
  const Case cases[] = {
      {"one", {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"}, {"GET /a"}},
      {"pipelined",
       {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b?c=d HTTP/1.1\r\nHost: x\r\n\r\n"},
       {"GET /a", "HEAD /b?c=d"}},
      {"in pieces",
       {"PO", "ST /api/exec HTTP/1.1\r\nContent-", "Length: 2\r\n\r", "\n{}"},
       {"POST /api/exec"}},
      {"a body that looks like a request",
       {"POST /w HTTP/1.1\r\nContent-Length: 26\r\n\r\nGET /no HTTP/1.1\r\nX: y\r\n\r\n",
        "GET /yes HTTP/1.1\r\n\r\n"},
       {"POST /w", "GET /yes"}},
      {"chunked",
       {"POST /c HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n4\r\nGET \r\n",
        "0\r\n\r\nGET /after HTTP/1.1\r\n\r\n"},
       {"POST /c", "GET /after"}},
      {"bare line feeds", {"GET /lf HTTP/1.0\nHost: x\n\n"}, {"GET /lf"}},
      {"incomplete head", {"GET /half HTTP/1.1\r\nHost: x\r\n"}, {}},
  };
  for (const Case& c : cases) {
    SentRequests sent;
    for (const std::string& piece : c.pieces) sent.Sent(piece);
    std::vector<std::string> found;
    while (auto request = sent.Answered()) found.push_back(request->method + " " + request->target);
    EXPECT_EQ(found, c.requests) << c.name;
  }
}

}  // namespace
}  // namespace e2e
