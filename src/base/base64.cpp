#include "base/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace base {
namespace {

constexpr uint8_t kInvalid = 0xFF;
constexpr uint32_t kBadBit = 0x80000000;

constexpr std::array<uint8_t, 256> kValue = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}();

// The bits a character contributes at position `k` of a quantum, pre-shifted, so that a whole
// quantum is four look-ups OR-ed together; characters outside the alphabet set kBadBit.
constexpr std::array<uint32_t, 256> shiftedTable(int k) {
  std::array<uint32_t, 256> t{};
  for (size_t c = 0; c < 256; ++c) {
    t[c] = kValue[c] == kInvalid ? kBadBit : uint32_t{kValue[c]} << (18 - 6 * k);
  }
  return t;
}
constexpr auto kShift0 = shiftedTable(0);
constexpr auto kShift1 = shiftedTable(1);
constexpr auto kShift2 = shiftedTable(2);
constexpr auto kShift3 = shiftedTable(3);

static_assert(std::endian::native == std::endian::little, "the 8-byte store assumes little endian");

bool isLineBreak(unsigned char c) { return c == '\n' || c == '\r'; }

// Decodes `in` into `dst` (room for in.size() / 4 * 3 + 8 bytes), which may be in.data() itself:
// output never overtakes input, since every write lands at or before the input already read.
// Returns the bytes written; sets `bad` to the offending offset on failure.
size_t decode(std::string_view in, char* dst, std::optional<size_t>& bad) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t len = in.size();
  size_t si = 0, n = 0;
  for (;;) {
    // Whole quanta of alphabet characters, the bulk of any input: two at a time, stored as
    // one 8-byte word of which the last two bytes are overwritten next (or are spare room).
    while (len - si >= 12) {
      uint32_t a = kShift0[s[si]] | kShift1[s[si + 1]] | kShift2[s[si + 2]] | kShift3[s[si + 3]];
      uint32_t b =
          kShift0[s[si + 4]] | kShift1[s[si + 5]] | kShift2[s[si + 6]] | kShift3[s[si + 7]];
      if ((a | b) & kBadBit) break;
      uint64_t word = __builtin_bswap64((uint64_t{a} << 40) | (uint64_t{b} << 16));
      std::memcpy(dst + n, &word, 8);
      n += 6;
      si += 8;
    }
    while (len - si >= 4) {
      uint32_t v = kShift0[s[si]] | kShift1[s[si + 1]] | kShift2[s[si + 2]] | kShift3[s[si + 3]];
      if (v & kBadBit) break;
      dst[n] = static_cast<char>(v >> 16);
      dst[n + 1] = static_cast<char>(v >> 8);
      dst[n + 2] = static_cast<char>(v);
      n += 3;
      si += 4;
    }
    if (si == len) return n;

    // One quantum the hard way: line breaks, padding, the end of input or a bad character.
    uint8_t q[4] = {0, 0, 0, 0};
    int got = 4;        // characters of the quantum read
    bool last = false;  // padding seen: the input must end here
    for (int j = 0; j < 4; ++j) {
      if (si == len) {
        if (j == 0) return n;
        bad = si - j;
        return n;
      }
      unsigned char c = s[si++];
      if (kValue[c] != kInvalid) {
        q[j] = kValue[c];
        continue;
      }
      if (isLineBreak(c)) {
        --j;
        continue;
      }
      if (c != '=' || j < 2) {
        bad = si - 1;
        return n;
      }
      if (j == 2) {
        // "xx=" needs a second "=".
        while (si < len && isLineBreak(s[si])) ++si;
        if (si == len) {
          bad = len;
          return n;
        }
        if (s[si] != '=') {
          bad = si - 1;
          return n;
        }
        ++si;
      }
      while (si < len && isLineBreak(s[si])) ++si;
      if (si < len) {
        bad = si;
        return n;
      }
      got = j;
      last = true;
      break;
    }
    uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    dst[n++] = static_cast<char>(v >> 16);
    if (got >= 3) dst[n++] = static_cast<char>(v >> 8);
    if (got == 4) dst[n++] = static_cast<char>(v);
    if (last) return n;
  }
}

}  // namespace

std::expected<std::string, std::string> DecodeBase64(std::string_view in) {
  std::string out;
  std::optional<size_t> bad;
  // Eight bytes of slack for the last 8-byte store.
  out.resize_and_overwrite(in.size() / 4 * 3 + 8,
                           [&](char* dst, size_t) { return decode(in, dst, bad); });
  if (bad) return std::unexpected("illegal base64 data at input byte " + std::to_string(*bad));
  return out;
}

std::expected<void, std::string> DecodeBase64InPlace(std::string& text) {
  std::optional<size_t> bad;
  size_t n = decode(text, text.data(), bad);
  if (bad) return std::unexpected("illegal base64 data at input byte " + std::to_string(*bad));
  text.resize(n);
  return {};
}

void Base64Decoder::fail(uint64_t offset) {
  if (!bad_) bad_ = offset;
  phase_ = Phase::kFailed;
}

void Base64Decoder::startTail(unsigned char c) {
  if (!keep_) return;
  tail_.append(raw_, have_);
  tail_ += static_cast<char>(c);
}

