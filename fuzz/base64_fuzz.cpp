// The base64 decoder against a plain one-quantum-at-a-time reference: the same bytes or the
// same error for any input, in place or not; and encoded data (with line breaks wherever the
// input puts them) decodes back to itself. The decoder fed in pieces (cut where the first byte
// says) gives the same bytes or error, and gives the input back from what it decoded.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "check.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(unsigned char c) {
  size_t i = kAlphabet.find(static_cast<char>(c));
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

bool lineBreak(char c) { return c == '\n' || c == '\r'; }

std::string badAt(size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

// Reads one quantum of four characters at a time, skipping line breaks; the error offsets are
// those the decoder documents.
std::expected<std::string, std::string> reference(std::string_view in) {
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

  auto want = reference(in);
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

  // In pieces of 1..16 bytes.
  base::Base64Decoder pieces;
  pieces.KeepText();
  std::string fed;
  size_t step = size > 0 ? data[0] % 16 + 1 : 1;
  for (size_t i = 0; i < in.size(); i += step) pieces.Feed(in.substr(i, step), fed);
  size_t cleanEnd = fed.size();
  auto finished = pieces.Finish(fed);
  CHECK(finished.has_value() == want.has_value());
  if (want) {
    CHECK(fed == *want);
  } else {
    CHECK(finished.error().Text() == want.error());
  }
  CHECK(pieces.clean() <= cleanEnd);
  CHECK(pieces.Text(fed) == in);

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
