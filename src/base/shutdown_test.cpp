#include "base/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/process.h"
#include "test_support/in_child.h"

namespace base {
namespace {

// Ending is for good, so each case runs in a child process of its own.

TEST(ShutdownTest, HooksRunOnceInOrderAndOnlyWhileRegistered) {
  std::string got = test_support::InChild([] {
    std::string order;
    ShutdownHook first = OnShutdown([&] { order += "1"; });
    ShutdownHook removed = OnShutdown([&] { order += "x"; });
    ShutdownHook second = OnShutdown([&] { order += "2"; });
    removed = ShutdownHook();
    if (ShuttingDown()) return std::string("ending before it began");
    BeginShutdown();
    BeginShutdown();
    ShutdownHook late = OnShutdown([&] { order += "3"; });  // runs at once
    return order + (ShuttingDown() ? " ending" : " not ending");
  });
  EXPECT_EQ(got, "123 ending");
}

TEST(ShutdownTest, EndingKillsRunningChildrenAndLaterOnes) {
  std::string got = test_support::InChild([] {
    auto running = Process::Spawn({.program = "/bin/sleep",
                                   .args = {"sleep", "3600"},
                                   .stdoutTo = Output::kNull,
                                   .stderrTo = Output::kNull,
                                   .ownProcessGroup = true});
    if (!running) return running.error().Text();
    BeginShutdown();
    auto before = running->Wait();
    auto later = Process::Spawn({.program = "/bin/sleep", .args = {"sleep", "3600"}});
    if (!later) return later.error().Text();
    auto after = later->Wait();
    if (!before || !after) return std::string("wait failed");
    return before->Describe() + ", " + after->Describe();
  });
  EXPECT_EQ(got, "signal: killed, signal: killed");
}

}  // namespace
}  // namespace base
