#include "base/cancellation.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/fd.h"
#include "base/wakeup.h"

namespace base {
namespace {

TEST(CancellationTest, DefaultNeverFires) { EXPECT_FALSE(Cancellation().Cancelled()); }

TEST(CancellationTest, FiresOnceThePeerHasGone) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd ours(sv[0]), peer(sv[1]);
  const Cancellation cancel = Cancellation::FromSocket(ours.get());
  // Bytes from a peer that is still there are no cancellation.
  ASSERT_EQ(::write(peer.get(), "x", 1), 1);
  EXPECT_FALSE(cancel.Cancelled());
  peer.Reset();
  EXPECT_TRUE(cancel.Cancelled());
}

TEST(CancellationTest, WaitTellsWhatEndedIt) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd ours(sv[0]), peer(sv[1]);
  auto wakeup = Wakeup::Create();
  ASSERT_TRUE(wakeup) << wakeup.error().Text();
  const Cancellation cancel = Cancellation::FromSocket(ours.get());
  using Wake = Cancellation::Wake;
  using std::chrono::milliseconds;
  EXPECT_EQ(cancel.Wait(*wakeup, milliseconds(0)), Wake::kTimedOut);
  EXPECT_EQ(Cancellation().Wait(*wakeup, milliseconds(0)), Wake::kTimedOut);
  wakeup->Notify();
  EXPECT_EQ(cancel.Wait(*wakeup, milliseconds(-1)), Wake::kWoken);
  EXPECT_TRUE(wakeup->Clear());
  EXPECT_FALSE(wakeup->Clear());
  wakeup->Notify();
  peer.Reset();
  EXPECT_EQ(cancel.Wait(*wakeup, milliseconds(-1)), Wake::kCancelled);
}

}  // namespace
}  // namespace base
