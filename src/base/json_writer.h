#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::json {

// Appends `s` as a JSON string: quote and backslash escaped, \b \f \n \r \t, other control
// characters as \u00xx, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 escaped, and
// every byte that is not part of valid UTF-8 replaced by U+FFFD.
void AppendString(std::string& out, std::string_view s);

// Builds one compact JSON value. Keys are written in the order they are given: callers write
// map keys sorted by their bytes and record fields in declaration order.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Bool(bool value);
  Writer& Null();

  // The text written so far.
  const std::string& str() const { return out_; }

  // Makes room for `bytes` of text at once, for a value whose size is known roughly.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

 private:
  void separate();

  std::string out_;
  bool needComma_ = false;
};

}  // namespace base::json
