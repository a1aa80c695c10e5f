#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The HTTP date form of a Unix time ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(int64_t unixSeconds);

// The Unix time of an HTTP date in any of the three forms HTTP/1.1 accepts (IMF-fixdate,
// RFC 850, asctime), blanks around it allowed; empty when `text` is none of them.
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace http
