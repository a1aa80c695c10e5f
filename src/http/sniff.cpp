// Content sniffing for a resource that arrives without a type, after the WHATWG MIME Sniffing
// standard's "rules for identifying an unknown MIME type" (with scriptable types allowed, as a
// browser navigating to the resource would), plus its font signatures for binary data.

#include "http/sniff.h"

#include <cstdint>

namespace http {
namespace {

bool isWhitespaceByte(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

bool matchesAt(std::string_view data, size_t offset, std::string_view pattern) {
  return data.size() >= offset + pattern.size() && data.substr(offset, pattern.size()) == pattern;
}

bool startsWith(std::string_view data, std::string_view pattern) {
  return matchesAt(data, 0, pattern);
}

// `pattern` at the start, where a '?' in the pattern stands for any byte.
bool matchesSignature(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && data[i] != pattern[i]) return false;
  }
  return true;
}

size_t skipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && isWhitespaceByte(at(data, i))) ++i;
  return i;
}

// An HTML tag opening such as "<!DOCTYPE HTML" or "<BODY": letters without regard to case,
// followed by a tag-terminating byte (a blank or ">").
bool matchesHtmlTag(std::string_view data, size_t offset, std::string_view tag) {
  if (data.size() < offset + tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = at(data, offset + i);
    unsigned char want = static_cast<unsigned char>(tag[i]);
    if (want >= 'A' && want <= 'Z') c &= 0xDF;
    if (c != want) return false;
  }
  unsigned char end = at(data, offset + tag.size());
  return end == 0x20 || end == 0x3E;
}

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

struct Signature {
  std::string_view pattern;  // '?' matches any byte
  const char* type;
};

// Written with '?' for the bytes a signature leaves open; none of the fixed bytes is a '?'.
using namespace std::string_view_literals;
constexpr Signature kImageSignatures[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"RIFF????WEBPVP"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
};

constexpr Signature kMediaSignatures[] = {
    {".snd"sv, "audio/basic"},
    {"FORM????AIFF"sv, "audio/aiff"},
    {"ID3"sv, "audio/mpeg"},
    {"OggS\x00"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"RIFF????AVI "sv, "video/avi"},
    {"RIFF????WAVE"sv, "audio/wave"},
};

constexpr Signature kFontSignatures[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"}, {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},      {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
};

constexpr Signature kArchiveSignatures[] = {
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar \x1A\x07\x00"sv, "application/x-rar-compressed"},
};

template <size_t N>
const char* firstMatch(std::string_view data, const Signature (&table)[N]) {
  for (const auto& sig : table) {
    if (matchesSignature(data, sig.pattern)) return sig.type;
  }
  return nullptr;
}

uint32_t bigEndian32(std::string_view s, size_t i) {
  return (uint32_t{at(s, i)} << 24) | (uint32_t{at(s, i + 1)} << 16) |
         (uint32_t{at(s, i + 2)} << 8) | uint32_t{at(s, i + 3)};
}

// An ISO base media file whose first box is "ftyp" naming an "mp4" brand.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = bigEndian32(data, 0);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (!matchesAt(data, 4, "ftyp")) return false;
  if (matchesAt(data, 8, "mp4")) return true;
  // Skips the major brand's version, then looks through the compatible brands.
  for (size_t i = 16; i < boxSize; i += 4) {
    if (matchesAt(data, i, "mp4")) return true;
  }
  return false;
}

// The number of bytes the EBML variable-size integer at `i` takes: one more than the count of
// leading zero bits of its first byte.
size_t vintSize(std::string_view data, size_t i) {
  unsigned mask = 0x80;
  size_t size = 1;
  while (size < 8 && (at(data, i) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// An EBML header whose DocType element (0x42 0x82) says "webm", possibly after zero padding.
bool isWebm(std::string_view data) {
  if (!startsWith(data, "\x1A\x45\xDF\xA3"sv)) return false;
  for (size_t i = 4; i < data.size() && i < 38; ++i) {
    if (!matchesAt(data, i, "\x42\x82"sv)) continue;
    size_t j = i + 2;
    if (j >= data.size()) break;
    j += vintSize(data, j);
    while (j < data.size() && data[j] == '\0') ++j;
    if (matchesAt(data, j, "webm")) return true;
  }
  return false;
}

// The length of the MPEG audio Layer III frame whose header is at `i`, or 0 when there is none.
size_t mp3FrameSize(std::string_view data, size_t i) {
  if (data.size() < i + 4) return 0;
  unsigned char b1 = at(data, i + 1), b2 = at(data, i + 2);
  if (at(data, i) != 0xFF || (b1 & 0xE0) != 0xE0) return 0;
  unsigned version = (b1 >> 3) & 0x03;  // 0: MPEG 2.5, 1: reserved, 2: MPEG 2, 3: MPEG 1
  unsigned layer = (b1 >> 1) & 0x03;    // 1: Layer III
  unsigned bitrateIndex = b2 >> 4;
  unsigned rateIndex = (b2 >> 2) & 0x03;
  if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) {
    return 0;
  }
  static constexpr uint32_t kMpeg1Rates[] = {0,      32000,  40000,  48000,  56000,
                                             64000,  80000,  96000,  112000, 128000,
                                             160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t kMpeg2Rates[] = {0,     8000,   16000,  24000,  32000,
                                             40000, 48000,  56000,  64000,  80000,
                                             96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t kSampleRates[] = {44100, 48000, 32000};
  bool mpeg1 = version == 3;
  uint32_t bitrate = mpeg1 ? kMpeg1Rates[bitrateIndex] : kMpeg2Rates[bitrateIndex];
  uint32_t sampleRate = kSampleRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  size_t size = (mpeg1 ? 144 : 72) * bitrate / sampleRate;
  if ((b2 >> 1) & 0x01) ++size;  // padding slot
  return size;
}

// Two consecutive Layer III frame headers at the start.
bool isMp3WithoutId3(std::string_view data) {
  size_t size = mp3FrameSize(data, 0);
  return size >= 4 && mp3FrameSize(data, size) > 0;
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);

  size_t ws = skipWhitespace(data);
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(data, ws, tag)) return "text/html; charset=utf-8";
  }
  if (matchesAt(data, ws, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";

  if (startsWith(data, "\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (startsWith(data, "\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (startsWith(data, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";

  if (const char* type = firstMatch(data, kImageSignatures)) return type;
  if (const char* type = firstMatch(data, kMediaSignatures)) return type;
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  if (isMp3WithoutId3(data)) return "audio/mpeg";

  bool binary = false;
  for (char c : data) binary = binary || isBinaryDataByte(static_cast<unsigned char>(c));
  // Font files always hold binary bytes; without them a text that happens to begin with "OTTO"
  // or to have "LP" at byte 34 stays text.
  if (binary) {
    // The Embedded OpenType signature: "LP" after 34 bytes of anything.
    if (matchesAt(data, 34, "LP")) return "application/vnd.ms-fontobject";
    if (const char* type = firstMatch(data, kFontSignatures)) return type;
  }
  if (const char* type = firstMatch(data, kArchiveSignatures)) return type;
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace http
