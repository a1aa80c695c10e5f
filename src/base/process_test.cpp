#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "test_support/files.h"
#include "test_support/process_mark.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_for.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = WaitOptions::Clock;

// A generous limit for runs that should end by themselves long before it.
constexpr auto kRunLimit = 60s;
using test_support::WaitFor;

using test_support::ProcessMark;

std::expected<Result, Error> run(SpawnOptions options, WaitOptions wait = {}) {
  if (wait.deadline == Clock::time_point::max()) wait.deadline = Clock::now() + kRunLimit;
  auto p = Process::Spawn(std::move(options));
  if (!p) return std::unexpected(p.error());
  return p->Wait(wait);
}

SpawnOptions shell(std::string command) {
  return {.program = "/bin/sh", .args = {"sh", "-c", std::move(command)}};
}

using test_support::Expand;
using test_support::ScopedChdir;
using test_support::ScopedEnv;
using test_support::TempDir;

struct RunCase {
  const char* command;
  const char* stdinText;  // nullptr: the null device
  const char* out;
  const char* err;
  int exitCode;
  int signal;
};

TEST(ProcessTest, RunsAndReportsHowTheChildEnded) {
  constexpr RunCase kCases[] = {
      {"echo hi", nullptr, "hi\n", "", 0, 0},
      {"exit 3", nullptr, "", "", 3, 0},
      {"echo oops >&2; exit 255", nullptr, "", "oops\n", 255, 0},
      {"echo out; echo err >&2", nullptr, "out\n", "err\n", 0, 0},
      {"kill -9 $$", nullptr, "", "", -1, SIGKILL},
      {"kill -TERM $$", nullptr, "", "", -1, SIGTERM},
      {"cat", "from memory", "from memory", "", 0, 0},
      {"cat; echo end", nullptr, "end\n", "", 0, 0},
      {"cat; echo end", "", "end\n", "", 0, 0},
      {"read x; exit 7", "ignored rest", "", "", 7, 0},
      {"printf '\\377\\376'", nullptr, "\xff\xfe", "", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    SpawnOptions options = shell(c.command);
    if (c.stdinText) {
      options.stdinFrom = Input::kBytes;
      options.stdinBytes = c.stdinText;
    }
    auto r = run(std::move(options));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->stdoutBytes, c.out);
    EXPECT_EQ(r->stderrBytes, c.err);
    EXPECT_EQ(r->exitCode, c.exitCode);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->Success(), c.exitCode == 0 && c.signal == 0);
    EXPECT_EQ(r->interrupt, Interrupt::kNone);
    EXPECT_FALSE(r->outputAbandoned);
  }
}

TEST(ProcessTest, ATerminalChildLeadsASessionOnATerminalOfItsSize) {
  // Session id and process group are fields 6 and 5 of stat; the child's own pid equals both.
  auto p = Process::Spawn({.program = "/bin/sh",
                           .args = {"/bin/sh", "-c",
                                    "stty size; tty; read line; echo got $line; "
                                    "cut -d' ' -f6,5 /proc/$$/stat; echo $$"},
                           .terminal = TerminalSize{.rows = 5, .cols = 7}});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  UniqueFd control = p->TakeStdin();
  ASSERT_TRUE(control);
  ASSERT_EQ(::write(control.get(), "x\n", 2), 2);
  auto r = p->Wait({.deadline = WaitOptions::Clock::now() + 20s});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->Success()) << r->Describe();
  // The terminal echoes the input line between two of the shell's writes, wherever it lands;
  // it comes before "got x", so the first "x\r\n" is the echo.
  std::string shown = r->stdoutBytes;
  if (size_t echo = shown.find("x\r\n"); echo != std::string::npos) shown.erase(echo, 3);
  EXPECT_TRUE(shown.starts_with("5 7\r\n/dev/pts/")) << r->stdoutBytes;
  const std::string pid = std::to_string(p->pid());
  EXPECT_NE(r->stdoutBytes.find("got x\r\n"), std::string::npos) << r->stdoutBytes;
  std::istringstream ids(r->stdoutBytes.substr(r->stdoutBytes.find("got x\r\n") + 7));
  std::string pgid, sid, self;
  ids >> pgid >> sid >> self;
  EXPECT_EQ(self, pid);
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(pgid, pid);
}

