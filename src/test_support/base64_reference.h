#pragma once

// A plain base64 decoder, one quantum of four characters at a time, that the decoder of
// base/base64 (which decodes whole blocks at once where it can) is checked against: the same
// bytes, or the same error text with the same offset.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace test_support {
namespace base64_reference {

inline constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline int valueOf(unsigned char c) {
  size_t i = kAlphabet.find(static_cast<char>(c));
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

inline bool lineBreak(char c) { return c == '\n' || c == '\r'; }

inline std::string badAt(size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

// Reads one quantum of four characters at a time, skipping line breaks; the error offsets are
// those the decoder documents.
inline std::expected<std::string, std::string> Decode(std::string_view in) {
  std::string out;
  size_t si = 0;
  for (;;) {
    int q[4] = {0, 0, 0, 0};
    int got = 4;
    bool last = false;
    for (int j = 0; j < 4; ++j) {
      if (si == in.size()) {
        if (j == 0) return out;
        return std::unexpected(badAt(si - j));
      }
      char c = in[si++];
      if (lineBreak(c)) {
        --j;
        continue;
      }
      if (int v = valueOf(static_cast<unsigned char>(c)); v >= 0) {
        q[j] = v;
        continue;
      }
      if (c != '=' || j < 2) return std::unexpected(badAt(si - 1));
      if (j == 2) {  // "xx=" wants a second "="
        while (si < in.size() && lineBreak(in[si])) ++si;
        if (si == in.size()) return std::unexpected(badAt(in.size()));
        if (in[si] != '=') return std::unexpected(badAt(si - 1));
        ++si;
      }
      while (si < in.size() && lineBreak(in[si])) ++si;
      if (si < in.size()) return std::unexpected(badAt(si));
      got = j;
      last = true;
      break;
    }
    uint32_t v = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
    out += static_cast<char>(v >> 16);
    if (got >= 3) out += static_cast<char>(v >> 8);
    if (got == 4) out += static_cast<char>(v);
    if (last) return out;
  }
}

}  // namespace base64_reference
}  // namespace test_support
