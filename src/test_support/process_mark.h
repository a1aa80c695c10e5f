#pragma once

// For tests of code that starts processes: a mark carried in the arguments of the processes a
// test starts, so that the test can find in /proc whatever of them is still running.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace test_support {

class ProcessMark {
 public:
  // Twelve digits no other process's arguments hold, so the mark also fits inside a number
  // ("sleep 3600.<mark>").
  ProcessMark() {
    std::random_device random;
    uint64_t n = (uint64_t{random()} << 32 | random()) % 900000000000u + 100000000000u;
    text_ = std::to_string(n);
  }
  // Kills whatever still carries the mark, so a failing test leaves nothing running.
  ~ProcessMark() {
    for (pid_t pid : Live()) ::kill(pid, SIGKILL);
  }
  ProcessMark(const ProcessMark&) = delete;
  ProcessMark& operator=(const ProcessMark&) = delete;

  const std::string& text() const { return text_; }

  // A shell command line whose shell starts a child shell, which starts a grandchild; both
  // carry the mark and run for an hour. The child writes `announce` to its standard output
  // once the grandchild has been started; the command line ends only when the child does.
  std::string Tree(const std::string& announce = "started") const {
    return "sh -c 'sleep 3600." + text_ + " & echo " + announce + "; wait; true' qv-mark-" + text_ +
           "; true";
  }

  // The processes alive now (zombies left out) whose arguments hold the mark.
  std::vector<pid_t> Live() const {
    std::vector<pid_t> found;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().native();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (arguments(it->path() / "cmdline").find(text_) != std::string::npos) {
        found.push_back(std::stoi(name));
      }
    }
    return found;
  }

 private:
  // The argument list in a cmdline file; empty for a zombie, or a process that has gone.
  static std::string arguments(const std::filesystem::path& cmdline) {
    std::string args;
    int fd = ::open(cmdline.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      args.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return args;
  }

  std::string text_;
};

}  // namespace test_support