TEST(ProcessTest, DescribesTheEnd) {
  EXPECT_EQ((Result{.exitCode = 3}).Describe(), "exit status 3");
  EXPECT_EQ((Result{.signal = SIGKILL}).Describe(), "signal: killed");
}

TEST(ProcessTest, StdinLargerThanThePipeBufferArrivesWhole) {
  std::string input;
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += std::to_string(i) + "\n";
  // cat echoes while it reads: the loop must feed stdin and drain stdout at once.
  auto r = run({.program = "/bin/cat", .stdinFrom = Input::kBytes, .stdinBytes = input});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_TRUE(r->stdoutBytes == input) << "got " << r->stdoutBytes.size() << " bytes";
}

TEST(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Standard error is filled first: a reader that waited for the end of standard output
  // before reading standard error would block the child forever.
  auto r = run(
      shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->stdoutBytes.size(), 2000000u);
  EXPECT_EQ(r->stderrBytes.size(), 3000000u);
  EXPECT_EQ(r->stdoutBytes.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r->stderrBytes.find_first_not_of('e'), std::string::npos);
}

TEST(ProcessTest, StdinIgnoredByTheChildDoesNotHurt) {
  // The child exits without reading: feeding must stop at EPIPE, not raise SIGPIPE here.
  auto r = run({.program = "/bin/true",
                .stdinFrom = Input::kBytes,
                .stdinBytes = std::string(1 << 20, 'x')});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exitCode, 0);
}

TEST(ProcessTest, DeadlineKillsTheDirectChild) {
  auto r =
      run({.program = "/bin/sleep", .args = {"sleep", "60"}}, {.deadline = Clock::now() + 100ms});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->interrupt, Interrupt::kDeadline);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->exitCode, -1);
}

TEST(ProcessTest, DeadlineKeepsOutputWrittenBeforeTheKill) {
  auto r = run(shell("echo before; exec sleep 60"), {.deadline = Clock::now() + 200ms});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->interrupt, Interrupt::kDeadline);
  EXPECT_EQ(r->stdoutBytes, "before\n");
}

TEST(ProcessTest, OutputLimitStopsTheChildAndKeepsWhatFits) {
  for (const char* stream : {"", " >&2"}) {
    SCOPED_TRACE(stream);
    auto r = run(shell(std::string("yes") + stream), {.outputLimit = 1000});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->interrupt, Interrupt::kOutputLimit);
    const std::string& kept = *stream ? r->stderrBytes : r->stdoutBytes;
    EXPECT_EQ(kept.size(), 1000u);
    EXPECT_TRUE(kept.starts_with("y\ny\n"));
    EXPECT_EQ(r->exitCode, -1);
  }
  // Output that fits is not cut, and the run ends as usual.
  auto small = run(shell("echo fits"), {.outputLimit = 5});
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(small->interrupt, Interrupt::kNone);
  EXPECT_EQ(small->stdoutBytes, "fits\n");
}

