// spawn_bench THREADS SECONDS: runs `/bin/sh -c true` with its standard output and error on
// pipes, waited for through a pidfd, as often as it can on THREADS threads for SECONDS, and
// prints "runs <n> mean_us <mean latency>".
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace {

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
        totalUs += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        ++runs;
      }
    });
  }
  for (auto& t : pool) t.join();
  std::printf("runs %ld mean_us %.1f\n", runs.load(), runs ? double(totalUs) / double(runs) : 0.0);
}
