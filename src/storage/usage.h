// Cloud usage ledger: audio seconds sent to the cloud service, capped at
// 30 minutes per 3 hours and 10 hours per 30 days.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace parloo {

inline constexpr uint64_t kUsageWindowSecs = 10800;
inline constexpr double kUsageWindowLimit = 1800.0;
inline constexpr uint64_t kUsagePeriodSecs = 2592000;
inline constexpr double kUsagePeriodLimit = 36000.0;

// Start-up: reads the ledger file (any problem gives an empty ledger) and
// remembers the path for later saves.
void load_usage(const std::filesystem::path& path);

// After every successful cloud answer.
void record_usage(double secs);

UsageStatus usage_status();

// Cloud seconds promised to a request in flight: they count against both
// limits, beside what is recorded, until released (after the answer was
// recorded, or the request failed), so that pieces sent side by side cannot
// pass a limit together. Process-wide; move-only.
class UsageReservation {
 public:
  // Nothing when these seconds, added to the recorded and the promised
  // ones, would pass a limit.
  static std::optional<UsageReservation> take(double secs);
  UsageReservation(UsageReservation&& other) noexcept : secs_(other.secs_), held_(other.held_) {
    other.held_ = false;
  }
  UsageReservation& operator=(UsageReservation&& other) noexcept {
    if (this != &other) {
      release();
      secs_ = other.secs_;
      held_ = other.held_;
      other.held_ = false;
    }
    return *this;
  }
  UsageReservation(const UsageReservation&) = delete;
  ~UsageReservation() { release(); }
  void release();

 private:
  explicit UsageReservation(double secs) : secs_(secs), held_(true) {}
  double secs_ = 0;
  bool held_ = false;
};

// Seconds promised to requests in flight now (tests).
double reserved_usage_for_test();

// Pure parts, also used by tests and benchmarks.
Result<std::vector<UsageEntry>> parse_ledger(std::string_view text);
std::string render_ledger(const std::vector<UsageEntry>& entries);
UsageStatus compute_usage_status(const std::vector<UsageEntry>& entries, uint64_t now_secs);

// Body of the "cloud_usage" command.
std::string usage_status_json(const UsageStatus& status);

// Test hooks on the process-wide ledger.
std::vector<UsageEntry> usage_entries_for_test();
void reset_usage_for_test();

}  // namespace parloo