TEST(ProcessTest, CancellationKillsAndReapsTheChild) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd ours(sv[0]), peer(sv[1]);
  auto p = Process::Spawn({.program = "/bin/sleep", .args = {"sleep", "60"}});
  ASSERT_TRUE(p) << p.error().Text();
  pid_t pid = p->pid();
  // The peer goes away while the wait is under way.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    peer.Reset();
  });
  auto r = p->Wait(
      {.deadline = Clock::now() + kRunLimit, .cancel = Cancellation::FromSocket(ours.get())});
  closer.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->interrupt, Interrupt::kCancelled);
  EXPECT_EQ(r->signal, SIGKILL);
  // Reaped: it is no longer our child.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    auto p = Process::Spawn({.program = "/bin/sleep", .args = {"sleep", "60"}});
    ASSERT_TRUE(p) << p.error().Text();
    pid = p->pid();
  }
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, DetachedChildRunsOnAndIsReapedWhenItEnds) {
  TempDir t;
  const std::string go = t.path() + "/go", done = t.path() + "/done";
  pid_t pid;
  {
    // The child goes on only once its Process is gone.
    auto p = Process::Spawn(
        shell("while [ ! -e '" + go + "' ]; do sleep 0.01; done; : > '" + done + "'"));
    ASSERT_TRUE(p) << p.error().Text();
    pid = p->pid();
    p->Detach();
    EXPECT_EQ(p->pid(), pid);
    EXPECT_FALSE(p->Wait());
  }
  t.Write("go", "", 0644);
  EXPECT_TRUE(WaitFor([&] { return access(done.c_str(), F_OK) == 0; }));
  // Reaped once it ended: no zombie is left behind.
  EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST(ProcessTest, MovedProcessHasOneOwner) {
  auto p = Process::Spawn(shell("exit 4"));
  ASSERT_TRUE(p) << p.error().Text();
  Process moved = std::move(*p);
  auto r = moved.Wait();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exitCode, 4);
  EXPECT_FALSE(p->Wait());  // the moved-from shell has no child
}

TEST(ProcessTest, BackgroundProcessHoldingTheOutputIsLeftAfterTheGrace) {
  auto r = run(shell("echo start; sleep 60 & echo $!"), {.outputGrace = 200ms});
  ASSERT_TRUE(r) << r.error().Text();
  std::istringstream lines(r->stdoutBytes);
  std::string first;
  pid_t leftover = 0;
  lines >> first >> leftover;
  EXPECT_EQ(first, "start");
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->interrupt, Interrupt::kNone);
  EXPECT_TRUE(r->outputAbandoned);
  ASSERT_GT(leftover, 0);
  kill(leftover, SIGKILL);
}

TEST(ProcessTest, BackgroundOutputWithinTheGraceIsCollected) {
  auto r = run(shell("(sleep 0.2; echo late) & echo early"), {.outputGrace = kRunLimit});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->stdoutBytes, "early\nlate\n");
  EXPECT_FALSE(r->outputAbandoned);
}

TEST(ProcessTest, DeadlineEndsTheGraceAndCounts) {
  auto r = run(shell("sleep 60 & echo $!"),
               {.deadline = Clock::now() + 300ms, .outputGrace = kRunLimit});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exitCode, 0);  // the shell itself ended on its own
  EXPECT_EQ(r->interrupt, Interrupt::kDeadline);
  EXPECT_TRUE(r->outputAbandoned);
  kill(std::atoi(r->stdoutBytes.c_str()), SIGKILL);
}

// The group of `pid`, from /proc; 0 when it cannot be read.
pid_t groupOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string state;
  pid_t parent = 0, group = 0;
  fields >> state >> parent >> group;
  return group;
}

SpawnOptions groupLeader(std::string command) {
  SpawnOptions o = shell(std::move(command));
  o.ownProcessGroup = true;
  return o;
}

// Whether the marked tree is up: the shell, its child and its grandchild.
bool treeUp(const ProcessMark& mark) { return mark.Live().size() >= 3; }

