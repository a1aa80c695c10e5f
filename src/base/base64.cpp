#include "base/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// Decodes blocks of 32 alphabet characters into 24 bytes each with AVX2, from s[si] on, while
// the next block is all alphabet; each block stores 32 bytes at dst[n]. The characters are
// classified by their two nibbles (a character is outside the alphabet when the bits its low
// nibble and its high nibble select share one), turned into their 6-bit values by adding an
// offset chosen by the high nibble ("/" has its own), and the four values of each quantum are
// merged into three bytes by two multiply-adds and a shuffle.
__attribute__((target("avx2"))) void decodeBlocksAvx2(const unsigned char* s, size_t len,
                                                      size_t& si, char* dst, size_t& n) {
  const __m256i lowBits = _mm256_setr_epi8(  //
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B,
      0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B,
      0x1B, 0x1A);
  const __m256i highBits = _mm256_setr_epi8(  //
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10);
  const __m256i offsets = _mm256_setr_epi8(  //
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65, -65, -71, -71, 0,
      0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pairs = _mm256_set1_epi32(0x01400140);   // a << 6 | b, c << 6 | d
  const __m256i quanta = _mm256_set1_epi32(0x00011000);  // ab << 12 | cd
  const __m256i pack = _mm256_setr_epi8(                 //
      2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13,
      12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  while (len - si >= 32) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + si));
    __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    __m256i low = _mm256_and_si256(in, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowBits, low),
                            _mm256_shuffle_epi8(highBits, high))) {
      return;
    }
    __m256i offset =
        _mm256_shuffle_epi8(offsets, _mm256_add_epi8(_mm256_cmpeq_epi8(in, slash), high));
    __m256i values = _mm256_add_epi8(in, offset);
    __m256i merged = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairs), quanta);
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merged, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n), bytes);
    n += 24;
    si += 32;
  }
}

// Asked at start, before the library's own set-up of the answer may have run.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Decodes whole quanta of alphabet characters from s[si] on into dst[n], stopping at the first
// quantum that holds anything else or at the last four characters. `dst` has room for
// (len - si) / 4 * 3 + 8 bytes from n on and may be `s` itself: output never overtakes input.
void decodeQuanta(const unsigned char* s, size_t len, size_t& si, char* dst, size_t& n) {
#if defined(__x86_64__)
  if (kHaveAvx2) decodeBlocksAvx2(s, len, si, dst, n);
#endif
  // Two quanta at a time, stored as one 8-byte word of which the last two bytes are
  // overwritten next (or are spare room).
  while (len - si >= 12) {
    uint32_t a = kShift0[s[si]] | kShift1[s[si + 1]] | kShift2[s[si + 2]] | kShift3[s[si + 3]];
    uint32_t b = kShift0[s[si + 4]] | kShift1[s[si + 5]] | kShift2[s[si + 6]] | kShift3[s[si + 7]];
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
}

// Decodes `in` into `dst` (room for in.size() / 4 * 3 + 8 bytes), which may be in.data() itself:
// output never overtakes input, since every write lands at or before the input already read.
// Returns the bytes written; sets `bad` to the offending offset on failure.
size_t decode(std::string_view in, char* dst, std::optional<size_t>& bad) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t len = in.size();
  size_t si = 0, n = 0;
  for (;;) {
    // Whole quanta of alphabet characters, the bulk of any input.
    decodeQuanta(s, len, si, dst, n);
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

// The error for bad input whose first bad character is at `offset`.
Error badInput(uint64_t offset) {
  return Error::Message("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::expected<std::string, Error> DecodeBase64(std::string_view in) {
  std::string out;
  std::optional<size_t> bad;
  // Eight bytes of slack for the last 8-byte store.
  out.resize_and_overwrite(in.size() / 4 * 3 + 8,
                           [&](char* dst, size_t) { return decode(in, dst, bad); });
  if (bad) return std::unexpected(badInput(*bad));
  return out;
}

std::expected<void, Error> DecodeBase64InPlace(std::string& text) {
  std::optional<size_t> bad;
  size_t n = decode(text, text.data(), bad);
  if (bad) return std::unexpected(badInput(*bad));
  text.resize(n);
  return {};
}

void AppendBase64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16 |
                       uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t left = bytes.size() - i; left > 0) {
    uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (left == 2) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

}  // namespace base
