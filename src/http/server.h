#pragma once

#include <expected>
#include <string>

#include "base/fd.h"
#include "http/handler.h"

namespace http {

// Accepts connections on `listener` for as long as the process lives and serves each one on a
// thread of its own, requests of one connection one after another, calling `handler` for each.
// Returns only when accepting fails for good, with the error's text.
std::expected<void, std::string> Serve(base::UniqueFd listener, Handler handler);

// Serves the requests of one accepted connection until it closes; then closes `fd`.
// `remoteAddr` is the peer's "ip:port".
void ServeConnection(base::UniqueFd fd, std::string remoteAddr, const Handler& handler);

// The HTTP date form of a Unix time ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(int64_t unixSeconds);

}  // namespace http
