// The on-device recogniser on a base-shaped generated model (random weights,
// decoder fixed to say one word, so the encoder dominates as with speech):
// the fast pass against the full-size pass on the same clip.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "local_stt.h"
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
    std::atexit([] {
      unload();
      std::error_code ec;
      std::filesystem::remove_all(*models_dir(), ec);
    });
    return true;
  }();
  (void)ready;
}

void pass(benchmark::State& state, bool fast) {
  prepare();
  // A clip of the given length in tenths of a second: a quiet tone.
  const size_t samples = static_cast<size_t>(state.range(0)) * 1600;
  std::vector<float> clip(samples);
  for (size_t i = 0; i < samples; ++i) clip[i] = 0.05f * static_cast<float>(std::sin(0.07 * static_cast<double>(i)));
  for (auto _ : state) {
    auto text = transcribe_pass("base", clip, "en", {}, fast);
    if (!text.ok()) state.SkipWithError(text.error().message.c_str());
    benchmark::DoNotOptimize(text);
  }
  state.counters["audio_ctx"] = fast ? fast_audio_ctx(std::max(samples, kMinPassSamples)) : 1500;
}

void BM_FastPass(benchmark::State& state) { pass(state, true); }
void BM_FullPass(benchmark::State& state) { pass(state, false); }

}  // namespace

// 3 s is the figure of record; 1.1 s and 10 s show how the gap narrows.
BENCHMARK(BM_FastPass)->Arg(30)->Arg(11)->Arg(100)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3);
BENCHMARK(BM_FullPass)->Arg(30)->Arg(11)->Arg(100)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3);
