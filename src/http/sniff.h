#pragma once

#include <string>
#include <string_view>

namespace http {

// The content type of data whose type is not known, judged from its first 512 bytes.
std::string SniffContentType(std::string_view first512);

}  // namespace http
