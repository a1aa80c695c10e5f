#include "http/connection_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/log.h"
#include "base/shutdown.h"
#include "http/connection_table.h"
#include "http/connection_writer.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEvents = 256;              // events taken per epoll_wait(2)
// How often the loop looks for connections past their time when nothing else wakes it.
constexpr auto kSweepEvery = std::chrono::seconds(1);

// Sends what the socket takes now; the bytes sent, or -1 when the connection failed.
ssize_t sendSome(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return -1;
    }
    sent += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(sent);
}

// `carry` with the unanswered `input` in the buffer the connection's thread goes on reading
// into: the bytes are copied once, into memory that lives as long as the connection.
ConnectionCarry carrying(std::string_view input, ConnectionCarry carry) {
  carry.input.Append(input);
  return carry;
}

}  // namespace

struct ConnectionLoop::Connection {
  base::UniqueFd fd;
  std::string remoteAddr;
  // Destroyed before `fd` is closed (members go in reverse order), so that the table never
  // touches a reused descriptor.
  std::unique_ptr<ConnectionEntry> entry;
  Clock::time_point deadline;  // the next request's first byte is due by then
  bool afterReply = false;     // a reply has been sent on it
};

ConnectionLoop::ConnectionLoop(std::shared_ptr<const Handler> handler, QuickTest quick,
                               HandOff handOff, const ConnectionOptions& options)
    : handler_(std::move(handler)),
      quick_(std::move(quick)),
      handOff_(std::move(handOff)),
      options_(options),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!ok()) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_.get();
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
}

ConnectionLoop::~ConnectionLoop() = default;

void ConnectionLoop::Adopt(base::UniqueFd fd, std::string remoteAddr) {
  {
    std::lock_guard lock(mu_);
    adopted_.emplace_back(std::move(fd), std::move(remoteAddr));
  }
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void ConnectionLoop::Run() {
  epoll_event events[kEvents];
  auto nextSweep = Clock::now() + kSweepEvery;
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events, kEvents,
                         static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              kSweepEvery)
                                              .count()));
    if (n < 0 && errno != EINTR) {
      base::Logf("http: event loop: %s", base::ErrnoText(errno).c_str());
      return;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_.get()) {
        uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
        takeAdopted();
        continue;
      }
      auto it = connections_.find(fd);
      if (it != connections_.end()) serve(*it->second);
    }
    auto now = Clock::now();
    if (now >= nextSweep) {
      closeLate(now);
      nextSweep = now + kSweepEvery;
    }
    if (base::ShuttingDown()) {
      std::lock_guard lock(mu_);
      if (connections_.empty() && adopted_.empty()) return;
    }
  }
}

void ConnectionLoop::takeAdopted() {
  std::vector<std::pair<base::UniqueFd, std::string>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(adopted_);
  }
  for (auto& [fd, remoteAddr] : taken) {
    auto c = std::make_unique<Connection>();
    c->fd = std::move(fd);
    c->remoteAddr = std::move(remoteAddr);
    c->entry = std::make_unique<ConnectionEntry>(ConnectionTable::Get(), c->fd.get());
    // A new connection's first byte is due within the head deadline of the accept.
    c->deadline = Clock::now() + options_.headDeadline;
    if (!c->entry->Enter(ConnectionState::kIdle)) continue;  // the server is ending
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c->fd.get();
    const bool watched = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), &ev) == 0;
    Connection& held = *connections_.emplace(c->fd.get(), std::move(c)).first->second;
    // Without a place in the loop, the connection is served the way every other one is.
    if (!watched) handOff(held, {});
  }
}

void ConnectionLoop::serve(Connection& c) {
  // On the heap, and only touched as far as the socket writes: an idle server keeps no pages
  // of it.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
  char* buf = buffer_.get();
  ssize_t n;
  do {
    n = ::recv(c.fd.get(), buf, kReadChunk, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    // The client closed between requests (or the table shut the connection down).
    close(c);
    return;
  }
  std::string_view input(buf, static_cast<size_t>(n));
  while (!input.empty()) {
    QuickAnswer answer =
        AnswerQuickly(c.fd.get(), input, c.remoteAddr, *handler_, quick_, *c.entry);
    if (answer.kind == QuickAnswer::kNotQuick) {
      handOff(c, carrying(input, {.afterReply = c.afterReply}));
      return;
    }
    if (answer.kind == QuickAnswer::kClose) {
      close(c);
      return;
    }
    input.remove_prefix(answer.consumed);
    ssize_t sent = sendSome(c.fd.get(), answer.reply);
    if (sent < 0) {
      close(c);
      return;
    }
    c.afterReply = true;
    // A client that does not take its replies, and a last reply (closed gracefully, which
    // waits), are a thread's to wait for.
    if (static_cast<size_t>(sent) < answer.reply.size() || !answer.keepAlive) {
      handOff(c, carrying(input, {.output = answer.reply.substr(static_cast<size_t>(sent)),
                                  .closeAfterOutput = !answer.keepAlive,
                                  .afterReply = true}));
      return;
    }
    if (!c.entry->Enter(ConnectionState::kIdle)) {
      close(c);
      return;
    }
  }
  c.deadline = Clock::now() + options_.idleTimeout;
}

void ConnectionLoop::handOff(Connection& c, ConnectionCarry carry) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  int fdNumber = c.fd.get();
  std::unique_ptr<Connection> owned = std::move(connections_.at(fdNumber));
  connections_.erase(fdNumber);
  // The thread makes the connection's entry anew; the table must not hold this one then.
  owned->entry.reset();
  try {
    handOff_(std::move(owned->fd), std::move(owned->remoteAddr), std::move(carry));
  } catch (const std::exception& e) {
    // Out of threads or memory for now: this connection is dropped (its descriptor closes with
    // `owned` if the hand-off did not take it), the others go on.
    base::Logf("http: cannot serve connection: %s", e.what());
  }
}

void ConnectionLoop::close(Connection& c) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  connections_.erase(c.fd.get());
}

void ConnectionLoop::closeLate(Clock::time_point now) {
  std::vector<int> late;
  for (const auto& [fd, c] : connections_) {
    if (c->deadline <= now) late.push_back(fd);
  }
  for (int fd : late) close(*connections_.at(fd));
}

}  // namespace http
