#pragma once

// Helpers shared by the server's handler tests.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace server::testing {

// How long a test waits for something a child process does.
inline constexpr auto kEventLimit = std::chrono::seconds(30);

// Changes the working directory for the life of the object (tests run on one thread).
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Polls for `ready` until kEventLimit; returns its last answer.
inline bool WaitFor(const std::function<bool()>& ready) {
  for (auto end = std::chrono::steady_clock::now() + kEventLimit;
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (ready()) return true;
  }
  return ready();
}

// The process id a test's command wrote to `file`; 0 while it is not there.
inline pid_t ReadPid(const std::string& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

}  // namespace server::testing
