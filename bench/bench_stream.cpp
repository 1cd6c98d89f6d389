// The live-transcription segmenter on an hour of speech with pauses, fed in
// device-sized chunks: seconds of audio per second of CPU.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "recognition/stream.h"

using namespace parloo;

namespace {

// Five minutes of speech-like sound: bursts of 0.5-8 s (noise under a
// syllable envelope) separated by pauses of 0.2-1.2 s of faint noise, plus
// one 35 s stretch without a pause that forces a cut.
const std::vector<float>& five_minutes() {
  static const std::vector<float> samples = [] {
    std::mt19937 random(42);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> burst(0.5f, 8.0f), pause(0.2f, 1.2f), loud(0.05f, 0.3f);
    std::vector<float> out;
    const size_t total = 16000 * 300;
    bool long_done = false;
    while (out.size() < total) {
      float seconds = burst(random);
      if (!long_done && out.size() > total / 2) {
        seconds = 35.0f;
        long_done = true;
      }
      const float amplitude = loud(random);
      const size_t n = static_cast<size_t>(seconds * 16000);
      for (size_t i = 0; i < n; ++i) {
        float envelope = 0.6f + 0.4f * std::sin(static_cast<float>(i) * 2.0f * 3.14159f * 4.0f / 16000.0f);
        out.push_back(amplitude * envelope * unit(random));
      }
      const size_t quiet = static_cast<size_t>(pause(random) * 16000);
      for (size_t i = 0; i < quiet; ++i) out.push_back(0.002f * unit(random));
    }
    out.resize(total);
    return out;
  }();
  return samples;
}

void BM_SegmenterHourOfSpeech(benchmark::State& state) {
  const std::vector<float>& audio = five_minutes();
  const size_t chunk = 171;  // a 48 kHz device's 512-frame buffer at 16 kHz
  size_t utterances = 0, utterance_samples = 0;
  for (auto _ : state) {
    Segmenter segmenter;
    const UtteranceFn on_utterance = [&](std::vector<float>&& u) {
      ++utterances;
      utterance_samples += u.size();
    };
    for (int repeat = 0; repeat < 12; ++repeat) {
      for (size_t at = 0; at < audio.size(); at += chunk) {
        segmenter.push(std::span<const float>(audio).subspan(at, std::min(chunk, audio.size() - at)),
                       on_utterance);
      }
    }
    segmenter.finish(on_utterance);
  }
  state.counters["utterances_per_hour"] =
      static_cast<double>(utterances) / static_cast<double>(state.iterations());
  state.counters["x_realtime"] =
      benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SegmenterHourOfSpeech)->Unit(benchmark::kMillisecond);

}  // namespace
