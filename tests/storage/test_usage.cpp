/*
 * Checks the rolling usage limits of 1800 s per 3 hours and 36000 s per 30 days, first as pure
 * arithmetic on given entries and a given time, then through the ledger's JSON form, and last
 * through the process-wide ledger that load_usage, record_usage and reservations share. Because
 * that ledger outlives a test, the tests that touch it reset it before they start and again at
 * their end. The limits are written out as numbers in the arithmetic cases, so changing one means
 * reworking the expected times.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/files.h"
#include "support.h"
#include "storage/usage.h"

using namespace parloo;
using parloo::testing::TempDir;
using parloo::testing::read_file;
using parloo::testing::write_file;

namespace {
// A fixed time makes entry ages exact to the second. It must stay above the largest age subtracted
// below, 3000000, since the arithmetic is unsigned.
constexpr uint64_t kNow = 1765432100;
}

TEST(Usage, EmptyLedgerIsAvailable) {
  auto status = compute_usage_status({}, kNow);
  EXPECT_FALSE(status.limited);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.window_used_secs, 0.0);
  EXPECT_EQ(status.period_used_secs, 0.0);
  EXPECT_EQ(usage_status_json(status),
            "{\"window_used_secs\":0.0,\"window_limit_secs\":1800.0,\"period_used_secs\":0.0,"
            "\"period_limit_secs\":36000.0,\"available\":true,\"available_at\":null}");
}

TEST(Usage, SpanArithmetic) {
  struct Case {
    const char* name;
    std::vector<UsageEntry> entries;
    bool limited;
    uint64_t available_at_secs;
    double window_used;
    double period_used;
  };
  // A span frees up when enough of its oldest entries have aged out to bring the sum under the
  // limit. With both limits hit, dropping the 1000 s entry at kNow - 600 frees the window at kNow
  // + 10200, but the 35000 s entry holds the period until kNow + 592000, so the latter is
  // expected.
  const Case cases[] = {
      {"three 600 s entries fill the window; the first one frees it",
       {{kNow - 3000, 600}, {kNow - 2000, 600}, {kNow - 1000, 600}},
       true, kNow - 3000 + 10800, 1800, 1800},
      {"just under the limit",
       {{kNow - 3000, 600}, {kNow - 2000, 600}, {kNow - 1000, 599.5}},
       false, 0, 1799.5, 1799.5},
      {"an entry exactly 10800 s old leaves the window but stays in the period",
       {{kNow - 10800, 1800}}, false, 0, 0, 1800},
      {"an entry 10799 s old still counts",
       {{kNow - 10799, 1800}}, true, kNow + 1, 1800, 1800},
      {"entries out of order are sorted by time before the free-up search",
       {{kNow - 100, 900}, {kNow - 5000, 900}},
       true, kNow - 5000 + 10800, 1800, 1800},
      {"the period limit alone",
       {{kNow - 2000000, 18000}, {kNow - 1000000, 18000}},
       true, kNow - 2000000 + 2592000, 0, 36000},
      {"both limits: the later free-up time wins",
       {{kNow - 2000000, 35000}, {kNow - 600, 1000}, {kNow - 300, 1000}},
       true, kNow - 2000000 + 2592000, 2000, 37000},
      {"entries older than 30 days count nowhere",
       {{kNow - 2592000, 40000}, {kNow - 3000000, 40000}}, false, 0, 0, 0},
      {"entries from the future count in both spans",
       {{kNow + 50, 1800}}, true, kNow + 50 + 10800, 1800, 1800},
  };
  for (const auto& c : cases) {
    auto status = compute_usage_status(c.entries, kNow);
    EXPECT_EQ(status.limited, c.limited) << c.name;
    EXPECT_EQ(status.available, !c.limited) << c.name;
    // The table holds seconds and the status milliseconds; for available cases the table's 0 is
    // only a filler and is not compared.
    if (c.limited) {
      EXPECT_EQ(status.available_at, c.available_at_secs * 1000) << c.name;
    }
    EXPECT_DOUBLE_EQ(status.window_used_secs, c.window_used) << c.name;
    EXPECT_DOUBLE_EQ(status.period_used_secs, c.period_used) << c.name;
  }
}

TEST(Usage, WindowEarlierThanPeriodReportsPeriod) {
  // Window frees in 3 h, period much later: the period's time is reported.
  std::vector<UsageEntry> entries = {{kNow - 2500000, 34300}, {kNow - 100, 1800}};
  // The period sum is 34300 + 1800 = 36100, over its limit until the older entry expires at kNow +
  // 92000; the window would already free at kNow + 10700.
  auto status = compute_usage_status(entries, kNow);
  EXPECT_TRUE(status.limited);
  EXPECT_EQ(status.available_at, (kNow - 2500000 + 2592000) * 1000);
  EXPECT_EQ(usage_status_json(status).find("\"available\":false,\"available_at\":"
                                           + std::to_string(status.available_at) + "}") != std::string::npos,
            true);
}

TEST(Usage, LedgerFileForm) {
  EXPECT_EQ(render_ledger({}), "[]");
  EXPECT_EQ(render_ledger({{100, 6.5}, {200, 12.0}, {300, 0.1}}),
            "[{\"at\":100,\"secs\":6.5},{\"at\":200,\"secs\":12.0},{\"at\":300,\"secs\":0.1}]");
  // Entries may be objects, with keys in any order and unknown keys ignored, or [at, secs] pairs.
  auto read = parse_ledger(R"([{"secs":3,"at":5,"x":null},[6,1.25]])");
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], (UsageEntry{5, 3.0}));
  EXPECT_EQ((*read)[1], (UsageEntry{6, 1.25}));
  // One bad entry rejects the whole ledger: a negative or fractional time, a missing or repeated
  // key, a wrong length or a string for a number.
  const char* rejected[] = {R"([{"at":-5,"secs":1}])", R"([{"at":5}])", R"([{"at":1.5,"secs":1}])",
                            R"([{"at":1,"at":2,"secs":1}])", R"([[1,2,3]])", R"([{"at":1,"secs":"2"}])",
                            R"({})"};
  for (const char* json : rejected) EXPECT_FALSE(parse_ledger(json).ok()) << json;
}

TEST(Usage, RecordPrunesSavesAndSurvivesAnUnwritableFile) {
  TempDir dir;
  auto path = dir.path() / "cloud_usage.json";
  uint64_t now = unix_seconds_now();
  // One entry is 5 s past the 30 days and the other an hour inside them, a margin that keeps the
  // real clock from expiring it mid-test.
  write_file(path, render_ledger({{now - 2592000 - 5, 100}, {now - 2592000 + 3600, 200}}));
  reset_usage_for_test();
  load_usage(path);
  // Not pruned at load.
  EXPECT_EQ(usage_entries_for_test().size(), 2u);
  // Recording drops the expired 100 s entry, leaving 200 + 6.5 = 206.5 in memory and in the file.
  record_usage(6.5);
  auto entries = usage_entries_for_test();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].secs, 200.0);
  EXPECT_EQ(entries[1].secs, 6.5);
  EXPECT_EQ(read_file(path), render_ledger(entries));
  EXPECT_DOUBLE_EQ(usage_status().period_used_secs, 206.5);

  // A ledger whose file cannot be written keeps counting in memory.
  reset_usage_for_test();
  load_usage(dir.path() / "missing-dir" / "cloud_usage.json");
  ::testing::internal::CaptureStderr();
  // The three add up to exactly 1800, which already counts as limited.
  record_usage(700);
  record_usage(700);
  record_usage(400);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[usage] could not save the usage ledger\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing-dir"));
  auto status = usage_status();
  EXPECT_TRUE(status.limited);
  EXPECT_DOUBLE_EQ(status.window_used_secs, 1800.0);
  reset_usage_for_test();
}

TEST(Usage, ConcurrentRecordingCountsEverything) {
  TempDir dir;
  reset_usage_for_test();
  load_usage(dir.path() / "cloud_usage.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) {
        // Status reads are mixed in so that they run alongside writes from other threads.
        record_usage(1.0);
        (void)usage_status();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_DOUBLE_EQ(usage_status().window_used_secs, 80.0);
  // The file must hold all 80 entries too, so a save of an older state may not land after a newer
  // one.
  auto reread = parse_ledger(read_file(dir.path() / "cloud_usage.json"));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->size(), 80u);
  reset_usage_for_test();
}

// Seconds promised to requests in flight count against both limits until
// released; a reservation that would pass either limit is refused.
TEST(Usage, ReservationsCountUntilReleased) {
  reset_usage_for_test();
  // A reservation left over from elsewhere would shift every sum below.
  ASSERT_EQ(reserved_usage_for_test(), 0.0);
  record_usage(kUsageWindowLimit - 50.0);
  {
    auto first = UsageReservation::take(20.0);
    auto second = UsageReservation::take(20.0);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(UsageReservation::take(20.0)) << "1750 + 40 + 20 would pass 1800";
    auto exact = UsageReservation::take(10.0);
    EXPECT_TRUE(exact) << "reaching the limit exactly is allowed";
    EXPECT_FALSE(UsageReservation::take(0.5));
    EXPECT_DOUBLE_EQ(reserved_usage_for_test(), 50.0);
    first->release();
    first->release();  // once only
    EXPECT_DOUBLE_EQ(reserved_usage_for_test(), 30.0);
    // With 30 still reserved, 1750 + 30 + 20 just fits; the temporary gives its 20 back at the end
    // of the statement.
    EXPECT_TRUE(UsageReservation::take(20.0));
    EXPECT_TRUE(usage_status().available) << "the status shows recorded usage only";
  }
  // Leaving the block released the rest, and the one released by hand was not subtracted again.
  EXPECT_EQ(reserved_usage_for_test(), 0.0);
  // A limit reached is reached, even for nothing.
  record_usage(50.0);
  EXPECT_FALSE(UsageReservation::take(0.0));
  reset_usage_for_test();
}
