// The thread count of an on-device pass: the choice from the scheduler's
// figures, the readers of /proc and cgroup files, and the choice on this
// machine with other processes spinning.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "recognition/cpu_load.h"

using namespace parloo;
using namespace std::chrono_literals;

TEST(CpuLoad, ThreadsFollowTheFreeCores) {
  struct Case {
    CpuFigures figures;
    int threads;
  };
  const Case cases[] = {
      // Idle: every allowed core, the caller's own included.
      {{2, 2, 1}, 2},
      {{4, 4, 1}, 4},
      // Each thread running elsewhere takes a core away, down to one.
      {{2, 2, 2}, 1},
      {{2, 2, 3}, 1},
      {{4, 4, 2}, 3},
      {{8, 8, 50}, 1},
      // Never more than eight, nor more than the process may use.
      {{32, 32, 1}, 8},
      {{2, 16, 1}, 2},
      // Load elsewhere counts for the allowed cores' share: 8 of 16 runnable
      // elsewhere on 16 cores is 2 on the 4 this process may use.
      {{4, 16, 9}, 2},
      {{4, 16, 2}, 4},
      // Load unknown: one core left over, as before.
      {{4, 4, -1}, 3},
      {{1, 8, -1}, 1},
      {{12, 12, -1}, 8},
      // Affinity unknown: the online count; nothing known: four.
      {{0, 6, 1}, 6},
      {{0, 0, -1}, 4},
      {{0, 0, 5}, 4},
      // A count that cannot be (the caller always runs) reads as idle.
      {{2, 2, 0}, 2},
      // A recent window outweighs the instant count: a desktop briefly busy
      // as the dictation ends is not load; steady use elsewhere is.
      {{2, 2, 4, 0.2}, 2},
      {{2, 2, 1, 0.55}, 2},
      {{2, 2, 1, 0.6}, 1},
      {{2, 2, 1, 0.7}, 1},
      {{2, 2, 1, 1.9}, 1},
      {{4, 4, 1, 2.2}, 2},
      {{8, 8, 9, 0.0}, 8},
      {{2, 2, 1, 0.0}, 2},
      // ... spread over the machine when the process may use only part of it.
      {{4, 16, 1, 8.0}, 2},
      // A quota caps the threads at its whole cores, at least one.
      {{8, 8, 1, 0.0, 2.0}, 2},
      {{8, 8, 1, 0.0, 1.5}, 1},
      {{8, 8, 1, 0.0, 0.5}, 1},
      {{8, 8, -1, -1, 4.0}, 4},
      {{0, 0, -1, -1, 2.0}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_inference_threads(c.figures), c.threads)
        << "allowed " << c.figures.allowed << " online " << c.figures.online << " runnable " << c.figures.runnable
        << " others " << c.figures.others_busy << " quota " << c.figures.quota;
  }
}

TEST(CpuLoad, ReadsTheMachineLineOfProcStat) {
  struct Case {
    const char* text;
    bool read;
    uint64_t total, busy;
  };
  const Case cases[] = {
      {"cpu  100 20 30 400 50 6 7 8 90 10\ncpu0 1 2 3 4 5 6 7 8 9 10\n", true, 621, 171},
      {"cpu 1 2 3 4 5 6 7 8\n", true, 36, 27},
      // Older kernels stop after steal; fewer than eight fields are not enough.
      {"cpu  1 2 3 4 5 6 7\n", false, 0, 0},
      {"cpu0 1 2 3 4 5 6 7 8\n", false, 0, 0},
      {"cpu  1 2 x 4 5 6 7 8\n", false, 0, 0},
      {"cpu  1 2 3 4\n5 6 7 8\n", false, 0, 0},
      {"", false, 0, 0},
      {"cpu  -1 2 3 4 5 6 7 8\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    CpuTicks ticks;
    EXPECT_EQ(parse_proc_stat(c.text, ticks), c.read) << c.text;
    if (!c.read) continue;
    EXPECT_EQ(ticks.total, c.total) << c.text;
    EXPECT_EQ(ticks.busy, c.busy) << c.text;
  }
}

TEST(CpuLoad, OthersBusyLeavesThisProcessOut) {
  const auto start = std::chrono::steady_clock::time_point{} + 10s;
  auto at = [&](std::chrono::milliseconds after, uint64_t total, uint64_t busy, uint64_t own) {
    return CpuTicks{start + after, total, busy, own, true};
  };
  // Two cores over 500 ms: 100 ticks in all.
  const CpuTicks from = at(0ms, 1000, 400, 50);
  struct Case {
    const char* what;
    CpuTicks to;
    double cores;
  };
  const Case cases[] = {
      {"idle", at(500ms, 1100, 400, 50), 0.0},
      {"one core busy elsewhere", at(500ms, 1100, 450, 50), 1.0},
      {"this process's own use", at(500ms, 1100, 500, 150), 0.0},
      {"both", at(500ms, 1100, 480, 80), 1.0},
      {"own counted beyond the machine's", at(500ms, 1100, 420, 90), 0.0},
      {"too short to say", at(100ms, 1020, 420, 50), -1},
      {"no ticks passed", at(500ms, 1000, 400, 50), -1},
      {"counters reset", at(500ms, 900, 300, 50), -1},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(others_busy_cores(from, c.to, 2), c.cores) << c.what;
  EXPECT_EQ(others_busy_cores(CpuTicks{}, cases[0].to, 2), -1);
  EXPECT_EQ(others_busy_cores(from, cases[0].to, 0), -1);
}

TEST(CpuLoad, ReadsCpuMax) {
  const std::pair<const char*, double> cases[] = {
      {"max 100000\n", 0},   {"150000 100000\n", 1.5}, {"200000 100000", 2.0}, {"50000 100000\n", 0.5},
      {"100000 0\n", 0},     {"", 0},                   {"abc 100000\n", 0},     {"100000\n", 0},
  };
  for (const auto& [text, cores] : cases) EXPECT_DOUBLE_EQ(parse_cpu_max(text), cores) << "'" << text << "'";
}

TEST(CpuLoad, OnThisMachine) {
  const CpuFigures now = read_cpu_figures();
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(now.allowed, CPU_COUNT(&allowed));
  EXPECT_GE(now.online, now.allowed);
  EXPECT_GE(now.runnable, 1);  // this thread
  EXPECT_GE(now.quota, 0);
  const int threads = inference_threads();
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, std::min(now.allowed, 8));
  // A thread confined to one core computes with one thread.
  int confined = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    confined = inference_threads();
  }).join();
  EXPECT_EQ(confined, 1);
}

// Other processes spinning on every allowed core, sampled as a dictation
// does, leave the pass one thread.
TEST(CpuLoad, OtherProcessesSpinningLeaveOneThread) {
  reset_cpu_load_for_test();
  const int cores = read_cpu_figures().allowed;
  ASSERT_GE(cores, 1);
  std::vector<pid_t> spinners;
  for (int i = 0; i < cores; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      volatile int spin = 0;
      for (;;) (void)spin;
    }
    spinners.push_back(child);
  }
  std::this_thread::sleep_for(50ms);
  sample_cpu_load();
  std::this_thread::sleep_for(400ms);
  const CpuFigures figures = read_cpu_figures();
  const int threads = choose_inference_threads(figures);
  for (pid_t child : spinners) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_GE(figures.others_busy, 0.8 * cores) << "the window saw the spinners";
  EXPECT_EQ(threads, 1);
  // A window older than two seconds is not used.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(read_cpu_figures().others_busy, -1);
  reset_cpu_load_for_test();
}
