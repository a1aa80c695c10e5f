#pragma once

#include <chrono>
#include <string>

#include "base/fd.h"
#include "http/handler.h"

namespace http {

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