TEST(ProcessTest, GroupLeaderStoppedWithEverythingItStarted) {
  {
    SCOPED_TRACE("deadline");
    ProcessMark mark;
    // The deadline must come after the tree is up; a machine too busy for that gets more time.
    std::expected<Result, Error> r;
    for (auto limit : {300ms, 3000ms, 30000ms}) {
      r = run(groupLeader(mark.Tree()), {.deadline = Clock::now() + limit});
      if (r && r->stdoutBytes == "started\n") break;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->stdoutBytes, "started\n");
    EXPECT_EQ(r->interrupt, Interrupt::kDeadline);
    EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); }));
  }
  {
    SCOPED_TRACE("output limit");
    ProcessMark mark;
    // The announcement comes once the grandchild has been started, and is over the limit.
    auto r = run(groupLeader(mark.Tree()), {.outputLimit = 3});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->interrupt, Interrupt::kOutputLimit);
    EXPECT_EQ(r->stdoutBytes, "sta");
    EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); }));
  }
  {
    SCOPED_TRACE("cancellation");
    ProcessMark mark;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd ours(sv[0]), peer(sv[1]);
    auto p = Process::Spawn(groupLeader(mark.Tree()));
    ASSERT_TRUE(p) << p.error().Text();
    std::thread closer([&] {
      WaitFor([&] { return treeUp(mark); });
      peer.Reset();
    });
    auto r = p->Wait(
        {.deadline = Clock::now() + kRunLimit, .cancel = Cancellation::FromSocket(ours.get())});
    closer.join();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->interrupt, Interrupt::kCancelled);
    EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); }));
  }
  for (bool destructor : {false, true}) {
    SCOPED_TRACE(destructor ? "destructor" : "Kill");
    ProcessMark mark;
    {
      auto p = Process::Spawn(groupLeader(mark.Tree()));
      ASSERT_TRUE(p) << p.error().Text();
      ASSERT_TRUE(WaitFor([&] { return treeUp(mark); }));
      EXPECT_EQ(groupOf(p->pid()), p->pid());
      for (pid_t member : mark.Live()) EXPECT_EQ(groupOf(member), p->pid()) << member;
      if (!destructor) {
        p->Kill();
        auto r = p->Wait();
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(r->signal, SIGKILL);
      }
    }
    EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); }));
  }
}

