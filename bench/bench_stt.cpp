// Dispatch and the cloud path: what recognition of a long recording costs
// beyond the recognisers themselves, and one cloud request over a warm
// (pooled) connection against a cold one, on a loopback service.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <random>
#include <thread>

#include "recognition/sarvam.h"
#include "recognition/stt.h"

using namespace parloo;

namespace {

// Ten minutes of speech-like audio: noise bursts with quiet gaps.
const std::vector<float>& ten_minutes() {
  static const std::vector<float> samples = [] {
    std::vector<float> out(10 * 60 * 16000);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (size_t i = 0; i < out.size(); ++i) {
      const bool gap = (i / 8000) % 7 == 3;  // a 0.5 s pause every 3.5 s
      out[i] = noise(rng) * (gap ? 0.01f : 1.0f);
    }
    return out;
  }();
  return samples;
}

// split_pieces alone.
void BM_SplitTenMinutes(benchmark::State& state) {
  const auto& samples = ten_minutes();
  for (auto _ : state) benchmark::DoNotOptimize(split_pieces(samples));
}
BENCHMARK(BM_SplitTenMinutes)->Unit(benchmark::kMillisecond);

// recognize's own work: split, a task per piece on the runtime, six in
// flight, results in order, joining; the recogniser itself answers at once.
void BM_RecognizeOverheadTenMinutes(benchmark::State& state) {
  auto recording = std::make_shared<const std::vector<float>>(ten_minutes());
  ChunkRecognizer instant = [](SharedRecording, Piece piece) {
    return spawn([piece](const CancelToken&) -> Result<std::string> {
      return std::string(piece.end > piece.start ? " words of a piece " : "");
    });
  };
  for (auto _ : state) {
    auto text = recognize_pieces(recording, instant);
    benchmark::DoNotOptimize(text);
  }
  state.counters["pieces"] = static_cast<double>(split_pieces(*recording).size());
}
BENCHMARK(BM_RecognizeOverheadTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

// A loopback stand-in for the service that answers at once.
class Service {
 public:
  Service() {
    server_.set_tcp_nodelay(true);
    server_.Post("/speech-to-text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"transcript\": \"ok\"}", "application/json");
    });
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::setenv("PARLOO_SARVAM_URL", ("http://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  }
  ~Service() {
    server_.stop();
    thread_.join();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

Service& service() {
  static Service instance;
  return instance;
}

Settings cloud_settings() {
  Settings settings;
  settings.sarvam_api_key = "bench-key";
  settings.stt_language = "en";
  return settings;
}

// One second of audio per request.
void cloud_request(benchmark::State& state, bool warm) {
  service();
  const std::vector<float> clip(16000, 0.1f);
  const Settings settings = cloud_settings();
  HttpClient shared;
  if (warm) (void)warm_up(shared).take();
  for (auto _ : state) {
    if (warm) {
      auto text = transcribe_cloud(shared, settings, clip);
      if (!text.ok()) state.SkipWithError(text.error().message.c_str());
    } else {
      HttpClient fresh;  // its own, empty connection pool
      auto text = transcribe_cloud(fresh, settings, clip);
      if (!text.ok()) state.SkipWithError(text.error().message.c_str());
    }
  }
}

void BM_CloudRequestWarm(benchmark::State& state) { cloud_request(state, true); }
void BM_CloudRequestCold(benchmark::State& state) { cloud_request(state, false); }
BENCHMARK(BM_CloudRequestWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CloudRequestCold)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