void Base64Decoder::Feed(std::string_view in, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t len = in.size();
  size_t si = 0;
  while (si < len) {
    if (phase_ == Phase::kQuanta && have_ == 0 && len - si >= 4) {
      // Whole quanta of alphabet characters, the bulk of any input (see decode above).
      const size_t old = out.size();
      size_t n = old;
      // Room for every whole quantum and the last 8-byte store, never filled first.
      out.resize_and_overwrite(old + (len - si) / 4 * 3 + 8, [&](char* dst, size_t) {
        while (len - si >= 12) {
          uint32_t a =
              kShift0[s[si]] | kShift1[s[si + 1]] | kShift2[s[si + 2]] | kShift3[s[si + 3]];
          uint32_t b =
              kShift0[s[si + 4]] | kShift1[s[si + 5]] | kShift2[s[si + 6]] | kShift3[s[si + 7]];
          if ((a | b) & kBadBit) break;
          uint64_t word = __builtin_bswap64((uint64_t{a} << 40) | (uint64_t{b} << 16));
          std::memcpy(dst + n, &word, 8);
          n += 6;
          si += 8;
        }
        while (len - si >= 4) {
          uint32_t v =
              kShift0[s[si]] | kShift1[s[si + 1]] | kShift2[s[si + 2]] | kShift3[s[si + 3]];
          if (v & kBadBit) break;
          dst[n] = static_cast<char>(v >> 16);
          dst[n + 1] = static_cast<char>(v >> 8);
          dst[n + 2] = static_cast<char>(v);
          n += 3;
          si += 4;
        }
        return n;
      });
      clean_ += n - old;
      if (si == len) break;
    }
    unsigned char c = s[si++];
    uint64_t at = offset_ + si - 1;
    if (isLineBreak(c)) {
      if (keep_) breaks_.push_back(at << 1 | (c == '\r' ? 1 : 0));
      continue;
    }
    switch (phase_) {
      case Phase::kFailed:
        if (keep_) tail_ += static_cast<char>(c);
        break;
      case Phase::kQuanta:
        if (kValue[c] != kInvalid) {
          q_[have_] = kValue[c];
          raw_[have_] = static_cast<char>(c);
          if (++have_ == 4) {
            uint32_t v =
                uint32_t{q_[0]} << 18 | uint32_t{q_[1]} << 12 | uint32_t{q_[2]} << 6 | q_[3];
            out += static_cast<char>(v >> 16);
            out += static_cast<char>(v >> 8);
            out += static_cast<char>(v);
            clean_ += 3;
            have_ = 0;
          }
          break;
        }
        startTail(c);
        if (c != '=' || have_ < 2) {
          fail(at);
          break;
        }
        // Padding: "xx=" wants a second "=", after which (as after "xxx=") only line breaks
        // may follow.
        got_ = have_;
        phase_ = have_ == 2 ? Phase::kSecondPad : Phase::kTrailing;
        break;
      case Phase::kSecondPad:
        if (keep_) tail_ += static_cast<char>(c);
        if (c != '=') {
          fail(at - 1);
          break;
        }
        phase_ = Phase::kTrailing;
        break;
      case Phase::kTrailing:
        if (keep_) tail_ += static_cast<char>(c);
        fail(at);
        break;
    }
  }
  offset_ += len;
}

std::expected<void, std::string> Base64Decoder::Finish(std::string& out) {
  switch (phase_) {
    case Phase::kQuanta:
      if (have_ > 0) {
        if (keep_) tail_.append(raw_, have_);
        fail(offset_ - have_);
      }
      break;
    case Phase::kSecondPad:
      fail(offset_);
      break;
    case Phase::kTrailing: {
      uint32_t v = uint32_t{q_[0]} << 18 | uint32_t{q_[1]} << 12 | uint32_t{q_[2]} << 6;
      out += static_cast<char>(v >> 16);
      if (got_ >= 3) out += static_cast<char>(v >> 8);
      break;
    }
    case Phase::kFailed:
      break;
  }
  if (bad_) return std::unexpected("illegal base64 data at input byte " + std::to_string(*bad_));
  return {};
}

std::string Base64Decoder::Text(std::string_view decoded) const {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  plain.reserve(clean_ / 3 * 4 + tail_.size());
  for (uint64_t i = 0; i + 3 <= clean_ && i + 3 <= decoded.size(); i += 3) {
    uint32_t v = uint32_t{static_cast<uint8_t>(decoded[i])} << 16 |
                 uint32_t{static_cast<uint8_t>(decoded[i + 1])} << 8 |
                 static_cast<uint8_t>(decoded[i + 2]);
    for (int k = 18; k >= 0; k -= 6) plain += kAlphabet[(v >> k) & 63];
  }
  plain += tail_;
  std::string text;
  text.reserve(plain.size() + breaks_.size());
  size_t from = 0;
  for (uint64_t b : breaks_) {
    size_t at = static_cast<size_t>(b >> 1);
    size_t take = std::min(plain.size() - from, at - text.size());
    text.append(plain, from, take);
    from += take;
    text += (b & 1) ? '\r' : '\n';
  }
  text.append(plain, from);
  return text;
}

}  // namespace base
