#pragma once

// Helpers shared by the server's handler tests.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "test_support/wait_for.h"

namespace server::testing {

using test_support::kEventLimit;
using test_support::WaitFor;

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

// The process id a test's command wrote to `file`; 0 while it is not there.
inline pid_t ReadPid(const std::string& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

}  // namespace server::testing
