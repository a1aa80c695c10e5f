#include "http/listener.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

TEST(ListenerTest, ListensOnLoopbackAndRefusesATakenOrInvalidPort) {
  auto first = ListenLoopback(0);
  ASSERT_TRUE(first) << first.error().Text();
  auto port = BoundPort(*first);
  ASSERT_TRUE(port) << port.error().Text();
  EXPECT_GT(*port, 0);

  struct Case {
    int64_t port;
    std::string error;
  };
  const std::string busy = std::to_string(*port);
  const Case kCases[] = {
      {*port, "listen tcp 127.0.0.1:" + busy + ": bind: address already in use"},
      {-1, "listen tcp: address -1: invalid port"},
      {65536, "listen tcp: address 65536: invalid port"},
  };
  for (const auto& c : kCases) {
    auto second = ListenLoopback(c.port);
    ASSERT_FALSE(second) << c.port;
    EXPECT_EQ(second.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace http
