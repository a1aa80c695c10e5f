#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// How long a test waits for something a child process or a thread does.
inline constexpr auto kEventLimit = std::chrono::seconds(30);

// Polls `ready` until `limit` has passed; returns its last answer.
inline bool WaitFor(const std::function<bool()>& ready,
                    std::chrono::steady_clock::duration limit = kEventLimit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (ready()) return true;
  }
  return ready();
}

}  // namespace test_support