TEST(ProcessTest, GroupLeaderThatEndsByItselfLeavesItsBackgroundProcessAlone) {
  ProcessMark mark;
  auto r = run(groupLeader("sleep 3600." + mark.text() + " >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exitCode, 0);
  pid_t leftover = std::atoi(r->stdoutBytes.c_str());
  ASSERT_GT(leftover, 0) << r->stdoutBytes;
  EXPECT_EQ(mark.Live(), std::vector<pid_t>{leftover});
  // The mark's destructor ends it.
}

TEST(ProcessTest, ChildStaysInTheServersGroupUnlessAskedOtherwise) {
  auto p = Process::Spawn({.program = "/bin/sleep", .args = {"sleep", "60"}});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(groupOf(p->pid()), getpgrp());
}

// The state letter of process `pid` in /proc ('Z' for a zombie); 0 when it is gone.
char stateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : 0;
}

TEST(ProcessTest, OutputHandedOverAsItComes) {
  // The child writes each piece only once the one before has been handed over: the function
  // answers on the child's standard input.
  auto p = Process::Spawn({.program = "/bin/sh",
                           .args = {"sh", "-c", "printf a; read x; printf b >&2; read x; printf c"},
                           .stdinFrom = Input::kPipe});
  ASSERT_TRUE(p) << p.error().Text();
  UniqueFd answer = p->TakeStdin();
  std::vector<std::pair<Stream, std::string>> got;
  auto r = p->Wait({.deadline = Clock::now() + kRunLimit,
                    .onOutput = [&](Stream stream, std::string_view bytes) {
                      got.emplace_back(stream, bytes);
                      if (got.size() < 3) {
                        EXPECT_EQ(write(answer.get(), "\n", 1), 1);
                      }
                      return true;
                    }});
  ASSERT_TRUE(r) << r.error().Text();
  const std::vector<std::pair<Stream, std::string>> want = {
      {Stream::kStdout, "a"}, {Stream::kStderr, "b"}, {Stream::kStdout, "c"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(r->stdoutBytes, "");
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->interrupt, Interrupt::kNone);
}

// Standard output's "b" is held (its stream was handed over just before) when standard error's
// "c", read after it, is due at once: "b" goes first.
TEST(ProcessTest, StreamsAreHandedOverInTheOrderTheyWereRead) {
  auto p = Process::Spawn({.program = "/bin/sh",
                           .args = {"sh", "-c", "printf a; read x; printf b; read x; printf c >&2"},
                           .stdinFrom = Input::kPipe});
  ASSERT_TRUE(p) << p.error().Text();
  UniqueFd answer = p->TakeStdin();
  std::vector<std::pair<Stream, std::string>> got;
  int answers = 0;
  auto r = p->Wait({.deadline = Clock::now() + kRunLimit,
                    .onOutput =
                        [&](Stream stream, std::string_view bytes) {
                          got.emplace_back(stream, bytes);
                          return true;
                        },
                    .outputInterval = 3600s,
                    // Each time the wait has read all there is: the child may write on.
                    .onCaughtUp =
                        [&] {
                          if (!got.empty() && answers < 2) {
                            EXPECT_EQ(write(answer.get(), "\n", 1), 1);
                            ++answers;
                          }
                          return true;
                        }});
  ASSERT_TRUE(r) << r.error().Text();
  const std::vector<std::pair<Stream, std::string>> want = {
      {Stream::kStdout, "a"}, {Stream::kStdout, "b"}, {Stream::kStderr, "c"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(r->exitCode, 0);
}

// The child writes its second piece only once the wait has said it caught up with the first:
// nothing but that call lets it go on.
TEST(ProcessTest, CaughtUpIsCalledWhileTheChildPauses) {
  auto p = Process::Spawn({.program = "/bin/sh",
                           .args = {"sh", "-c", "printf a; read x; printf b"},
                           .stdinFrom = Input::kPipe});
  ASSERT_TRUE(p) << p.error().Text();
  UniqueFd answer = p->TakeStdin();
  std::string got;
  std::vector<std::string> caughtUpWith;  // what had been handed over at each call
  auto r = p->Wait({.deadline = Clock::now() + kRunLimit,
                    .onOutput =
                        [&](Stream, std::string_view bytes) {
                          got += bytes;
                          return true;
                        },
                    .onCaughtUp =
                        [&] {
                          caughtUpWith.push_back(got);
                          if (got == "a" && answer) {
                            EXPECT_EQ(write(answer.get(), "\n", 1), 1);
                            answer.Reset();
                          }
                          return true;
                        }});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(got, "ab");
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->interrupt, Interrupt::kNone);
  EXPECT_NE(std::find(caughtUpWith.begin(), caughtUpWith.end(), "a"), caughtUpWith.end());
}

TEST(ProcessTest, OutputHandedOverInBoundedBatches) {
  {
    SCOPED_TRACE("what comes faster than the interval goes together");
    std::string all;
    int calls = 0;
    auto r = run(shell("i=0; while [ $i -lt 500 ]; do echo $i; i=$((i+1)); done"),
                 {.onOutput =
                      [&](Stream, std::string_view bytes) {
                        ++calls;
                        all += bytes;
                        return true;
                      },
                  .outputInterval = 3600s});
    ASSERT_TRUE(r) << r.error().Text();
    // The first read at once, all the rest at the end.
    EXPECT_LE(calls, 2);
    EXPECT_TRUE(all.starts_with("0\n1\n2\n") && all.ends_with("498\n499\n")) << all;
  }
  {
    SCOPED_TRACE("a slow receiver is never handed more than a batch");
    size_t total = 0, largest = 0;
    auto r = run(shell("head -c 3000000 /dev/zero"), {.onOutput =
                                                          [&](Stream, std::string_view bytes) {
                                                            total += bytes.size();
                                                            largest =
                                                                std::max(largest, bytes.size());
                                                            std::this_thread::sleep_for(1ms);
                                                            return true;
                                                          },
                                                      .outputBatch = 16 * 1024});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(total, 3000000u);
    EXPECT_LE(largest, 16u * 1024 + 64 * 1024);  // a batch and at most one read beyond it
  }
}

// The output function, or the hook called while it waits with output still open, refusing once
// stops the whole group.
TEST(ProcessTest, RefusalStopsTheGroup) {
  for (bool byCaughtUp : {false, true}) {
    SCOPED_TRACE(byCaughtUp ? "caught-up hook" : "output function");
    ProcessMark mark;
    int calls = 0;
    auto refuse = [&] {
      ++calls;
      return false;
    };
    WaitOptions o{.onOutput = [&](Stream, std::string_view) { return byCaughtUp || refuse(); }};
    if (byCaughtUp) o.onCaughtUp = refuse;
    auto r = run(groupLeader(mark.Tree()), o);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r->interrupt, Interrupt::kCancelled);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return mark.Live().empty(); }));
  }
}

