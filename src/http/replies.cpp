#include "http/replies.h"

namespace http {
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void ReplyRedirect(ResponseWriter& w, const Request& r, const std::string& location, int status) {
  w.header().Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved here</a>.\n");
    return;
  }
  w.WriteHeader(status);
}

void ReplyError(ResponseWriter& w, std::string_view text, int status) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

}  // namespace http
