#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "base/error.h"
#include "base/fd.h"
#include "http/connection.h"
#include "http/handler.h"

namespace http {

// An IPv4 TCP socket listening on 127.0.0.1:port (0: a free port the system picks),
// close-on-exec. A port another socket listens on is refused; one held only by connections of
// an earlier run in TIME_WAIT is taken.
std::expected<base::UniqueFd, base::Error> ListenLoopback(int64_t port);

// The port `listener` is bound to, read from its own local address.
std::expected<int, base::Error> BoundPort(const base::UniqueFd& listener);

// Descriptors kept free for the requests of clients that showed the token: when fewer are
// free, idle connections that never showed it are closed, the longest idle first.
inline constexpr size_t kDescriptorReserve = 64;

// Accepts connections on `listener` until the server ends (base::BeginShutdown) and serves each one
// on a thread of its own, requests of one connection one after another, calling `handler` for each.
// With `quick`, connections wait between requests on one event loop, which answers the
// requests `quick` allows itself (see AnswerQuickly); a connection with any other request
// moves to a thread of its own for good.
// When accepting fails for want of descriptors or memory, it waits before trying again, longer
// each time up to a second while the failures go on, and logs at most one line a second, with
// the number of failures the line stands for. Returns an error when accepting fails for good,
// and nothing once the server has begun to end: it then accepts no more, and the connections
// not answering a request have been closed (see ConnectionTable::BeginEnd).
std::expected<void, base::Error> Serve(base::UniqueFd listener, Handler handler,
                                       QuickTest quick = {});

}  // namespace http
