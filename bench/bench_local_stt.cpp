// The on-device recogniser on a base-shaped generated model (random weights,
// decoder fixed to say one word, so the encoder dominates as with speech):
// the fast pass against the full-size pass, a detected language against a
// set one, and thread counts, on the same clips. Counters split each pass:
// state, spectrogram (with detection when it runs), encoder, decoder.
//
// Compare within one run, interleaved, and read the medians, e.g.
//   bench_local_stt --benchmark_filter='ds:(30|100|250)/fast:1/set:[01]/threads:0'
//                   --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
//                   --benchmark_report_aggregates_only=true
// (fast against full: 'ds:(11|30|100)/fast:[01]/set:1/threads:0/held:0', and
// as inside an open dictation, its state kept: '.../held:1'; threads:
// 'ds:30/fast:1/set:1/threads:[0-4]/held:1/load:[02]', where load is the
// number of processes kept spinning meanwhile, as other programs would, and
// threads:0 the count chosen per pass from the free cores). On a shared
// machine the process CPU time is the steadier figure. It names the
// processor variant of whisper.cpp that ran (e.g. "haswell" for AVX2,
// "skylakex" for AVX-512) on stderr. What a dictation's state keeps resident
// after it: --benchmark_filter=StateKept.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "recognition/cpu_backend.h"
#include "recognition/cpu_load.h"
#include "recognition/local_stt.h"
#include "recognition/model_files.h"
#include "model_fixtures.h"

using namespace parloo;

namespace {

void prepare() {
  static bool ready = [] {
    silence_library_logs();
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("parloo-bench-models-" + std::to_string(::getpid()));
    parloo::testing::install_model(dir, "base", parloo::testing::kBaseShape);
    set_models_dir(dir);
    if (!get_model("base").ok()) std::abort();
    // A held state goes with its hold here, so "made per pass" stays that.
    set_state_linger(std::chrono::milliseconds(0));
    // Which of whisper.cpp's processor variants ran (the library logs are off).
    std::fprintf(stderr, "bench_local_stt: processor variant %s\n", cpu_backend_variant().c_str());
    std::atexit([] {
      unload();
      std::error_code ec;
      std::filesystem::remove_all(*models_dir(), ec);
    });
    return true;
  }();
  (void)ready;
}

// Processes that keep cores busy until the end of the scope, as other
// programs do (threads of this process would not count: a pass leaves its
// own process's time out of the load).
struct Spinners {
  explicit Spinners(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        volatile int spin = 0;
        for (;;) (void)spin;
      }
      if (child > 0) children.push_back(child);
    }
  }
  ~Spinners() {
    for (pid_t child : children) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  std::vector<pid_t> children;
};

