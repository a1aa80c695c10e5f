#include "http/connection_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;

// Paths under /q are quick; each reply names the path and whether the loop's own thread
// answered it. /q/big answers 8 KiB, and /q/leave leaves the loop. The loop and its thread live
// until the process ends.
class TestLoop {
 public:
  explicit TestLoop(ConnectionOptions options = {}) {
    auto loopThread = std::make_shared<std::atomic<std::thread::id>>();
    auto handler = std::make_shared<const Handler>(
        [loopThread](ResponseWriter& w, const Request& r) {
          w.header().Set("Content-Type", "text/plain");
          if (r.path == "/q/leave" && r.leaveLoop) {
            w.header().Set("X-Dropped", "yes");
            r.leaveLoop();
            return;
          }
          if (r.path == "/q/big") {
            w.Write(std::string(8192, 'b'));
            return;
          }
          w.Write(r.path + (std::this_thread::get_id() == *loopThread ? " loop" : " thread"));
        });
    loop_ = new ConnectionLoop(
        handler, [](const Request& r) { return r.path.starts_with("/q"); },
        [handler, options](base::UniqueFd fd, std::string addr, ConnectionCarry carry) {
          std::thread([fd = std::move(fd), addr, carry = std::move(carry), handler,
                       options]() mutable {
            ServeConnection(std::move(fd), addr, *handler, options, std::move(carry));
          }).detach();
        },
        options);
    EXPECT_TRUE(loop_->ok());
    std::thread([loop = loop_, loopThread] {
      *loopThread = std::this_thread::get_id();
      loop->Run();
    }).detach();
    while (*loopThread == std::thread::id()) std::this_thread::yield();
  }

  // A new connection the loop holds; returns the client's end.
  base::UniqueFd Connect() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    loop_->Adopt(base::UniqueFd(fds[0]), "127.0.0.1:1");
    return base::UniqueFd(fds[1]);
  }

 private:
  ConnectionLoop* loop_;  // never deleted: its thread runs on
};

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads replies until `count` bodies have come; returns the bodies, each after its head.
std::vector<std::string> readBodies(int fd, size_t count) {
  std::vector<std::string> bodies;
  std::string in;
  char buf[65536];
  while (bodies.size() < count) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t lengthAt = in.find("Content-Length: ");
      if (lengthAt != std::string::npos && lengthAt < end) {
        size_t length = std::stoul(in.substr(lengthAt + 16));
        if (in.size() >= end + 4 + length) {
          bodies.push_back(in.substr(end + 4, length));
          in.erase(0, end + 4 + length);
          continue;
        }
      }
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return bodies;
}

// Everything the server writes until it closes.
std::string readToClose(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

}  // namespace

// A burst of requests in one write: the quick ones are answered by the loop, the first other
// one (or one whose handler leaves the loop) moves the connection to a thread, which answers
// everything after it, quick or not.
TEST(ConnectionLoopTest, QuickRequestsStayOnTheLoopUntilAnotherComes) {
  TestLoop f;
  for (std::string_view other : {"/slow", "/q/leave"}) {
    base::UniqueFd client = f.Connect();
    sendAll(client.get(), get("/q1") + get("/q2") + get(other) + get("/q3"));
    EXPECT_EQ(readBodies(client.get(), 4),
              (std::vector<std::string>{"/q1 loop", "/q2 loop", std::string(other) + " thread",
                                        "/q3 thread"}));
    sendAll(client.get(), get("/q4"));
    EXPECT_EQ(readBodies(client.get(), 1), std::vector<std::string>{"/q4 thread"});
  }
}

// A client that sends many requests and reads none of the replies fills its socket: the loop
// hands what the socket did not take to a thread, every reply arrives whole and in order, and
// other connections are answered meanwhile.
TEST(ConnectionLoopTest, AClientThatDoesNotReadHoldsOnlyItsOwnConnection) {
  TestLoop f;
  base::UniqueFd stuck = f.Connect();
  std::string burst;
  for (int i = 0; i < 300; ++i) burst += get("/q/big");
  std::thread writer([&] { sendAll(stuck.get(), burst); });

  base::UniqueFd other = f.Connect();
  sendAll(other.get(), get("/q/other"));
  EXPECT_EQ(readBodies(other.get(), 1), std::vector<std::string>{"/q/other loop"});

  std::vector<std::string> bodies = readBodies(stuck.get(), 300);
  writer.join();
  ASSERT_EQ(bodies.size(), 300u);
  for (const std::string& b : bodies) EXPECT_EQ(b, std::string(8192, 'b'));
}

// A head that arrives in pieces is the thread's, with its deadline: 408 when it never ends.
TEST(ConnectionLoopTest, AnUnfinishedHeadGetsTheThreadsDeadline) {
  TestLoop f({.headDeadline = 300ms, .idleTimeout = 300ms});
  base::UniqueFd client = f.Connect();
  sendAll(client.get(), "GET /q1 HTTP/1.1\r\nHost: x\r\n");
  std::string out = readToClose(client.get());
  EXPECT_TRUE(out.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << out;
}

// The bytes of an unfinished head that the loop read count against the heads' budget on the
// thread that waits for the rest: past it, 503.
TEST(ConnectionLoopTest, AnUnfinishedHeadCountsAgainstTheBudget) {
  static HeadBudget budget(64);  // outlives the connection's thread
  TestLoop f({.headBudget = &budget});
  base::UniqueFd client = f.Connect();
  sendAll(client.get(), "GET /q1 HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(100, 'l'));
  std::string out = readToClose(client.get());
  EXPECT_TRUE(out.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << out;
}

// Connections the loop holds close when their first byte is late: a new one after the head
// deadline, one that was answered after the idle limit.
TEST(ConnectionLoopTest, IdleConnectionsCloseInTime) {
  TestLoop f({.headDeadline = 200ms, .idleTimeout = 200ms});
  base::UniqueFd silent = f.Connect();
  base::UniqueFd answered = f.Connect();
  sendAll(answered.get(), get("/q1"));
  EXPECT_EQ(readBodies(answered.get(), 1), std::vector<std::string>{"/q1 loop"});
  auto start = std::chrono::steady_clock::now();
  char c;
  EXPECT_EQ(recv(silent.get(), &c, 1, 0), 0);
  EXPECT_EQ(recv(answered.get(), &c, 1, 0), 0);
  // The loop looks once a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace http
