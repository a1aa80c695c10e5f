#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace base {
namespace {

TEST(RandomTest, RandomHexHasTwoLowerCaseDigitsPerByte) {
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{8}, size_t{16}, size_t{300}}) {
    auto hex = RandomHex(bytes);
    ASSERT_TRUE(hex) << hex.error().Text();
    EXPECT_EQ(hex->size(), 2 * bytes);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
  }
}

TEST(RandomTest, RandomHexDiffersFromCallToCall) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RandomHex(16).value());
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace base
