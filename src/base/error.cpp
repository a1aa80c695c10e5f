#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::FromErrno(std::string op, std::string path, int errnum) {
  return Error{.op = std::move(op), .path = std::move(path), .errnum = errnum};
}

Error Error::Message(std::string text) { return Error{.detail = std::move(text)}; }

std::string Error::Text() const {
  std::string description = errnum != 0 ? ErrnoText(errnum) : detail;
  if (op.empty() && path.empty()) return description;
  std::string out = op;
  if (!path.empty()) {
    if (!out.empty()) out += ' ';
    out += path;
  }
  if (!path2.empty()) out += " " + path2;
  return out + ": " + description;
}

}  // namespace base
