#include "http/headers.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HeadersTest, CanonicalNamesAndCaseInsensitiveLookup) {
  EXPECT_EQ(CanonicalName("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalName("x-quovenk-TOKEN"), "X-Quovenk-Token");
  EXPECT_EQ(CanonicalName("bad name"), "bad name");
  Headers h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  EXPECT_EQ(h.Values("SET-COOKIE").size(), 2u);
  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Get("set-cookie"), "c=3");
  EXPECT_EQ(h.fields().front().first, "Set-Cookie");
}

}  // namespace
}  // namespace http
