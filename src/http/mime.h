#pragma once

#include <string>
#include <string_view>

namespace http {

// The content type for a file name's extension (the part from its last "." on, compared without
// regard to ASCII case), or "" when none is known. A built-in table of the web's core types wins;
// then the system's MIME type files (/etc/mime.types and the like, read once, on first use).
// Text types carry "; charset=utf-8".
std::string TypeByExtension(std::string_view name);

}  // namespace http
