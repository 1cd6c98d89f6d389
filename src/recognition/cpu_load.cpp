#include "recognition/cpu_load.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace parloo {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSampleEvery = std::chrono::milliseconds(200);
constexpr auto kOldestWindow = std::chrono::seconds(2);

// The start of a small system file; these are read on every pass, so no
// streams and nothing past what is needed.
std::optional<std::string> read_start(const char* path, size_t most) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(most, '\0');
  const ssize_t got = ::read(fd, text.data(), most);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(got));
  return text;
}

bool next_number(std::string_view& text, uint64_t& value) {
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

struct KeptSamples {
  std::mutex mutex;
  CpuTicks older;
  CpuTicks newer;
};

KeptSamples& kept_samples() {
  static KeptSamples* kept = new KeptSamples;
  return *kept;
}

}  // namespace

bool parse_proc_stat(std::string_view text, CpuTicks& ticks) {
  if (!text.starts_with("cpu ")) return false;
  text.remove_prefix(4);
  text = text.substr(0, text.find('\n'));
  // user nice system idle iowait irq softirq steal; guest time is already
  // inside user, so the two guest fields after these are left out.
  uint64_t fields[8] = {};
  for (uint64_t& field : fields) {
    if (!next_number(text, field)) return false;
  }
  uint64_t total = 0;
  for (uint64_t field : fields) total += field;
  ticks.total = total;
  ticks.busy = total - fields[3] - fields[4];
  return true;
}

CpuTicks read_cpu_ticks() {
  CpuTicks ticks;
  ticks.at = Clock::now();
  auto stat = read_start("/proc/stat", 256);
  if (!stat || !parse_proc_stat(*stat, ticks)) return ticks;
  timespec own{};
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0 || ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return ticks;
  const double seconds = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) / 1e9;
  ticks.own = static_cast<uint64_t>(seconds * static_cast<double>(per_second));
  ticks.valid = true;
  return ticks;
}

double others_busy_cores(const CpuTicks& from, const CpuTicks& to, int online) {
  if (!from.valid || !to.valid || online <= 0) return -1;
  if (to.at - from.at < kShortestCpuWindow) return -1;
  if (to.total <= from.total || to.busy < from.busy) return -1;
  const double total = static_cast<double>(to.total - from.total);
  const double busy = static_cast<double>(to.busy - from.busy);
  const double own = to.own > from.own ? static_cast<double>(to.own - from.own) : 0.0;
  // The counters sum every core: their total over the window is the
  // window's length times the cores.
  const double others = std::max(busy - own, 0.0) / total * online;
  return std::min(others, static_cast<double>(online));
}

void sample_cpu_load() {
  KeptSamples& kept = kept_samples();
  {
    std::lock_guard lock(kept.mutex);
    if (kept.newer.valid && Clock::now() - kept.newer.at < kSampleEvery) return;
  }
  CpuTicks ticks = read_cpu_ticks();
  if (!ticks.valid) return;
  std::lock_guard lock(kept.mutex);
  if (kept.newer.valid && ticks.at - kept.newer.at < kSampleEvery) return;
  kept.older = kept.newer;
  kept.newer = ticks;
}

void reset_cpu_load_for_test() {
  KeptSamples& kept = kept_samples();
  std::lock_guard lock(kept.mutex);
  kept.older = {};
  kept.newer = {};
}

double parse_cpu_max(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.starts_with("max")) return 0;
  uint64_t quota = 0, period = 0;
  if (!next_number(text, quota) || !next_number(text, period) || period == 0) return 0;
  return static_cast<double>(quota) / static_cast<double>(period);
}

double cgroup_cpu_quota() {
  // Version 2 only: its line reads "0::/path".
  auto groups = read_start("/proc/self/cgroup", 4096);
  if (!groups) return 0;
  std::string_view lines = *groups;
  std::optional<std::string> path;
  while (!lines.empty()) {
    std::string_view line = lines.substr(0, lines.find('\n'));
    lines.remove_prefix(std::min(lines.size(), line.size() + 1));
    if (line.starts_with("0::/")) path = std::string(line.substr(3));
  }
  if (!path || path->find("..") != std::string::npos) return 0;
  double tightest = 0;
  for (std::filesystem::path dir = "/sys/fs/cgroup" + *path;; dir = dir.parent_path()) {
    if (auto limit = read_start((dir / "cpu.max").c_str(), 64)) {
      const double cores = parse_cpu_max(*limit);
      if (cores > 0 && (tightest == 0 || cores < tightest)) tightest = cores;
    }
    if (dir == "/sys/fs/cgroup" || !dir.has_parent_path() || dir.parent_path() == dir) break;
  }
  return tightest;
}

int choose_inference_threads(const CpuFigures& figures) {
  const int cores = figures.allowed > 0 ? figures.allowed : figures.online;
  int most = std::min(cores > 0 ? cores : 4, 8);
  // A quota of 1.5 cores runs two threads in bursts that it then stops;
  // whole cores only.
  if (figures.quota > 0) most = std::min(most, std::max(1, static_cast<int>(figures.quota)));
  if (cores <= 0) return most;
  // Time used on cores this process may not use is spread over all of them;
  // only its share competes with the pass.
  const double share =
      figures.online > cores ? static_cast<double>(cores) / static_cast<double>(figures.online) : 1.0;
  if (figures.others_busy >= 0) {
    // A core counts as taken from 0.6 of it used elsewhere: a desktop
    // painting in bursts leaves a second thread more than it costs (measured
    // in the program while its overlay animates), a steady spinner does not.
    const int taken = static_cast<int>(std::floor(figures.others_busy * share + 0.4));
    return std::clamp(cores - taken, 1, most);
  }
  // Load unknown: one core left to the rest of the desktop.
  if (figures.runnable < 0) return std::clamp(cores - 1, 1, most);
  const int others = std::max(figures.runnable - 1, 0);
  return std::clamp(cores - static_cast<int>(std::lround(others * share)), 1, most);
}

CpuFigures read_cpu_figures() {
  CpuFigures figures;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) figures.allowed = CPU_COUNT(&allowed);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  figures.online = online > 0 ? static_cast<int>(online) : 0;
  figures.quota = cgroup_cpu_quota();
  // The fourth field of loadavg, "runnable/total", is the scheduler's count
  // at this instant (the load averages lag by a minute).
  if (auto text = read_start("/proc/loadavg", 127)) {
    double one = 0, five = 0, fifteen = 0;
    int runnable = 0, total = 0;
    if (std::sscanf(text->c_str(), "%lf %lf %lf %d/%d", &one, &five, &fifteen, &runnable, &total) == 5 &&
        runnable > 0) {
      figures.runnable = runnable;
    }
  }
  const CpuTicks now = read_cpu_ticks();
  CpuTicks newer, older;
  {
    KeptSamples& kept = kept_samples();
    std::lock_guard lock(kept.mutex);
    newer = kept.newer;
    older = kept.older;
  }
  const CpuTicks& from = newer.valid && now.at - newer.at >= kShortestCpuWindow ? newer : older;
  if (from.valid && now.at - from.at <= kOldestWindow) {
    figures.others_busy = others_busy_cores(from, now, figures.online);
  }
  return figures;
}

int inference_threads() { return choose_inference_threads(read_cpu_figures()); }

}  // namespace parloo
