#include "base/json_writer.h"

#include <array>

#include "base/text.h"

namespace base::json {

namespace {

// The bytes that stand for themselves inside a JSON string of ours.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) plain[b] = false;
  return plain;
}();

constexpr bool plainByte(unsigned char b) { return kPlain[b]; }

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Most text needs no escaping: a run of such bytes goes in at once.
    size_t plain = i;
    while (plain < s.size() && plainByte(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain != i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i == s.size()) break;
    }
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      size_t len;
      char32_t c = DecodeRune(s, i, len);
      if (c == 0xFFFD && len == 1) {
        out += "\xEF\xBF\xBD";
      } else if (c == 0x2028 || c == 0x2029) {
        out += c == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
}

void Writer::separate() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

Writer& Writer::BeginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  separate();
  AppendString(out_, key);
  out_ += ':';
  needComma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  separate();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  separate();
  out_ += "null";
  return *this;
}

}  // namespace base::json
