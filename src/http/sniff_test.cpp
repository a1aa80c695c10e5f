#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using namespace std::string_literals;

struct SniffCase {
  std::string data;
  std::string type;
};

// An MPEG-1 Layer III frame header: 128 kbit/s, 44.1 kHz, no padding: frames of 417 bytes.
const std::string kMp3Header = "\xFF\xFB\x90\x00"s;

std::string mp3Frames(int count) {
  std::string data;
  for (int i = 0; i < count; ++i) data += kMp3Header + std::string(417 - 4, '\x01');
  return data;
}

TEST(SniffTest, Table) {
  const SniffCase kCases[] = {
      // Markup, after leading white space, tags without regard to case.
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {" \t\r\n<HtMl lang=en>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<body", "text/plain; charset=utf-8"},  // no tag-terminating byte yet
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks.
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      // Images.
      {"GIF87a\x01\x00"s, "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"BM\x36\x00\x00\x00"s, "image/bmp"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      // Audio and video.
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x24\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"ID3\x03\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"FORM\x00\x00\x00\x20"
       "AIFF"s,
       "audio/aiff"},
      {".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x00\x00\x00\x1C"
       "ftypisom\x00\x00\x02\x00isomiso2mp41"s,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00qt  "s,
       "application/octet-stream"},
      {"\x00\x00\x00\x20"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\x82\x84webm\x42\x87"s,
       "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, "application/octet-stream"},
      {mp3Frames(2), "audio/mpeg"},
      {mp3Frames(1) + "\x01\x02\x03\x04"s, "application/octet-stream"},
      // Fonts.
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x0A"s, "font/ttf"},
      {"OTTO\x00\x0A"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {std::string(34, 'a') + "LP", "text/plain; charset=utf-8"},
      {"OTTO is a name", "text/plain; charset=utf-8"},
      // Archives.
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar \x1A\x07\x00\x01"s, "application/x-rar-compressed"},
      // Text or binary.
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"esc \x1B[0m and form feed \x0C", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9", "text/plain; charset=utf-8"},
      {"abc\x00"s, "application/octet-stream"},
      {"\x01\x02\x03", "application/octet-stream"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
      {std::string(511, 'a') + "\x00"s, "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SniffContentType(c.data), c.type) << testing::PrintToString(c.data);
  }
}

}  // namespace
}  // namespace http