TEST(ProcessTest, DeadlineKillsWhileTheOutputFunctionBlocks) {
  auto p = Process::Spawn(groupLeader("echo a; exec sleep 60"));
  ASSERT_TRUE(p) << p.error().Text();
  const pid_t pid = p->pid();
  bool killedMeanwhile = false;
  auto r = p->Wait({.deadline = Clock::now() + 300ms, .onOutput = [&](Stream, std::string_view) {
                      // A receiver that takes its time: the child is killed regardless.
                      killedMeanwhile = WaitFor([&] { return stateOf(pid) == 'Z'; });
                      return true;
                    }});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(killedMeanwhile);
  EXPECT_EQ(r->interrupt, Interrupt::kDeadline);
  EXPECT_EQ(r->signal, SIGKILL);
}

TEST(ProcessTest, StreamsHandedToTheCaller) {
  auto p = Process::Spawn({.program = "/bin/cat",
                           .stdinFrom = Input::kPipe,
                           .stdoutTo = Output::kPipe,
                           .stderrTo = Output::kNull});
  ASSERT_TRUE(p) << p.error().Text();
  UniqueFd in = p->TakeStdin(), out = p->TakeStdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(p->TakeStdin());   // taken once
  EXPECT_FALSE(p->TakeStderr());  // not a pipe
  ASSERT_EQ(write(in.get(), "ping", 4), 4);
  in.Reset();
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(out.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  auto r = p->Wait();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(r->stdoutBytes, "");
  EXPECT_EQ(r->exitCode, 0);
}

TEST(ProcessTest, NullOutputIsDiscarded) {
  auto r = run({.program = "/bin/sh",
                .args = {"sh", "-c", "echo out; echo err >&2"},
                .stdoutTo = Output::kNull,
                .stderrTo = Output::kCapture});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->stdoutBytes, "");
  EXPECT_EQ(r->stderrBytes, "err\n");
}

TEST(ProcessTest, EnvironmentIsExactlyTheGivenList) {
  auto r = run({.program = "/usr/bin/env", .env = std::vector<std::string>{"A=1", "B=two"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->stdoutBytes, "A=1\nB=two\n");

  auto inherited = [] {
    ScopedEnv mark("PROCESS_TEST_MARK", "inherited");
    return run(shell("echo $PROCESS_TEST_MARK"));
  }();
  ASSERT_TRUE(inherited) << inherited.error().Text();
  EXPECT_EQ(inherited->stdoutBytes, "inherited\n");
}

TEST(ProcessTest, WorkingDirectoryAndRelativeProgram) {
  TempDir dir;
  dir.Write("tool", "#!/bin/sh\npwd\n", 0755);
  auto r = run({.program = "./tool", .cwd = dir.path()});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->stdoutBytes, dir.path() + "\n");
}

TEST(ProcessTest, StartFailuresNameTheirCause) {
  TempDir dir;
  std::string plain = dir.Write("plain", "echo never\n", 0644);
  std::string script = dir.Write("script", "#!/bin/sh\necho ran\n", 0755);
  std::string missingDir = dir.path() + "/missing";
  struct Case {
    SpawnOptions options;
    std::string text;
  };
  const Case kCases[] = {
      {{.program = "/bin/true", .cwd = missingDir},
       "chdir " + missingDir + ": no such file or directory"},
      {{.program = "/bin/true", .cwd = plain}, "chdir " + plain + ": not a directory"},
      {{.program = dir.path() + "/nope"},
       "fork/exec " + dir.path() + "/nope: no such file or directory"},
      {{.program = plain}, "fork/exec " + plain + ": permission denied"},
      {{.program = dir.path()}, "fork/exec " + dir.path() + ": permission denied"},
      {{.program = "nope", .cwd = dir.path()}, "fork/exec nope: no such file or directory"},
      {{.program = script, .env = std::vector<std::string>{"A=1", std::string("B=x\0y", 5)}},
       "exec: environment variable contains NUL"},
      {{.program = "/bin/true", .cwd = std::string("/tmp\0x", 6)},
       "chdir " + std::string("/tmp\0x", 6) + ": invalid argument"},
      {{.program = script, .args = {"script", std::string("a\0b", 3)}},
       "fork/exec " + script + ": invalid argument"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto p = Process::Spawn(c.options);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), c.text);
  }
}

