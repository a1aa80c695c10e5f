#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace base {
namespace {

TEST(TextTest, Quote) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  const Case kCases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01\x7f", "\"\\n\\t\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      // C1 control, no-break space, zero-width space, line separator, right-to-left override,
      // byte order mark, a private-use character of plane 15; an emoji stays.
      {"\u0085\u00a0\u200b\u2028\u202e\ufeff\U000F0001\U0001F600",
       "\"\\u0085\\u00a0\\u200b\\u2028\\u202e\\ufeff\\U000f0001\U0001F600\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TextTest, TrimTakesOnlyTheGivenBytesAtTheEnds) {
  struct Case {
    std::string_view in, set, out;
  };
  constexpr Case kCases[] = {
      {" \t a b\t ", " \t", "a b"},
      {"\r\n x \r\n", " \t\r\n", "x"},
      {"\r x \r", " \t", "\r x \r"},
      {" \t ", " \t", ""},
      {"", " \t", ""},
      {"\xc2\xa0x", " \t", "\xc2\xa0x"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Trim(c.in, c.set), c.out) << Quote(c.in);
    if (c.set == " \t") {
      EXPECT_EQ(TrimBlanks(c.in), c.out) << Quote(c.in);
    }
  }
}

TEST(TextTest, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace("  \t/tmp/x \r\n"), "/tmp/x");
  EXPECT_EQ(TrimSpace("\xc2\xa0 x\xe3\x80\x80"), "x");  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(TextTest, LowerAndFold) {
  EXPECT_EQ(ToLower("ÄBC.Txt"), "äbc.txt");
  EXPECT_TRUE(EqualFold("QUOVENKDIR", "quovenkDir"));
  EXPECT_TRUE(EqualFold("Ärger", "äRGER"));
  EXPECT_FALSE(EqualFold("command", "commands"));
}

TEST(TextTest, EqualFoldAsciiFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  constexpr Case kCases[] = {
      {"", "", true},
      {"Sec-Fetch-Site", "sec-fetch-SITE", true},
      {"LocalHost", "localhost", true},
      {"host", "hosts", false},
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit only
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä
      {"\xe2\x84\xaa", "k", false},     // KELVIN SIGN, which Unicode folds to k
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.want) << c.a << " ~ " << c.b;
  }
}

TEST(TextTest, PercentEncodeKeepsLettersDigitsAndTheGivenBytes) {
  struct Case {
    std::string_view in, keep, want;
  };
  constexpr Case kCases[] = {
      {"", "", ""},
      {"aZ09", "", "aZ09"},
      {"a b/c", "", "a%20b%2Fc"},
      {"a b/c", "/", "a%20b/c"},
      {"%", "", "%25"},
      {"\xC3\xA9\xFF", "", "%C3%A9%FF"},
      {"x:y@z", "@", "x%3Ay@z"},
  };
  for (const auto& c : kCases) EXPECT_EQ(PercentEncode(c.in, c.keep), c.want) << c.in;
}

TEST(TextTest, ValidUtf8) {
  EXPECT_EQ(ToValidUtf8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(ToValidUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(ToValidUtf8("ok \xe2\x86\x92"), "ok \xe2\x86\x92");
}

TEST(TextTest, CompleteUtf8Length) {
  struct Case {
    std::string_view text;
    size_t want;
  };
  constexpr Case kCases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3", 1},      // first byte of "é"
      {"a\xC3\xA9", 3},  // "é" whole
      {"a\xE2\x82", 1},  // two bytes of "€"
      {"a\xE2", 1},
      {"a\xE2\x82\xAC", 4},     // "€" whole
      {"a\xF0\x9F\x98", 1},     // three bytes of an emoji
      {"\xF0\x9F\x98\x80", 4},  // the emoji whole
      {"a\x80", 2},             // a stray continuation byte: invalid, not cut
      {"a\xFF", 2},             // never valid
      {"a\xC0", 2},             // an overlong lead: never valid
      {"a\xE0\x80", 3},         // no valid sequence starts so
      {"a\xED\xA0", 3},         // a surrogate
      {"a\xF4\x90", 3},         // beyond U+10FFFF
      {"a\xE0\xA0", 1},         // a valid start of a three-byte sequence
      {"\x80\x80\x80\xC3", 3},  // only the last lead counts
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CompleteUtf8Length(c.text), c.want) << Quote(c.text);
  }
}

TEST(ErrorTest, Text) {
  EXPECT_EQ(Error::FromErrno("open", "/x", ENOENT).Text(), "open /x: no such file or directory");
  Error rename{.op = "rename", .path = "a", .path2 = "b", .errnum = EEXIST};
  EXPECT_EQ(rename.Text(), "rename a b: file exists");
  EXPECT_EQ(Error::Message("path is required").Text(), "path is required");
}

}  // namespace
}  // namespace base
