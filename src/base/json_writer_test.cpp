#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace base::json {
namespace {

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"plain /path", R"("plain /path")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      // Other control characters as \u00xx with lower-case hex; NUL included.
      {std::string_view("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      // HTML-significant characters are escaped so a reply is safe to embed.
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      // DEL and valid non-ASCII pass through raw.
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Line and paragraph separators are escaped (they end lines in JavaScript).
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
      // Each byte that is not part of valid UTF-8 becomes U+FFFD.
      {"a\xffz", "\"a\xef\xbf\xbdz\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xe2\x82z", "\"\xef\xbf\xbd\xef\xbf\xbdz\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong "/"
  };
  for (const auto& c : kCases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << testing::PrintToString(std::string(c.in));
  }
}

TEST(JsonWriterTest, CompactValues) {
  Writer w;
  w.BeginObject()
      .Key("bytes")
      .Int(-9223372036854775807 - 1)
      .Key("deleted")
      .Bool(true)
      .Key("list")
      .BeginArray()
      .String("a")
      .Null()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Bool(false)
      .EndArray()
      .Key("k<")
      .Int(0)
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"bytes":-9223372036854775808,"deleted":true,"list":["a",null,{},[],false],)"
            R"("k\u003c":0})");
}

TEST(JsonWriterTest, TopLevelScalars) {
  EXPECT_EQ(Writer().String("x").str(), R"("x")");
  EXPECT_EQ(Writer().Int(42).str(), "42");
  EXPECT_EQ(Writer().Null().str(), "null");
}

}  // namespace
}  // namespace base::json
