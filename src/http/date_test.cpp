#include "http/date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

namespace http {
namespace {

TEST(HttpDateTest, Format) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(HttpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

// The date is worked out without the C library; it must agree with it from 1900 to 9999, leap
// days and the turns of centuries included.
TEST(HttpDateTest, AgreesWithTheCLibrary) {
  for (int64_t t = -2208988800; t <= 253402300799; t += 86400 * 7 + 3599) {
    time_t tt = static_cast<time_t>(t);
    struct tm utc;
    ASSERT_NE(gmtime_r(&tt, &utc), nullptr);
    char want[64];
    strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    ASSERT_EQ(HttpDate(t), want) << t;
  }
  for (int64_t t : {951782400LL, 951868799LL, 4107542400LL, -1LL}) {  // 29 Feb 2000, 1 Mar 2100
    time_t tt = static_cast<time_t>(t);
    struct tm utc;
    gmtime_r(&tt, &utc);
    char want[64];
    strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    EXPECT_EQ(HttpDate(t), want) << t;
  }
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
