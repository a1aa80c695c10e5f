#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// `s` with the characters that mean something in HTML text or attributes (< > & " ') as
// character references.
std::string HtmlEscape(std::string_view s);

// Replies with `status` and a Location header; a GET also gets a short HTML body linking there.
void ReplyRedirect(ResponseWriter& w, const Request& r, const std::string& location, int status);

// Replies with a plain-text error page: `text` and a newline, text/plain, nosniff.
void ReplyError(ResponseWriter& w, std::string_view text, int status);

}  // namespace http
