// The base64 decoder against a plain one-quantum-at-a-time reference: the same bytes or the
// same error for any input, in place or not; and encoded data (with line breaks wherever the
// input puts them) decodes back to itself.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "check.h"
#include "test_support/base64_reference.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view data) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint8_t(data[i]) << 16 | uint8_t(data[i + 1]) << 8 | uint8_t(data[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16 | (rest == 2 ? uint8_t(data[i + 1]) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto want = test_support::base64_reference::Decode(in);
  auto got = base::DecodeBase64(in);
  CHECK(got.has_value() == want.has_value());
  CHECK(want ? *got == *want : got.error().Text() == want.error());
  std::string inPlace(in);
  auto placed = base::DecodeBase64InPlace(inPlace);
  CHECK(placed.has_value() == want.has_value());
  if (want) {
    CHECK(inPlace == *want);
  } else {
    CHECK(placed.error().Text() == want.error());
  }

  // Round trip: the input as data, encoded, with a line break after every n-th character
  // (n from the first byte; 0 = none).
  std::string encoded = encode(in);
  size_t every = size > 0 ? data[0] % 16 : 0;
  if (every > 0) {
    std::string broken;
    for (size_t i = 0; i < encoded.size(); ++i) {
      broken += encoded[i];
      if ((i + 1) % every == 0) broken += (i / every) % 2 ? "\r\n" : "\n";
    }
    encoded = broken;
  }
  auto back = base::DecodeBase64(encoded);
  CHECK(back && *back == in);
  CHECK(base::DecodeBase64InPlace(encoded) && encoded == in);
  return 0;
}
