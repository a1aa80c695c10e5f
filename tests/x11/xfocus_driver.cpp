// Runs one window-raiser watch for the x11 tests: `xfocus_driver <pid> <title> [stop-at-once]`
// starts Watch(pid, title), with "stop-at-once" stops it right away (as a caller
// does whose command ended within milliseconds), prints "watching" and then follows commands on
// standard input:
//   stop       stops the watch
//   stop-race  stops it from two threads at once, then once more
// At end of input it exits at once; the watch's diagnostic lines go to standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <latch>
#include <string>
#include <thread>

#include "xfocus/xfocus.h"

int main(int argc, char** argv) {
  const bool stopAtOnce = argc == 4 && std::string(argv[3]) == "stop-at-once";
  if (argc != 3 && !stopAtOnce) {
    std::fprintf(stderr, "usage: xfocus_driver <pid> <title> [stop-at-once]\n");
    return 2;
  }
  xfocus::InitDebug();
  xfocus::WatchHandle watch = xfocus::Watch(std::atoi(argv[1]), argv[2]);
  if (stopAtOnce) watch.Stop();
  std::printf("watching\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stop") {
      watch.Stop();
    } else if (line == "stop-race") {
      std::latch go(2);
      auto fire = [&] {
        go.arrive_and_wait();
        watch.Stop();
      };
      std::thread a(fire), b(fire);
      a.join();
      b.join();
      watch.Stop();
    } else {
      std::fprintf(stderr, "xfocus_driver: unknown command %s\n", line.c_str());
      return 2;
    }
    std::printf("ok\n");
    std::fflush(stdout);
  }
  // The watch thread may still run: leave without running static destructors under it.
  _exit(0);
}
