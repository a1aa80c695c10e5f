#include "http/request.h"

#include <gtest/gtest.h>

#include "test_support/fake_http.h"

namespace http {
namespace {

using testing::FakeRequest;

TEST(QueryTest, FormDecoding) {
  auto pairs = ParseQuery("path=a+b%2Bc&x&bad=%zz&path=second&semi=1;2");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"path", "a b+c"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"x", ""}));
  EXPECT_EQ(pairs[2].second, "second");
  FakeRequest req("GET", "/api/fs/list?path=a+b&path=c");
  EXPECT_EQ(req.request.QueryValue("path"), "a b");
  EXPECT_EQ(req.request.QueryValue("none"), "");
}

TEST(BodyTest, LimitCountsOnlyTheBytesRead) {
  FakeRequest exact("POST", "/", std::string(10, 'x'));
  exact.request.body.SetLimit(10);
  auto all = exact.request.body.ReadAll();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 10u);
  EXPECT_FALSE(exact.tooLarge);
  EXPECT_FALSE(exact.request.body.TooLarge());

  FakeRequest over("POST", "/", std::string(11, 'x'));
  over.request.body.SetLimit(10);
  auto failed = over.request.body.ReadAll();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), kBodyTooLarge);
  EXPECT_TRUE(over.tooLarge);
  EXPECT_TRUE(over.request.body.TooLarge());
}

}  // namespace
}  // namespace http
