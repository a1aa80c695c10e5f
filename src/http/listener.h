#pragma once

#include <cstdint>
#include <expected>

#include "base/error.h"
#include "base/fd.h"
#include "http/handler.h"

namespace http {

// An IPv4 TCP socket listening on 127.0.0.1:port (0: a free port the system picks),
// close-on-exec. A port another socket listens on is refused; one held only by connections of
// an earlier run in TIME_WAIT is taken.
std::expected<base::UniqueFd, base::Error> ListenLoopback(int64_t port);

// The port `listener` is bound to, read from its own local address.
std::expected<int, base::Error> BoundPort(const base::UniqueFd& listener);

// Accepts connections on `listener` for as long as the process lives and serves each one on a
// thread of its own, requests of one connection one after another, calling `handler` for each.
// When accepting fails for want of descriptors or memory, it waits before trying again, longer
// each time up to a second while the failures go on, and logs at most one line a second, with
// the number of failures the line stands for. Returns only when accepting fails for good.
std::expected<void, base::Error> Serve(base::UniqueFd listener, Handler handler);

}  // namespace http
