#pragma once

#include <chrono>
#include <string>

#include "base/fd.h"
#include "http/handler.h"
#include "http/head_budget.h"

namespace http {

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

// Serves the requests of one accepted connection until it closes; then closes `fd`. While it
// runs, the connection has its entry in ConnectionTable::Get(): when the server ends it
// finishes the request it is answering (without keeping the connection alive) and closes.
// `remoteAddr` is the peer's "ip:port".
void ServeConnection(base::UniqueFd fd, std::string remoteAddr, const Handler& handler,
                     const ConnectionOptions& options = {});

}  // namespace http
