// How many threads an on-device pass gets: what the scheduler says is free
// on the cores this process may use. OpenMP-style barriers make every thread
// wait for the slowest, so a thread on a core somebody else holds costs more
// than it brings (on two busy cores two threads took 2.8x as long as one),
// while on idle cores each one more is a large gain (1.5x on two).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace parloo {

// What the scheduler says, for the thread count of a pass.
struct CpuFigures {
  int allowed = 0;    // cores this thread may run on (sched_getaffinity); 0: unknown
  int online = 0;     // cores of the machine; 0: unknown
  int runnable = -1;  // threads runnable on the whole machine now, the caller included; -1: unknown
  // Cores' worth of time other processes used over the last fraction of a
  // second (see sample_cpu_load); -1: no such window.
  double others_busy = -1;
  // Cores the process's control groups let it use (cpu.max); 0: no limit.
  double quota = 0;
};

// Threads for a pass: the allowed cores nobody else is using (at least one,
// at most eight, and no more than the quota). The recent window is preferred
// to the instant count: at the moment a dictation ends the desktop is busy
// for a few milliseconds (the overlay, the sound server), which the instant
// count takes for load.
int choose_inference_threads(const CpuFigures& figures);
CpuFigures read_cpu_figures();
// choose_inference_threads(read_cpu_figures()), read afresh on every call.
int inference_threads();

// Processor time counters at one instant: the whole machine's, in clock
// ticks summed over its cores, and this process's own.
struct CpuTicks {
  std::chrono::steady_clock::time_point at{};
  uint64_t total = 0;  // every state, idle included
  uint64_t busy = 0;   // every state but idle and waiting for I/O
  uint64_t own = 0;    // this process
  bool valid = false;
};
CpuTicks read_cpu_ticks();
// The machine's first "cpu" line of /proc/stat into total and busy; false
// when it is not there or not numbers.
bool parse_proc_stat(std::string_view text, CpuTicks& ticks);
// Cores' worth of time used by other processes between two readings, or -1
// when the window is too short to say (under kShortestCpuWindow) or the
// counters do not move forward.
inline constexpr std::chrono::milliseconds kShortestCpuWindow{150};
double others_busy_cores(const CpuTicks& from, const CpuTicks& to, int online);

// Notes the counters now and then (at most every 200 ms, cheap otherwise):
// called as a dictation's audio arrives, so the pass at its end sees what
// was free over the moments before it rather than at one instant. Windows
// older than two seconds are not used.
void sample_cpu_load();
void reset_cpu_load_for_test();

// The tightest "cpu.max" limit ("max 100000" or "150000 100000") over a
// control group and its parents, in cores; 0 for none.
double parse_cpu_max(std::string_view text);
double cgroup_cpu_quota();

}  // namespace parloo