// Samples the load every 50 ms, as a dictation's audio does in the program.
struct LoadSampler {
  LoadSampler()
      : thread([this] {
          while (!stop.load()) {
            sample_cpu_load();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~LoadSampler() {
    stop = true;
    thread.join();
  }
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Arguments: length in tenths of a second, fast pass (1) or full size (0),
// language set to "en" (1) or detected (0), threads (0: chosen per pass),
// the state held as in an open dictation (1) or made per pass (0), processes
// spinning meanwhile.
void BM_Pass(benchmark::State& state) {
  prepare();
  const size_t samples = static_cast<size_t>(state.range(0)) * 1600;
  const bool fast = state.range(1) != 0;
  const bool set = state.range(2) != 0;
  const int threads = static_cast<int>(state.range(3));
  StateHold hold = state.range(4) != 0 ? hold_whisper_state() : nullptr;
  if (hold) prepare_whisper_state("base");
  Spinners load(static_cast<int>(state.range(5)));
  LoadSampler sampler;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a window to read
  // A quiet tone.
  std::vector<float> clip(samples);
  for (size_t i = 0; i < samples; ++i) clip[i] = 0.05f * static_cast<float>(std::sin(0.07 * static_cast<double>(i)));
  PassTimes sum;
  double used_threads = 0;
  for (auto _ : state) {
    auto outcome = run_pass("base", clip, set ? "en" : "", {}, PassOptions{fast, threads});
    if (!outcome.ok()) {
      state.SkipWithError(outcome.error().message.c_str());
      break;
    }
    sum.state_ms += outcome->times.state_ms;
    sum.mel_ms += outcome->times.mel_ms;
    sum.encode_ms += outcome->times.encode_ms;
    sum.decode_ms += outcome->times.decode_ms;
    used_threads += outcome->threads;
    benchmark::DoNotOptimize(outcome);
  }
  auto average = [](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
  state.counters["state_ms"] = average(sum.state_ms);
  state.counters["mel_ms"] = average(sum.mel_ms);
  state.counters["encode_ms"] = average(sum.encode_ms);
  state.counters["decode_ms"] = average(sum.decode_ms);
  state.counters["audio_ctx"] = fast ? fast_audio_ctx(std::max(samples, kMinPassSamples)) : 1500;
  state.counters["threads"] = average(used_threads);
}

}  // namespace

BENCHMARK(BM_Pass)
    ->ArgNames({"ds", "fast", "set", "threads", "held", "load"})
    // Detected against set language: 3 s is the figure of record, 25 s a
    // long piece (the fast pass is then full size).
    ->Args({30, 1, 1, 0, 0, 0})
    ->Args({30, 1, 0, 0, 0, 0})
    ->Args({100, 1, 1, 0, 0, 0})
    ->Args({100, 1, 0, 0, 0, 0})
    ->Args({250, 1, 1, 0, 0, 0})
    ->Args({250, 1, 0, 0, 0, 0})
    // Fast against full size (3 s and 10 s fast above), a state per pass and
    // one kept as in a dictation.
    ->Args({11, 1, 1, 0, 0, 0})
    ->Args({11, 0, 1, 0, 0, 0})
    ->Args({30, 0, 1, 0, 0, 0})
    ->Args({100, 0, 1, 0, 0, 0})
    ->Args({30, 1, 1, 0, 1, 0})
    ->Args({30, 0, 1, 0, 1, 0})
    ->Args({100, 1, 1, 0, 1, 0})
    ->Args({100, 0, 1, 0, 1, 0})
    // Threads for the 3 s fast pass: fixed counts against the count chosen
    // per pass, on a quiet machine and with two cores' worth of load.
    ->Args({30, 1, 1, 1, 1, 0})
    ->Args({30, 1, 1, 2, 1, 0})
    ->Args({30, 1, 1, 3, 1, 0})
    ->Args({30, 1, 1, 4, 1, 0})
    ->Args({30, 1, 1, 1, 1, 2})
    ->Args({30, 1, 1, 2, 1, 2})
    ->Args({30, 1, 1, 0, 1, 2})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(1);

double resident_mib() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What a dictation leaves resident for the linger time: its state after a
// fast pass over the given length, against the process once it is freed
// (the program's allocation threshold, as in the program).
void BM_StateKeptAfterDictation(benchmark::State& state) {
  prepare();
  fix_allocation_threshold();
  const size_t samples = static_cast<size_t>(state.range(0)) * 1600;
  std::vector<float> clip(samples);
  for (size_t i = 0; i < samples; ++i) clip[i] = 0.05f * static_cast<float>(std::sin(0.07 * static_cast<double>(i)));
  auto wait_until_freed = [] {
    for (int i = 0; i < 500 && whisper_state_count().live > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  double kept = 0, freed = 0;
  for (auto _ : state) {
    set_state_linger(std::chrono::hours(1));
    {
      StateHold hold = hold_whisper_state();
      prepare_whisper_state("base");
      if (!run_pass("base", clip, "en", {}, PassOptions{true, 0}).ok()) {
        state.SkipWithError("the pass failed");
        break;
      }
    }
    kept = resident_mib();
    set_state_linger(std::chrono::milliseconds(0));
    (void)hold_whisper_state();  // its release frees the kept state at once
    wait_until_freed();
    freed = resident_mib();
  }
  state.counters["kept_MiB"] = kept - freed;
  state.counters["resident_MiB"] = freed;
}

BENCHMARK(BM_StateKeptAfterDictation)->ArgName("ds")->Arg(30)->Arg(100)->Arg(250)->Iterations(1)->Unit(benchmark::kMillisecond);
