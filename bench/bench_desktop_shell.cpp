// The desktop shell with the program's real pages under a private Xvfb
// (software rendering, like a machine without a GPU):
//   LaunchToDrawnPage  start of the process -> first frame of the page on
//                      screen, and -> the complete page (what the screen
//                      settles to); median over launches
//   Memory             PSS summed over the shell's processes with the main
//                      window open, with and without a compositing manager
//   IdleCpu            CPU of the shell's processes (% of one core) while a
//                      page stays open and untouched (30 s), then the same
//                      with the overlay window unmapped
// Engine modes compare in one run: "auto" is the program's own choice,
// "accelerated" forces the engine's compositing (what it did before it chose).
// Run: build-e/bench/bench_desktop_shell [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "desktop_harness.h"

using namespace parloo::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1600, kHeight = 1000;
const char* const kModes[] = {"auto", "accelerated"};

std::vector<int> tree_of(int pid) {
  std::vector<int> out{pid};
  for (size_t i = 0; i < out.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto paren = line.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream rest(line.substr(paren + 2));
      char state;
      int parent = 0;
      rest >> state >> parent;
      if (parent == out[i]) out.push_back(std::stoi(name));
    }
  }
  return out;
}

// utime + stime of a process, in clock ticks.
long cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto paren = line.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(line.substr(paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long process_pss_kb(int pid) {
  std::ifstream rollup(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
  std::string key;
  long value = 0;
  while (rollup >> key) {
    if (key == "Pss:" && rollup >> value) return value;
    rollup.ignore(1 << 12, '\n');
  }
  return 0;
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<uint32_t> signature(const Screenshot& shot, const Geometry& g) {
  std::vector<uint32_t> out;
  for (int y = std::max(0, g.y); y < std::min(shot.height, g.y + g.height); y += 7) {
    for (int x = std::max(0, g.x); x < std::min(shot.width, g.x + g.width); x += 7) out.push_back(shot.at(x, y));
  }
  return out;
}

bool varied(const std::vector<uint32_t>& s) {
  return std::adjacent_find(s.begin(), s.end(), std::not_equal_to<>()) != s.end();
}

// All but 1% of the sampled points alike (the first-run page animates).
bool nearly_same(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return false;
  size_t changed = 0;
  for (size_t i = 0; i < a.size(); ++i) changed += a[i] != b[i];
  return changed * 100 <= a.size();
}

struct Launched {
  std::unique_ptr<DesktopSession> session;
  Child probe;
  Clock::time_point started;
  unsigned long window = 0;
  Geometry area;
  double first_drawn_ms = -1;
  double complete_ms = -1;
};

void write_onboarded_settings(const DesktopSession& session) {
  fs::path dir = fs::path(session.env().at("XDG_DATA_HOME")) / "com.parloo.app";
  fs::create_directories(dir);
  std::ofstream(dir / "settings.json") << R"({"onboarded": true})";
}

// Starts the shell with its main window shown at once (as the program does on
// a first run) and follows the screen until the page has settled.
Launched launch(const std::string& mode, bool compositor, bool onboarded) {
  Launched out;
  out.session = std::make_unique<DesktopSession>(
      SessionOptions{.width = kWidth, .height = kHeight, .window_manager = true, .compositor = compositor});
  if (onboarded) write_onboarded_settings(*out.session);
  auto env = out.session->env();
  if (mode != "auto") env["PARLOO_HARDWARE_ACCELERATION"] = mode == "accelerated" ? "always" : "never";
  out.started = Clock::now();
  out.probe = Child({helper_path("desktop_probe"), "--pages", "real", "--show"}, env,
                    out.session->home() / "probe.log");
  if (!out.probe.wait_for_line("READY", 60s)) return out;
  std::vector<std::pair<double, std::vector<uint32_t>>> frames;
  auto ms_since_start = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - out.started).count(); };
  auto deadline = out.started + 15s;
  while (Clock::now() < deadline) {
    if (!out.window) {
      if (auto found = find_window("Parloo"); found && window_geometry(*found).mapped) {
        out.window = *found;
        out.area = window_geometry(*found);
      } else {
        std::this_thread::sleep_for(5ms);
        continue;
      }
    }
    Screenshot shot = take_screenshot();
    double at = ms_since_start();
    frames.emplace_back(at, signature(shot, out.area));
    // Screenshots cost the X server time the shell needs too.
    std::this_thread::sleep_for(25ms);
  }
  if (frames.empty()) return out;
  const auto& last = frames.back().second;
  for (const auto& [at, s] : frames) {
    if (out.first_drawn_ms < 0 && varied(s)) out.first_drawn_ms = at;
    if (out.complete_ms < 0 && varied(s) && nearly_same(s, last)) out.complete_ms = at;
  }
  return out;
}

void LaunchToDrawnPage(benchmark::State& state) {
  std::string mode = kModes[state.range(0)];
  bool onboarded = state.range(1) != 0;
  std::vector<double> first, complete;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      Launched run = launch(mode, false, onboarded);
      first.push_back(run.first_drawn_ms);
      complete.push_back(run.complete_ms);
      std::cout << "  " << mode << (onboarded ? " home page" : " first-run guide") << " launch " << i + 1
                << ": first frame " << run.first_drawn_ms << " ms, complete " << run.complete_ms
                << " ms (load " << load_average() << ")\n";
    }
  }
  state.counters["first_frame_ms"] = median(first);
  state.counters["complete_ms"] = median(complete);
  state.counters["load"] = load_average();
  state.SetLabel(mode + (onboarded ? " home" : " guide"));
}
BENCHMARK(LaunchToDrawnPage)->ArgsProduct({{0, 1}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);

void Memory(benchmark::State& state) {
  std::string mode = kModes[state.range(0)];
  bool compositor = state.range(1) != 0;
  std::vector<double> pss;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      Launched run = launch(mode, compositor, true);
      std::this_thread::sleep_for(2s);
      long kb = pss_kb_of_tree(run.probe.pid());
      pss.push_back(kb / 1024.0);
      std::cout << "  " << mode << (compositor ? " composited" : " plain") << ": " << kb / 1024 << " MB PSS:";
      for (int pid : tree_of(run.probe.pid())) {
        std::string name;
        std::ifstream(fs::path("/proc") / std::to_string(pid) / "comm") >> name;
        std::cout << " " << name << " " << process_pss_kb(pid) / 1024;
      }
      std::cout << "\n";
    }
  }
  state.counters["pss_mb"] = median(pss);
  state.counters["load"] = load_average();
  state.SetLabel(mode + (compositor ? " with compositor" : " without compositor"));
}
BENCHMARK(Memory)->ArgsProduct({{0, 1}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);

// The pages by their place in the sidebar (the window is centred on the
// screen); the first-run guide is what a fresh start shows.
struct PagePlace {
  const char* name;
  int nav_index;  // -1: the first-run guide
};
const PagePlace kPages[] = {{"first-run guide", -1}, {"dictation", 0}, {"insights", 1}, {"dictionary", 2},
                            {"snippets", 3},         {"models", 4},    {"settings", 5}};

double idle_cpu_percent(int pid, std::chrono::seconds span) {
  auto ticks = [&] {
    long sum = 0;
    for (int p : tree_of(pid)) sum += cpu_ticks(p);
    return sum;
  };
  long before = ticks();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  long after = ticks();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return 100.0 * (after - before) / sysconf(_SC_CLK_TCK) / seconds;
}

void IdleCpu(benchmark::State& state) {
  const PagePlace& page = kPages[state.range(0)];
  double percent = 0, without_overlay = 0;
  for (auto _ : state) {
    Launched run = launch("auto", false, page.nav_index >= 0);
    if (page.nav_index >= 0 && run.window) {
      // Sidebar buttons: 39 px apart from 98 px below the window's top;
      // Settings sits 73 px above its bottom.
      InputSender input;
      int x = run.area.x + 83;
      int y = page.nav_index < 5 ? run.area.y + 98 + 39 * page.nav_index : run.area.y + run.area.height - 73;
      input.click(x, y);
      std::this_thread::sleep_for(3s);
      take_screenshot().save_png(fs::current_path() / ("bench-idle-" + std::string(page.name) + ".png"));
    }
    percent = idle_cpu_percent(run.probe.pid(), 30s);
    // The same with the overlay window unmapped, which stops its page.
    run.probe.write_line("overlay 0");
    std::this_thread::sleep_for(1s);
    without_overlay = idle_cpu_percent(run.probe.pid(), 30s);
  }
  state.counters["cpu_percent"] = percent;
  state.counters["cpu_percent_overlay_unmapped"] = without_overlay;
  state.counters["load"] = load_average();
  state.SetLabel(page.name);
}
BENCHMARK(IdleCpu)->DenseRange(0, 6)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
