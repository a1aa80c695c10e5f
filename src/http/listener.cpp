// The listening socket and the accept loop: connections wait between requests on the event
// loop, which answers the quick ones, and every other one is served on a thread of its own.

#include "http/listener.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/shutdown.h"
#include "http/connection.h"
#include "http/connection_loop.h"
#include "http/connection_table.h"

namespace http {
namespace {

constexpr int kListenBacklog = 1024;

// Spaces out the retries of a failing accept and the log lines about them: the wait doubles
// from kFirst up to a second while the failures go on, and a line is logged at most once a
// second, counting the failures since the line before.
class RetryPacer {
 public:
  // Notes a failure described by `what`, logs when a second has passed since the last line,
  // and waits before the caller tries again.
  void Failed(const std::string& what) {
    ++unlogged_;
    auto now = std::chrono::steady_clock::now();
    if (now - lastLog_ >= std::chrono::seconds(1)) {
      base::Logf("%s; retrying (%d %s since the last report)", what.c_str(), unlogged_,
                 unlogged_ == 1 ? "failure" : "failures");
      lastLog_ = now;
      unlogged_ = 0;
    }
    std::this_thread::sleep_for(wait_);
    wait_ = std::min<std::chrono::milliseconds>(wait_ * 2, std::chrono::seconds(1));
  }
  // Notes a success: the next failure waits kFirst again.
  void Succeeded() { wait_ = kFirst; }

 private:
  static constexpr std::chrono::milliseconds kFirst{10};
  std::chrono::milliseconds wait_ = kFirst;
  std::chrono::steady_clock::time_point lastLog_{};
  int unlogged_ = 0;
};

std::atomic<int> activeConnections{0};

// Accept hands out the lowest free descriptor, so when the one it gave is within the reserve
// of the limit, fewer than kDescriptorReserve are free: idle connections that never showed the
// token are closed, the oldest first, until the reserve is back.
void keepReserve(ConnectionTable& table, int fd, rlim_t limit) {
  if (limit == RLIM_INFINITY) return;
  auto used = static_cast<rlim_t>(fd) + 1;
  if (used + kDescriptorReserve <= limit) return;
  table.CloseIdleUntrusted(static_cast<size_t>(used + kDescriptorReserve - limit));
}

// Called as a connection's thread ends. The deeper part of this thread's stack, touched by the
// handlers, is given back now, since the thread library keeps finished threads' stacks for
// reuse. When this was the last connection, free heap pages go back to the system too, so an
// idle server stays small after a burst of work.
void releaseIdleMemory() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0) {
      char here;
      uintptr_t low = reinterpret_cast<uintptr_t>(base);
      uintptr_t unused = (reinterpret_cast<uintptr_t>(&here) - 16 * 1024) & ~uintptr_t{4095};
      if (unused > low) madvise(base, unused - low, MADV_DONTNEED);
    }
    pthread_attr_destroy(&attr);
  }
  if (activeConnections.fetch_sub(1) == 1) malloc_trim(0);
}

