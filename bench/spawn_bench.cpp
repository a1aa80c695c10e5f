// spawn_bench THREADS SECONDS: runs `/bin/sh -c true` with its standard output and error on
// pipes, waited for through a pidfd, as often as it can on THREADS threads for SECONDS, and
// prints "runs <n> mean_us <mean latency>".
// spawn_bench --at-once N COMMAND: starts N `/bin/sh -c COMMAND` at once, each with its output
// on pipes, waits for them all on one thread and prints "wall_ms <time from the first start to
// the last end>".
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Child {
  pid_t pid;
  int out, err, pidfd;
};

// Starts `/bin/sh -c command` with its standard output and error on pipes.
bool start(const char* command, Child& child) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char sh[] = "/bin/sh", c[] = "-c";
  char* argv[] = {sh, c, const_cast<char*>(command), nullptr};
  int rc = posix_spawn(&child.pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) return false;
  child.out = out[0];
  child.err = err[0];
  child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  return child.pidfd >= 0;
}

// Starts `n` commands at once and waits for every one: output read to its end, exit seen.
int atOnce(int n, const char* command) {
  // Three descriptors a command: more than the usual soft limit of 1024 for 500 of them.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  auto begin = std::chrono::steady_clock::now();
  std::vector<Child> children(n);
  std::vector<pollfd> fds;
  for (auto& child : children) {
    if (!start(command, child)) return 1;
    fds.push_back({child.out, POLLIN, 0});
    fds.push_back({child.err, POLLIN, 0});
    fds.push_back({child.pidfd, POLLIN, 0});
  }
  size_t open = fds.size();
  char buf[4096];
  while (open > 0) {
    poll(fds.data(), fds.size(), -1);
    for (size_t i = 0; i < fds.size(); ++i) {
      pollfd& p = fds[i];
      if (p.fd < 0 || p.revents == 0) continue;
      bool exited = i % 3 == 2;
      if (exited || read(p.fd, buf, sizeof buf) <= 0) {
        if (exited) waitpid(children[i / 3].pid, nullptr, 0);
        close(p.fd);
        p.fd = -1;
        --open;
      }
    }
  }
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  std::printf("wall_ms %.1f\n", ms);
  return 0;
}

bool runOnce() {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char sh[] = "/bin/sh", c[] = "-c", cmd[] = "true";
  char* argv[] = {sh, c, cmd, nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) return false;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  char buf[4096];
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
  int open = 3;
  while (open > 0) {
    poll(fds, 3, -1);
    for (auto& p : fds) {
      if (p.fd >= 0 && p.revents) {
        if (&p == &fds[2] || read(p.fd, buf, sizeof buf) <= 0) {
          p.fd = -1;
          --open;
        }
      }
    }
  }
  int status;
  waitpid(pid, &status, 0);
  close(out[0]);
  close(err[0]);
  close(pidfd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--at-once")
    return atOnce(std::atoi(argv[2]), argv[3]);
  int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3;
  std::atomic<long> runs{0};
  std::atomic<long long> totalUs{0};
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        auto start = std::chrono::steady_clock::now();
        if (!runOnce()) std::abort();
        totalUs += std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
        ++runs;
      }
    });
  }
  for (auto& t : pool) t.join();
  std::printf("runs %ld mean_us %.1f\n", runs.load(), runs ? double(totalUs) / double(runs) : 0.0);
}
