#include "http/request.h"

namespace http {

std::expected<size_t, std::string> Body::Read(std::span<char> buf) {
  if (tooLarge_) return std::unexpected(std::string(kBodyTooLarge));
  if (source_ == nullptr || buf.empty()) return 0;
  if (limit_) {
    int64_t left = *limit_ - consumed_;
    // Ask for one byte past the limit so that a body longer than the limit is noticed.
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left + 1));
    if (want == 0) want = 1;
    auto n = source_->Read(buf.subspan(0, want));
    if (!n) return n;
    if (static_cast<int64_t>(*n) > left) {
      // Hand out what the limit allows; the next read reports the excess.
      tooLarge_ = true;
      if (onTooLarge_) onTooLarge_();
      consumed_ += left;
      if (left > 0) return static_cast<size_t>(left);
      return std::unexpected(std::string(kBodyTooLarge));
    }
    consumed_ += static_cast<int64_t>(*n);
    return n;
  }
  auto n = source_->Read(buf);
  if (n) consumed_ += static_cast<int64_t>(*n);
  return n;
}

std::expected<std::string, std::string> Body::ReadAll() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::expected<std::string, base::Error> Unescape(std::string_view s, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 2 < s.size() ? hex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return std::unexpected(
            base::Error::Message("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\""));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto k = Unescape(key, true);
    auto v = Unescape(value, true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(rawQuery)) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace http