std::string formatAddr(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Serves the connection `fd` from `remoteAddr` on a thread of its own, which owns the
// descriptor from then on. Throws when no thread can be started (the descriptor then closes).
void startConnection(base::UniqueFd fd, std::string remoteAddr,
                     std::shared_ptr<const Handler> handler, ConnectionCarry carry = {}) {
  activeConnections.fetch_add(1);
  try {
    std::thread([fd = std::move(fd), addr = std::move(remoteAddr), handler,
                 carry = std::move(carry)]() mutable {
      try {
        ServeConnection(std::move(fd), addr, *handler, {}, std::move(carry));
      } catch (const std::exception& e) {
        // Whatever escapes ends this connection only; its descriptor closed on the way out.
        base::Logf("http: panic serving %s: %s", addr.c_str(), e.what());
      }
      releaseIdleMemory();
    }).detach();
  } catch (...) {
    activeConnections.fetch_sub(1);
    throw;
  }
}

// The event loops for the quick requests, one thread each, as many as there are cores (two
// at most); none when no test was given or a loop cannot be set up: every connection then gets
// a thread.
std::vector<std::shared_ptr<ConnectionLoop>> startLoops(std::shared_ptr<const Handler> handler,
                                                        const QuickTest& quick) {
  std::vector<std::shared_ptr<ConnectionLoop>> loops;
  if (!quick) return loops;
  const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_shared<ConnectionLoop>(
        handler, quick,
        [handler](base::UniqueFd fd, std::string remoteAddr, ConnectionCarry carry) {
          startConnection(std::move(fd), std::move(remoteAddr), handler, std::move(carry));
        });
    if (!loop->ok()) break;
    try {
      std::thread([loop] { loop->Run(); }).detach();
    } catch (const std::exception& e) {
      base::Logf("http: event loop not started: %s", e.what());
      break;
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

}  // namespace

std::expected<base::UniqueFd, base::Error> ListenLoopback(int64_t port) {
  std::string portText = std::to_string(port);
  if (port < 0 || port > 65535) {
    return std::unexpected(
        base::Error::Message("listen tcp: address " + portText + ": invalid port"));
  }
  auto failed = [&](std::string_view call) {
    return std::unexpected(base::Error::FromErrno(
        "listen tcp 127.0.0.1:" + portText + ": " + std::string(call), "", errno));
  };

  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed("socket");
  // Lets a restarted server take its port back while old connections are in TIME_WAIT; a
  // port another socket listens on is still refused.
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return failed("setsockopt");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind");
  if (::listen(fd.get(), kListenBacklog) != 0) return failed("listen");
  return fd;
}

std::expected<int, base::Error> BoundPort(const base::UniqueFd& listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(base::Error::FromErrno("getsockname", "", errno));
  }
  return ntohs(addr.sin_port);
}

std::expected<void, base::Error> Serve(base::UniqueFd listener, Handler handler,
                                       QuickTest quick) {
  std::signal(SIGPIPE, SIG_IGN);
  // One thread per connection would otherwise get up to eight heaps per core, each keeping
  // its free memory.
  mallopt(M_ARENA_MAX, 2);
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::vector<std::shared_ptr<ConnectionLoop>> loops = startLoops(shared, quick);
  size_t nextLoop = 0;
  ConnectionTable& table = ConnectionTable::Get();
  // Ending the server stops accepting (a shut-down listener fails accept at once) and closes
  // the connections that are not answering a request.
  base::ShutdownHook stop = base::OnShutdown([&listener, &table] {
    ::shutdown(listener.get(), SHUT_RDWR);
    table.BeginEnd();
  });
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  // What start-up used and let go (the file-type table's loading, the settings) goes back
  // before the first connection, as it does whenever the last connection ends.
  malloc_trim(0);
  RetryPacer acceptPacer;
  RetryPacer threadPacer;
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (base::ShuttingDown()) {
      if (fd >= 0) ::close(fd);
      return {};
    }
    if (fd >= 0) keepReserve(table, fd, nofile.rlim_cur);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if ((err == EMFILE || err == ENFILE) && table.CloseIdleUntrusted(kDescriptorReserve) > 0) {
        // The closed connections give their descriptors back as their threads notice.
        acceptPacer.Failed("http: Accept error: " + base::ErrnoText(err));
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors for now: wait for connections to end.
        acceptPacer.Failed("http: Accept error: " + base::ErrnoText(err));
        continue;
      }
      return std::unexpected(base::Error::FromErrno("accept", "", err));
    }
    acceptPacer.Succeeded();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!loops.empty()) {
      loops[nextLoop++ % loops.size()]->Adopt(base::UniqueFd(fd), formatAddr(peer));
      continue;
    }
    try {
      startConnection(base::UniqueFd(fd), formatAddr(peer), shared);
    } catch (const std::exception& e) {  // std::system_error, or std::bad_alloc for its state
      // Out of threads or memory for now: this connection is dropped (its descriptor closed
      // with the thread's state), the others go on, and the next one waits a little for some
      // to end.
      threadPacer.Failed(std::string("http: cannot serve connection: ") + e.what());
      continue;
    }
    threadPacer.Succeeded();
  }
}

}  // namespace http