TEST(ProcessTest, NoDescriptorLeaksIntoTheChild) {
  TempDir dir;
  std::string marker = dir.Write("leak-marker", "", 0644);
  // Opened without close-on-exec, as careless code elsewhere in the process might.
  UniqueFd leaky(open(marker.c_str(), O_RDONLY));
  ASSERT_TRUE(leaky);
  // Another child's pipes are open in the parent meanwhile.
  auto other = Process::Spawn({.program = "/bin/cat", .stdinFrom = Input::kPipe});
  ASSERT_TRUE(other);
  auto r = run({.program = "/bin/ls", .args = {"ls", "-l", "/proc/self/fd/"}});
  ASSERT_TRUE(r) << r.error().Text();
  // ls holds one descriptor of its own: the directory it lists.
  std::istringstream lines(r->stdoutBytes);
  std::vector<std::string> fds;
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string name = line.substr(0, arrow);
    fds.push_back(name.substr(name.rfind(' ') + 1));
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"})) << r->stdoutBytes;
  EXPECT_EQ(r->stdoutBytes.find("leak-marker"), std::string::npos) << r->stdoutBytes;
}

// The server raises its descriptor limit; its children get the one it started with. Run in a
// child process of the test, since the limit is the whole process's.
TEST(ProcessTest, ChildGetsTheDescriptorLimitTheServerStartedWith) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= 256) GTEST_SKIP() << "hard limit " << lim.rlim_max << " leaves no room";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    rlimit low{.rlim_cur = 256, .rlim_max = lim.rlim_max};
    std::string out = setrlimit(RLIMIT_NOFILE, &low) == 0 ? "" : "setrlimit failed";
    auto raised = RaiseDescriptorLimit();
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    out += "raised " + (raised ? std::to_string(*raised) : raised.error().Text()) + " now " +
           std::to_string(now.rlim_cur) + " child ";
    auto child =
        Process::Spawn({.program = "/bin/sh", .args = {"sh", "-c", "ulimit -Sn; ulimit -Hn"}});
    auto result = child ? child->Wait() : std::unexpected(child.error());
    out += result ? result->stdoutBytes : result.error().Text();
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  const std::string hard =
      lim.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(lim.rlim_max);
  EXPECT_EQ(got, "raised " + std::to_string(lim.rlim_max) + " now " + std::to_string(lim.rlim_max) +
                     " child 256\n" + hard + "\n");
}

TEST(ProcessTest, ChildStartsWithDefaultSignals) {
  // The server ignores SIGPIPE; its children must not inherit that, nor a blocked mask.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  auto r = run({.program = "/bin/cat", .args = {"cat", "/proc/self/status"}});
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  auto mask = [&](const std::string& field) {
    size_t at = r->stdoutBytes.find("\n" + field + ":\t");
    EXPECT_NE(at, std::string::npos) << field;
    return std::stoull(r->stdoutBytes.substr(at + field.size() + 3, 16), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk"), 0u);
  // glibc's posix_spawn leaves its two reserved signals (32 and 33) ignored; every
  // standard and every other real-time signal must be back at its default.
  EXPECT_EQ(mask("SigIgn") & ~0x180000000ull, 0u);
}

struct LookCase {
  const char* name;
  const char* path;  // "@" stands for the absolute test directory
  const char* want;  // "@" likewise; a text starting with "exec:" is the error
};

TEST(LookPathTest, SearchesPathLikeAShell) {
  TempDir dir;
  dir.Write("tool", "#!/bin/sh\n", 0755);
  dir.Write("data", "", 0644);
  mkdir((dir.path() + "/sub").c_str(), 0755);
  mkdir((dir.path() + "/bin").c_str(), 0755);
  dir.Write("bin/tool", "#!/bin/sh\n", 0755);
  dir.Write("bin/only", "#!/bin/sh\n", 0755);
  constexpr const char* kNotFound = ": executable file not found in $PATH";
  constexpr const char* kRelative = ": cannot run executable found relative to current directory";
  const LookCase kCases[] = {
      {"tool", "@", "@/tool"},
      {"tool", "/nonexistent:@/bin:@", "@/bin/tool"},
      {"tool", "@:@/bin", "@/tool"},
      {"only", ".:@/bin", "@/bin/only"},
      {"tool", "", kNotFound},
      {"data", "@", kNotFound},
      {"sub", "@", kNotFound},
      {"missing", "@:@/bin", kNotFound},
      {"tool", ".", kRelative},
      {"tool", ":", kRelative},
      {"tool", "/nonexistent::@", kRelative},
      {"tool", ".:@", kRelative},
      {"tool", "bin", kRelative},
      {"only", "sub/../bin", kRelative},
      {"./tool", "", "./tool"},
      {"no/such/thing", "@", "no/such/thing"},
  };
  ScopedChdir inDir(dir.path());
  auto expand = [&](std::string_view s) { return Expand(s, "@", dir.path()); };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " in PATH=" + c.path);
    auto got = LookPathIn(c.name, expand(c.path));
    std::string want = c.want;
    if (want[0] == ':') {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), "exec: \"" + std::string(c.name) + "\"" + want);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, expand(want));
    }
  }
}

