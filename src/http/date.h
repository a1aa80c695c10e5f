#pragma once

#include <cstdint>
#include <string>

namespace http {

// The HTTP date form of a Unix time ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(int64_t unixSeconds);

}  // namespace http
