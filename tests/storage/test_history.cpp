/*
 * Covers dictation history from single record to shared store. Records go through render_history
 * and parse_history as text, through load_history as a file, and through HistoryStore, which holds
 * them in memory and rewrites the file when they change. Most store tests therefore compare two
 * views after a step, the snapshot and the bytes on disk. Tests that touch the disk work in their
 * own TempDir, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "storage/history.h"
#include "support.h"

using namespace parloo;
using parloo::testing::TempDir;
using parloo::testing::file_mode;
using parloo::testing::read_file;
using parloo::testing::write_file;

namespace {

// Only the time and the text vary. The word count stays 2 whatever text is passed, so tests must
// not expect it to follow the text.
Dictation record(uint64_t at, std::string text = "hello world") {
  Dictation d;
  d.at = at;
  d.words = 2;
  d.audio_secs = 2.0f;
  d.latency_ms = 310;
  d.app = "Firefox";
  d.provider = "local";
  d.dictionary_fixes = 1;
  d.text = std::move(text);
  return d;
}

}  // namespace

TEST(History, RendersCompactRecordsInKeyOrder) {
  EXPECT_EQ(render_history({}), "[]");
  Dictation d = record(1765432100000, "Zoë said \"hi\"\n");
  d.audio_secs = 1.5f;
  EXPECT_EQ(render_history({d}),
            "[{\"at\":1765432100000,\"words\":2,\"audio_secs\":1.5,\"latency_ms\":310,"
            "\"app\":\"Firefox\",\"provider\":\"local\",\"polished\":false,"
            "\"dictionary_fixes\":1,\"text\":\"Zoë said \\\"hi\\\"\\n\"}]");
}

TEST(History, AudioSecondsAreShortestFloatForm) {
  struct Case {
    float value;
    const char* text;
  };
  // The expected text is the shortest decimal that reads back as the same float. 0.1f gives "0.1",
  // not the longer digits it has once widened to double, and whole values keep ".0" so they still
  // read as fractions.
  const Case cases[] = {{2.0f, "2.0"},   {1.5f, "1.5"},       {0.0f, "0.0"},
                        {0.1f, "0.1"},   {1.1f, "1.1"},       {3.3333333f, "3.3333333"},
                        {1200.0f, "1200.0"}, {0.3f, "0.3"},   {16777216.0f, "16777216.0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_float32(c.value), c.text);
    Dictation d = record(1);
    d.audio_secs = c.value;
    auto back = parse_history(render_history({d}));
    ASSERT_TRUE(back.ok());
    // Exact equality is intended here: rendering and parsing must lose no bit of the float.
    EXPECT_EQ((*back)[0].audio_secs, c.value);
  }
}

TEST(History, ReaderAcceptsOptionalFixesArraysAnyKeyOrder) {
  // The first record puts its keys out of order, leaves out dictionary_fixes, gives a whole number
  // for audio_secs and adds an unknown key. The second is positional: at 8, words 2, audio 1.25,
  // latency 9, then app, provider, polished, fixes 4 and text.
  auto read = parse_history(
      R"([{"text":"a","provider":"sarvam","app":"","latency_ms":5,"audio_secs":3,"words":1,"at":7,"polished":false,"extra":[1]},)"
      R"([8,2,1.25,9,"Code","local",false,4,"b c"]])");
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].dictionary_fixes, 0u);
  EXPECT_EQ((*read)[0].audio_secs, 3.0f);
  EXPECT_EQ((*read)[1].at, 8u);
  EXPECT_EQ((*read)[1].text, "b c");
  // Written back with the key present.
  EXPECT_NE(render_history(*read).find("\"dictionary_fixes\":0"), std::string::npos);
}

TEST(History, ReaderRejects) {
  // In order: no text, a negative time, a repeated key, words at 2^32 (one past 32 bits), seconds
  // beyond float range, a positional record one element short, an object instead of a list, and a
  // bare number as a record.
  const char* rejected[] = {
      R"([{"at":1,"words":1,"audio_secs":1,"latency_ms":1,"app":"","provider":"","polished":false}])",
      R"([{"at":-1,"words":1,"audio_secs":1,"latency_ms":1,"app":"","provider":"","polished":false,"text":""}])",
      R"([{"at":1,"at":2,"words":1,"audio_secs":1,"latency_ms":1,"app":"","provider":"","polished":false,"text":""}])",
      R"([{"at":1,"words":4294967296,"audio_secs":1,"latency_ms":1,"app":"","provider":"","polished":false,"text":""}])",
      R"([{"at":1,"words":1,"audio_secs":1e39,"latency_ms":1,"app":"","provider":"","polished":false,"text":""}])",
      R"([[1,1,1,1,"","",false,0]])",
      R"({"at":1})",
      R"([1])",
  };
  for (const char* json : rejected) EXPECT_FALSE(parse_history(json).ok()) << json;
}

TEST(History, LoadIsTolerantAndKeepsOrderAndLength) {
  TempDir dir;
  auto path = dir.path() / "history.json";
  EXPECT_TRUE(load_history(path).records.empty());
  EXPECT_FALSE(std::filesystem::exists(path));

  std::vector<Dictation> many;
  // Times run down from 6000 to 1, so a load that sorted by time or cut the list to the store's
  // cap would fail the checks below.
  for (uint64_t i = 0; i < 6000; ++i) many.push_back(record(6000 - i));
  write_file(path, render_history(many) + " \n");
  auto loaded = load_history(path);
  ASSERT_EQ(loaded.records.size(), 6000u);
  EXPECT_EQ(loaded.records.front().at, 6000u);
  EXPECT_FALSE(loaded.keeper.pending());

  // Valid JSON but an incomplete record: the whole list is given up and the keeper becomes
  // pending.
  write_file(path, "[{\"at\":1}]");
  EXPECT_TRUE(load_history(path).records.empty());
  EXPECT_TRUE(load_history(path).keeper.pending());
}

TEST(History, StoreCommandsAndCap) {
  TempDir dir;
  auto path = dir.path() / "data" / "history.json";
  HistoryStore store(path, {});
  EXPECT_EQ(store.list_json(), "[]");

  auto missing = store.remove(5);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "That dictation was already deleted");
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(store.append(record(1)).ok());
  ASSERT_TRUE(store.append(record(2)).ok());
  ASSERT_TRUE(store.append(record(2, "twin")).ok());
  ASSERT_TRUE(store.append(record(3)).ok());
  EXPECT_EQ(file_mode(path), 0600u);
  // Removal goes by time, so both records stamped 2 disappear and four records become two.
  ASSERT_TRUE(store.remove(2).ok());
  auto left = store.snapshot();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].at, 1u);
  EXPECT_EQ(left[1].at, 3u);
  EXPECT_EQ(read_file(path), render_history(left));
  EXPECT_EQ(store.remove(2).error().message, "That dictation was already deleted");

  ASSERT_TRUE(store.clear().ok());
  EXPECT_EQ(read_file(path), "[]");

  // A file of 6000 loads whole; the next append keeps the newest 5000.
  std::vector<Dictation> many;
  for (uint64_t i = 1; i <= 6000; ++i) many.push_back(record(i));
  HistoryStore big(path, LoadedHistory{many, {}, {}});
  EXPECT_EQ(big.snapshot().size(), 6000u);
  ASSERT_TRUE(big.append(record(6001)).ok());
  auto capped = big.snapshot();
  ASSERT_EQ(capped.size(), 5000u);
  // 6000 loaded plus one appended is 6001; keeping 5000 drops times 1 to 1001, so 1002 is now the
  // oldest.
  EXPECT_EQ(capped.front().at, 1002u);
  EXPECT_EQ(capped.back().at, 6001u);
  ASSERT_TRUE(big.append(record(6002)).ok());
  EXPECT_EQ(big.snapshot().size(), 5000u);
  EXPECT_EQ(load_history(path).records.size(), 5000u);
}

TEST(History, FailedSaveKeepsMemoryAndOldFile) {
  TempDir dir;
  auto path = dir.path() / "history.json";
  HistoryStore store(path, {});
  ASSERT_TRUE(store.append(record(1)).ok());
  std::string before = read_file(path);
  // A file size limit makes the write fail as a full disk would.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // By default SIGXFSZ ends the process. Ignored, it lets the oversized write return an error
  // instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // The soft limit is exactly the size of the one-record file, so writing two records must exceed
  // it.
  small.rlim_cur = before.size();
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto failed = store.append(record(2));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(failed.ok());
  // The new record stays in memory although the save failed, while the file keeps its earlier
  // bytes.
  EXPECT_EQ(store.snapshot().size(), 2u);
  EXPECT_EQ(read_file(path), before);
}

TEST(History, ConcurrentAppendsAndDeletesNeverInterleave) {
  TempDir dir;
  auto path = dir.path() / "history.json";
  HistoryStore store(path, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (uint64_t i = 0; i < 25; ++i) {
        (void)store.append(record(t * 1000 + i));
        // Each thread has its own range of times and deletes i = 0, 5, 10, 15 and 20, so 4 * 25
        // appends less 4 * 5 removals leave 80.
        if (i % 5 == 0) (void)store.remove(t * 1000 + i);
        (void)store.list_json();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.snapshot().size(), 80u);
  auto reread = parse_history(read_file(path));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->size(), 80u);
}
