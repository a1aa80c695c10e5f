#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "http/handler.h"
#include "http/connection_table.h"
#include "http/head_budget.h"

namespace http {

inline constexpr size_t kReadChunk = 64 * 1024;  // one recv(2)

// How long a request head may take to arrive, from its first byte to the empty line that ends
// it. A head still unfinished then gets 408 Request Timeout and the connection is closed, so
// that a client cannot hold a connection, its thread and its buffer by never finishing. A new
// connection's first byte is due within the same time of the accept, else the connection is
// closed without a reply.
inline constexpr std::chrono::milliseconds kHeadDeadline = std::chrono::seconds(60);

// How long a kept-alive connection waits for the first byte of its next request before it is
// closed without a reply (browsers open a new one by themselves).
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::minutes(5);

// How long a write to the client may make no progress at all before the connection ends (and
// with it the handler's work: its next write fails).
inline constexpr std::chrono::milliseconds kWriteTimeout = std::chrono::seconds(60);

// Settings of one connection; Serve uses the defaults.
struct ConnectionOptions {
  std::chrono::milliseconds headDeadline = kHeadDeadline;  // see kHeadDeadline
  std::chrono::milliseconds idleTimeout = kIdleTimeout;    // see kIdleTimeout
  std::chrono::milliseconds writeTimeout = kWriteTimeout;  // see kWriteTimeout
  // What all unfinished heads may hold together; a head that would pass it gets 503 Service
  // Unavailable and its connection is closed. Null: HeadBudget::Get().
  HeadBudget* headBudget = nullptr;
};

// Unconsumed bytes read from the socket, kept contiguous for the parser.
class InputBuffer {
 public:
  std::string_view data() const { return {buf_.get() + start_, end_ - start_}; }
  void Consume(size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  // Adds bytes read elsewhere (by the event loop, before the connection came here).
  void Append(std::string_view bytes) {
    if (bytes.empty()) return;
    reserve(bytes.size());
    std::memcpy(buf_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
  }
  // Reads more from the socket; 0 at end of stream, -1 on error.
  ssize_t Fill(int fd) {
    reserve(kReadChunk);
    ssize_t n;
    do {
      n = ::recv(fd, buf_.get() + end_, capacity_ - end_, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) end_ += static_cast<size_t>(n);
    return n;
  }

 private:
  // Makes room for `more` bytes after the unconsumed ones.
  void reserve(size_t more) {
    if (start_ > 0) {
      // Move what is left to the front so that a request keeps growing in one piece.
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (capacity_ - end_ < more) {
      size_t capacity = std::max(capacity_ * 2, end_ + std::max(more, kReadChunk));
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
      buf_ = std::move(grown);
      capacity_ = capacity;
    }
  }

  std::unique_ptr<char[]> buf_;  // not zeroed: only bytes the socket wrote are ever read
  size_t capacity_ = 0;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last byte read
};

// What a connection brings along when it leaves the event loop for a thread of its own.
struct ConnectionCarry {
  InputBuffer input;              // bytes read and not answered yet, in the buffer that keeps
                                  // reading them
  std::string output;             // reply bytes the socket has not taken yet, sent first
  bool closeAfterOutput = false;  // that reply was the connection's last
  bool afterReply = false;        // a reply has been sent: the idle limit runs, not the head's
};

// Serves the requests of one accepted connection until it closes; then closes `fd`. While it
// runs, the connection has its entry in ConnectionTable::Get(): when the server ends it
// finishes the request it is answering (without keeping the connection alive) and closes.
// `remoteAddr` is the peer's "ip:port".
void ServeConnection(base::UniqueFd fd, std::string remoteAddr, const Handler& handler,
                     const ConnectionOptions& options = {}, ConnectionCarry carry = {});

// Whether a request may be tried on the event loop. Its handler then finds Request::leaveLoop
// set, and calls it before writing anything when its answer would wait for anything but the
// local disk or be large.
using QuickTest = std::function<bool(const Request&)>;

// A request answered on the event loop, or why not.
struct QuickAnswer {
  enum Kind {
    kNotQuick,  // the connection goes to a thread of its own with its input as it is
    kAnswered,  // `reply` answers the request that took the first `consumed` input bytes
    kClose,     // the connection closes at once (the server is ending, or a reply failed)
  } kind = kNotQuick;
  size_t consumed = 0;
  std::string reply;
  bool keepAlive = false;  // the connection may stay open after the reply
};

// Answers the request at the start of `input`, read from the socket `fd`, when its head is
// complete, it has no body, it is a GET or HEAD, `quick` allows it and the handler does not
// leave the loop: the handler runs here and its reply is captured for the caller to send.
// Anything else is left to ServeConnection.
QuickAnswer AnswerQuickly(int fd, std::string_view input, const std::string& remoteAddr,
                          const Handler& handler, const QuickTest& quick, ConnectionEntry& entry);

}  // namespace http
