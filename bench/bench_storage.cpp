// Stored-file costs: rendering, writing and loading a full history, loading
// a large usage ledger, and the usage status over a full month's ledger.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/files.h"
#include "storage/history.h"
#include "storage/usage.h"

using namespace parloo;

namespace {

std::vector<Dictation> typical_history(size_t count) {
  std::vector<Dictation> records;
  for (size_t i = 0; i < count; ++i) {
    Dictation d;
    d.at = 1765432100000 + i * 60000;
    d.words = 24;
    d.audio_secs = 7.3f + static_cast<float>(i % 13);
    d.latency_ms = 420;
    d.app = i % 2 ? "Firefox" : "Code";
    d.provider = "local";
    d.dictionary_fixes = 1;
    d.text = "Let's move the stand-up to Thursday at ten and ask Priya to bring the "
             "quarterly numbers, café included.";
    records.push_back(std::move(d));
  }
  return records;
}

std::filesystem::path bench_dir() {
  static std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "parloo-bench-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

void BM_HistoryRender5000(benchmark::State& state) {
  auto records = typical_history(kHistoryCap);
  for (auto _ : state) benchmark::DoNotOptimize(render_history(records));
}
BENCHMARK(BM_HistoryRender5000)->Unit(benchmark::kMillisecond);

// Render and write through the atomic replace, without the flush to disk.
void BM_HistorySave5000NoFlush(benchmark::State& state) {
  auto records = typical_history(kHistoryCap);
  SaveOptions options;
  options.sync = false;
  auto path = bench_dir() / "history.json";
  for (auto _ : state) {
    if (!save_history_file(path, records, options)) state.SkipWithError("save failed");
  }
  state.counters["bytes"] = static_cast<double>(render_history(records).size());
}
BENCHMARK(BM_HistorySave5000NoFlush)->Unit(benchmark::kMillisecond);

// The same with the flush to disk the program does.
void BM_HistorySave5000WithFlush(benchmark::State& state) {
  auto records = typical_history(kHistoryCap);
  auto path = bench_dir() / "history.json";
  for (auto _ : state) {
    if (!save_history_file(path, records)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_HistorySave5000WithFlush)->Unit(benchmark::kMillisecond);

// 30 days at the cap: 36000 s of audio in entries of 10 s.
void BM_UsageStatusFullMonth(benchmark::State& state) {
  const uint64_t now = 1765432100;
  std::vector<UsageEntry> entries;
  for (uint64_t i = 0; i < 3600; ++i) entries.push_back({now - kUsagePeriodSecs + 1 + i * 720, 10.0});
  for (auto _ : state) benchmark::DoNotOptimize(compute_usage_status(entries, now));
  state.counters["entries"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_UsageStatusFullMonth)->Unit(benchmark::kMicrosecond);

// Start-up load of a full history file: read, parse, records.
void BM_HistoryLoad5000(benchmark::State& state) {
  auto path = bench_dir() / "history-load.json";
  SaveOptions options;
  options.sync = false;
  if (!save_history_file(path, typical_history(kHistoryCap), options)) state.SkipWithError("save failed");
  for (auto _ : state) {
    auto loaded = load_history(path);
    if (loaded.records.size() != kHistoryCap) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_HistoryLoad5000)->Unit(benchmark::kMillisecond);

// Start-up load of a ledger far past a month's entries (nothing prunes it
// until the next entry is added).
void BM_LedgerLoad(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<UsageEntry> entries;
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) entries.push_back({1765432100 + i * 7, 6.5 + static_cast<double>(i % 40)});
  auto path = bench_dir() / "cloud_usage.json";
  SaveOptions options;
  options.sync = false;
  if (!save_file_atomically(path, render_ledger(entries), options)) state.SkipWithError("save failed");
  for (auto _ : state) {
    load_usage(path);
    if (usage_entries_for_test().size() != count) state.SkipWithError("load failed");
  }
  reset_usage_for_test();
  state.counters["entries"] = static_cast<double>(count);
}
BENCHMARK(BM_LedgerLoad)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
