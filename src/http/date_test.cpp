#include "http/date.h"

#include <gtest/gtest.h>

#include <optional>

namespace http {
namespace {

TEST(HttpDateTest, Format) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(HttpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

TEST(HttpDateTest, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    std::optional<int64_t> unix;
  };
  const Case kCases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseHttpDate(c.text), c.unix) << c.text;
}

}  // namespace
}  // namespace http