TEST(LookPathTest, UsesTheEnvironmentsPathAndQuotesTheName) {
  auto missing = [] {
    ScopedEnv path("PATH", "/nonexistent");
    return LookPath("we\"ird\n");
  }();
  auto sh = [] {
    ScopedEnv path("PATH", "/usr/bin:/bin");
    return LookPath("sh");
  }();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec: \"we\\\"ird\\n\": executable file not found in $PATH");
  ASSERT_TRUE(sh) << sh.error().Text();
  EXPECT_EQ(*sh, "/usr/bin/sh");
}

TEST(LookPathTest, NameWithNulIsNotFound) {
  // A C string would end at the NUL and find "sh".
  auto got = LookPathIn(std::string("sh\0x", 4), "/usr/bin:/bin");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "exec: \"sh\\x00x\": executable file not found in $PATH");
}

TEST(MergeEnvTest, LastOccurrenceWins) {
  struct Case {
    std::vector<std::string> base, extra, want;
  };
  const Case kCases[] = {
      {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "C=3"}, {"A=9"}, {"B=2", "C=3", "A=9"}},
      {{"A=1", "A=2"}, {}, {"A=2"}},
      {{"PWD=/old", "X=1"}, {"PWD=/new", "PWD=/newer"}, {"X=1", "PWD=/newer"}},
      {{"A=1"}, {"a=2"}, {"A=1", "a=2"}},  // keys are case-sensitive
      {{"A=x=y"}, {"A=="}, {"A=="}},
      {{"=C:=x", "NOEQ", ""}, {"=C:=y", "NOEQ"}, {"NOEQ", "=C:=y", "NOEQ"}},
      {{"E="}, {}, {"E="}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(MergeEnv(c.base, c.extra), c.want);
    EXPECT_EQ(MergeEnv(std::vector<std::string>(c.base), c.extra), c.want);  // base taken
  }
}

TEST(MergeEnvTest, ManyKeysKeepTheirOrderAndLastValues) {
  // More keys than the smallest table holds, every third given again at the end.
  std::vector<std::string> base, extra, want;
  for (int i = 0; i < 100; ++i) base.push_back("K" + std::to_string(i) + "=" + std::to_string(i));
  for (int i = 0; i < 100; i += 3) extra.push_back("K" + std::to_string(i) + "=new");
  for (int i = 0; i < 100; ++i) {
    if (i % 3 != 0) want.push_back(base[i]);
  }
  want.insert(want.end(), extra.begin(), extra.end());
  EXPECT_EQ(MergeEnv(base, extra), want);
}

TEST(MergeEnvTest, EnvironMatchesTheProcess) {
  auto env = [] {
    ScopedEnv mark("PROCESS_TEST_ENV", "x y");
    return Environ();
  }();
  EXPECT_NE(std::find(env.begin(), env.end(), "PROCESS_TEST_ENV=x y"), env.end());
}

}  // namespace
}  // namespace base
