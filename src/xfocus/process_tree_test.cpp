#include "xfocus/process_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

namespace xfocus {
namespace {

struct StatCase {
  std::string_view stat;
  int64_t parent;
};

constexpr StatCase kStatCases[] = {
    {"1234 (bash) S 1000 1234 1234 34816 1240 4194304\n", 1000},
    {"5 (a b) c) R 42 5 5 0", 42},  // blanks and ")" in the name: the last ")" counts
    {"7 (x) ) ()) S 99 7", 99},
    {"8 (tab\tname)\tS\t\t77\n", 77},  // runs of any white space separate fields
    {"9 (x)S 3", 3},                   // no blank needed after ")"
    {"1 (init) S 0 1 1\n", 0},
    {"10 (x) S -1", -1},
    {"", 0},
    {"11 no parentheses S 5", 0},
    {"12 (x)", 0},    // no fields
    {"12 (x) S", 0},  // only the state
    {"12 (x) S \n", 0},
    {"13 (x) S abc 1", 0},                    // parent not a number
    {"13 (x) S 12abc 1", 0},                  // nor partly one
    {"14 (x) S 99999999999999999999999", 0},  // out of range
};

TEST(ParentPidFromStat, Cases) {
  for (const StatCase& c : kStatCases) {
    EXPECT_EQ(parentPidFromStat(c.stat), c.parent) << c.stat;
  }
}

TEST(ParentPid, OfThisProcess) { EXPECT_EQ(parentPid(getpid()), getppid()); }

TEST(ParentPid, UnreadableIsZero) {
  EXPECT_EQ(parentPid(0), 0);
  EXPECT_EQ(parentPid(-5), 0);
  EXPECT_EQ(parentPid(int64_t{1} << 40), 0);  // beyond any pid the kernel hands out
}

// A real process whose name holds blanks and ")".
TEST(ParentPid, NameWithBlanksAndParenthesis) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_NAME, "a) b) (c", 0, 0, 0);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "a) b) (c");
  EXPECT_EQ(parentPid(child), getpid());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace xfocus
