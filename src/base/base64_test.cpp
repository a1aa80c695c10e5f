#include "base/base64.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

#include "test_support/base64_reference.h"

namespace base {
namespace {

TEST(Base64Test, Decodes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"aGk=", "hi"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string_view("\0\0\0", 3)},
      // Line breaks anywhere are skipped, also inside padding and after it.
      {"aGVs\r\nbG8=\n", "hello"},
      {"a\nG\rk\n=", "hi"},
      {"aG\n=\n=\r\n", "h"},
      {"\n", ""},
      // Bits below the last byte need not be zero.
      {"aGl=", "hi"},
      {"aB==", "h"},
  };
  for (const auto& c : kCases) {
    auto got = DecodeBase64(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
    std::string inPlace(c.in);
    EXPECT_TRUE(DecodeBase64InPlace(inPlace).has_value()) << c.in;
    EXPECT_EQ(inPlace, c.want) << c.in;
  }
}

TEST(Base64Test, ReportsWhereDecodingFailed) {
  struct Case {
    std::string_view in;
    int offset;
  };
  const Case kCases[] = {
      {"%%%", 0},         // bad character
      {"aGVs*G8=", 4},    // bad character in a later quantum
      {"aGV-", 3},        // the URL alphabet is not accepted
      {"aGk", 0},         // missing padding: first character of the short quantum
      {"aGVsbG8", 4},     //
      {"a", 0},           //
      {"aG\n", 1},        // line breaks in the short quantum are not counted
      {"a===", 1},        // padding too early
      {"====", 0},        //
      {"aG=", 3},         // "xx=" without its second "="
      {"aG=x", 2},        // "xx=" followed by something else
      {"aGk=x", 4},       // anything after padding
      {"aGk=\nx", 5},     //
      {"aG==aGk=", 4},    //
      {"aGk= ", 4},       // blanks are not skipped
      {"Zm9v\tYmFy", 4},  //
  };
  for (const auto& c : kCases) {
    auto got = DecodeBase64(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    const std::string want = "illegal base64 data at input byte " + std::to_string(c.offset);
    EXPECT_EQ(got.error().Text(), want) << c.in;
    std::string inPlace(c.in);
    auto inPlaceResult = DecodeBase64InPlace(inPlace);
    ASSERT_FALSE(inPlaceResult.has_value()) << c.in;
    EXPECT_EQ(inPlaceResult.error().Text(), want) << c.in;
  }
}

std::string encode(std::string_view data, size_t lineLength) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
    if (lineLength != 0 && (i / 3 + 1) % (lineLength / 4) == 0) out += "\r\n";
  }
  return out;
}

TEST(Base64Test, Encodes) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [bytes, text] : kCases) {
    std::string out = "x";
    AppendBase64(out, bytes);
    EXPECT_EQ(out, "x" + std::string(text)) << text;
  }
  std::mt19937 rng(5);
  for (size_t size : {1u, 2u, 3u, 4u, 1000u, 65537u}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::string out;
    AppendBase64(out, data);
    EXPECT_EQ(out, encode(data, 0)) << size;
  }
}

TEST(Base64Test, RoundTripsRandomData) {
  std::mt19937 rng(7);
  for (size_t size : {1u, 2u, 3u, 100u, 65537u, 1u << 20}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    for (size_t line : {0u, 76u}) {
      std::string text = encode(data, line);
      auto got = DecodeBase64(text);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, data) << "size " << size << " line " << line;
      ASSERT_TRUE(DecodeBase64InPlace(text).has_value());
      EXPECT_EQ(text, data) << "in place, size " << size << " line " << line;
    }
  }
}

// Every byte value at every place of two 32-character blocks (the unit the bulk decoder works
// in): the input decodes exactly as a plain one-quantum-at-a-time decoder decodes it (the same
// bytes, or the same error), and an alphabet character decodes to what encodes back to the
// input.
TEST(Base64Test, EveryByteAtEveryPlaceOfABlock) {
  std::mt19937 rng(11);
  std::string data(48, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  const std::string clean = encode(data, 0);
  ASSERT_EQ(clean.size(), 64u);
  for (int c = 0; c < 256; ++c) {
    for (size_t at = 0; at < clean.size(); ++at) {
      std::string text = clean;
      text[at] = static_cast<char>(c);
      auto whole = DecodeBase64(text);
      auto plain = test_support::base64_reference::Decode(text);
      ASSERT_EQ(whole.has_value(), plain.has_value()) << c << " at " << at;
      if (!whole) {
        EXPECT_EQ(whole.error().Text(), plain.error()) << c << " at " << at;
        continue;
      }
      EXPECT_EQ(*whole, *plain) << c << " at " << at;
      if (std::isalnum(c) || c == '+' || c == '/') {
        EXPECT_EQ(encode(*whole, 0), text) << c;
      }
    }
  }
}

}  // namespace
}  // namespace base
