#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "base/fd.h"
#include "http/handler.h"

namespace http {

// Accepts connections on `listener` for as long as the process lives and serves each one on a
// thread of its own, requests of one connection one after another, calling `handler` for each.
// When accepting fails for want of descriptors or memory, it waits before trying again, longer
// each time up to a second while the failures go on, and logs at most one line a second, with
// the number of failures the line stands for. Returns only when accepting fails for good, with
// the error's text.
std::expected<void, std::string> Serve(base::UniqueFd listener, Handler handler);

// How long a request head may take to arrive, from its first byte to the empty line that ends
// it. A head still unfinished then gets 408 Request Timeout and the connection is closed, so
// that a client cannot hold a connection, its thread and its buffer by never finishing. The
// wait for the next request on a kept-alive connection, the request body and the handler's
// work have no time limit.
inline constexpr std::chrono::milliseconds kHeadDeadline = std::chrono::seconds(60);

// Settings of one connection; Serve uses the defaults.
struct ConnectionOptions {
  std::chrono::milliseconds headDeadline = kHeadDeadline;  // see kHeadDeadline
};

// Serves the requests of one accepted connection until it closes; then closes `fd`.
// `remoteAddr` is the peer's "ip:port".
void ServeConnection(base::UniqueFd fd, std::string remoteAddr, const Handler& handler,
                     const ConnectionOptions& options = {});

}  // namespace http
