// The capture data callback (mix, resample, level, sink) on a 10 ms buffer of
// a 48 kHz stereo device, with the heap allocations it makes after warm-up.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "capture/audio.h"

namespace {
std::atomic<size_t> allocations{0};
}  // namespace

// Counts every allocation of the process; the benchmark reads the count
// around its timed loop. GCC takes the malloc/free pair behind the replaced
// operators for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

using namespace parloo;

namespace {

constexpr size_t kFrames = 480;  // 10 ms at 48 kHz

template <class S>
std::vector<S> stereo_buffer() {
  std::vector<S> buffer(kFrames * 2);
  for (size_t i = 0; i < kFrames; ++i) {
    float v = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    if constexpr (std::is_same_v<S, float>) {
      buffer[2 * i] = v;
      buffer[2 * i + 1] = -0.5f * v;
    } else {
      buffer[2 * i] = static_cast<S>(v * 32767.0f);
      buffer[2 * i + 1] = static_cast<S>(-0.5f * v * 32767.0f);
    }
  }
  return buffer;
}

template <class S>
void BM_DataCallback48kStereo(benchmark::State& state) {
  const size_t at_start = allocations.load();
  auto level = std::make_shared<LevelCell>(0.0f);
  float checksum = 0.0f;
  ChunkConverter converter(2, 48000, level, [&checksum](std::span<const float> chunk) {
    checksum += chunk[0];
  });
  const std::vector<S> buffer = stereo_buffer<S>();
  for (int i = 0; i < 16; ++i) converter.push(std::span<const S>(buffer));  // warm-up
  const size_t before = allocations.load();
  for (auto _ : state) {
    converter.push(std::span<const S>(buffer));
    benchmark::ClobberMemory();
  }
  const size_t allocated = allocations.load() - before;
  benchmark::DoNotOptimize(checksum);
  state.counters["allocations"] = static_cast<double>(allocated);
  // Set-up and the first buffers do allocate: this shows the count works.
  state.counters["warmup_allocations"] = static_cast<double>(before - at_start);
  // Seconds of audio handled per second of CPU.
  state.counters["x_realtime"] =
      benchmark::Counter(0.010 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_TEMPLATE(BM_DataCallback48kStereo, float);
BENCHMARK_TEMPLATE(BM_DataCallback48kStereo, int16_t);

}  // namespace
