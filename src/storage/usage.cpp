/*
 * Keeps a ledger of used seconds in memory and in a JSON file, and works out from it whether
 * either of two rolling limits, the window and the period, is reached. One process-wide Ledger,
 * guarded by its mutex, serves all callers. Until load_usage gives it a path, usage is counted in
 * memory only. A request can first promise its seconds through UsageReservation::take, which
 * release gives back; record_usage adds what was really used. Changes by other processes are
 * noticed by comparing file stamps.
 */
#include "storage/usage.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/jsonio.h"

namespace parloo {

namespace fs = std::filesystem;

namespace {

// The process-wide ledger and the path of its file (empty until loaded).
struct Ledger {
  std::mutex mutex;
  std::vector<UsageEntry> entries;
  fs::path path;
  UnreadableKeeper keeper;
  FileStamp seen;  // the file as this process last read or wrote it
  double reserved = 0;       // seconds promised to requests in flight
  size_t reservations = 0;   // how many; at none the sum is reset (no drift)
};

struct LoadedLedger {
  std::vector<UsageEntry> entries;
  UnreadableKeeper keeper;
  FileStamp stamp;
};

LoadedLedger read_ledger_file(const fs::path& path) {
  LoadedLedger loaded;
  StoredRead file = read_stored_file("[usage]", path);
  loaded.stamp = file.stamp;
  loaded.keeper = std::move(file.keeper);
  if (file.text) {
    if (auto parsed = parse_ledger(*file.text)) {
      loaded.entries = std::move(*parsed);
    } else {
      loaded.keeper = UnreadableKeeper("[usage]", path, parsed.error().message);
    }
  }
  return loaded;
}

// With the ledger's mutex held: takes in the file when another process
// changed it; an unusable file is kept aside at the next save instead.
void reload_if_changed(Ledger& l) {
  if (l.path.empty() || file_stamp(l.path) == l.seen) return;
  LoadedLedger fresh = read_ledger_file(l.path);
  l.seen = fresh.stamp;
  // The entries in memory stay, so usage counted so far still counts. The stamp is already
  // updated, so the same bad file is not read again on every call.
  if (fresh.keeper.pending()) {
    l.keeper = std::move(fresh.keeper);
    return;
  }
  // The file is usable now, so an older keeper must go, or the next save would set a good file
  // aside. The file's entries replace those in memory; they are not merged.
  l.keeper = UnreadableKeeper();
  l.entries = std::move(fresh.entries);
}

Ledger& ledger() {
  // Deliberately not deleted, so it stays valid for threads and static destructors that run during
  // exit.
  static Ledger* instance = new Ledger();
  return *instance;
}

Result<UsageEntry> read_entry(const Json& value) {
  const Json* at = nullptr;
  const Json* secs = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) return make_error("a usage entry array must hold two values");
    at = &value[0];
    secs = &value[1];
  } else if (value.is_object()) {
    auto found_at = value.find("at");
    auto found_secs = value.find("secs");
    if (found_at == value.end() || found_secs == value.end()) {
      return make_error("a usage entry needs \"at\" and \"secs\"");
    }
    at = &*found_at;
    secs = &*found_secs;
  } else {
    return make_error("a usage entry must be an object");
  }
  auto at_value = read_u64(*at, "at");
  if (!at_value) return at_value.error();
  auto secs_value = read_number(*secs, "secs");
  if (!secs_value) return secs_value.error();
  return UsageEntry{*at_value, *secs_value};
}

struct SpanCount {
  double used = 0;
  bool limited = false;
  uint64_t free_at = 0;  // seconds
};

// Sums the entries still inside the span and, when the limit is reached, drops them oldest first
// until the rest is below it; the last one dropped decides when usage is free again. With span
// 100, limit 10, now 80 and entries of 4 s at 50, 5 s at 60 and 3 s at 70, the sum is 12; dropping
// the first leaves 8, so free_at is 50 + 100 = 150.
SpanCount count_span(const std::vector<UsageEntry>& entries, uint64_t now, uint64_t span,
                     double limit) {
  std::vector<UsageEntry> selected;
  for (const auto& entry : entries) {
    // at + span > now, written so that a huge "at" cannot overflow.
    if (entry.at > now || now - entry.at < span) selected.push_back(entry);
  }
  SpanCount count;
  if (selected.empty()) return count;
  std::stable_sort(selected.begin(), selected.end(),
                   [](const UsageEntry& a, const UsageEntry& b) { return a.at < b.at; });
  for (const auto& entry : selected) count.used += entry.secs;
  if (count.used < limit) return count;
  count.limited = true;
  // Stands only if dropping all the entries still leaves the sum at or above the limit.
  count.free_at = now;
  double rest = count.used;
  for (const auto& entry : selected) {
    rest -= entry.secs;
    if (rest < limit) {
      // Stops at the largest value, as a huge "at" from the file would otherwise wrap round to an
      // early time.
      count.free_at = entry.at > UINT64_MAX - span ? UINT64_MAX : entry.at + span;
      break;
    }
  }
  return count;
}

}  // namespace

Result<std::vector<UsageEntry>> parse_ledger(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_array()) return make_error("the usage ledger must be a JSON array");
  std::vector<UsageEntry> entries;
  entries.reserve(parsed->size());
  for (const auto& item : *parsed) {
    auto entry = read_entry(item);
    if (!entry) return entry.error();
    entries.push_back(*entry);
  }
  return entries;
}

std::string render_ledger(const std::vector<UsageEntry>& entries) {
  std::string out;
  out.reserve(entries.size() * 36 + 2);
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += "{\"at\":";
    out += std::to_string(entries[i].at);
    out += ",\"secs\":";
    out += format_float64(entries[i].secs);
    out += '}';
  }
  out += ']';
  return out;
}

UsageStatus compute_usage_status(const std::vector<UsageEntry>& entries, uint64_t now) {
  SpanCount window = count_span(entries, now, kUsageWindowSecs, kUsageWindowLimit);
  SpanCount period = count_span(entries, now, kUsagePeriodSecs, kUsagePeriodLimit);
  UsageStatus status;
  uint64_t free_at = 0;
  // With both limits reached, the later end counts, because usage is free only when both have
  // room: a window ending at 500 and a period ending at 900 give 900.
  if (window.limited && (!period.limited || period.free_at < window.free_at)) {
    status.limited = true;
    free_at = window.free_at;
  } else {
    status.limited = period.limited;
    free_at = period.limited ? period.free_at : 0;
  }
  // Seconds become milliseconds, held at the maximum where the product would overflow.
  status.available_at = free_at > UINT64_MAX / 1000 ? UINT64_MAX : free_at * 1000;
  status.window_used_secs = window.used;
  status.window_limit_secs = kUsageWindowLimit;
  status.period_used_secs = period.used;
  status.period_limit_secs = kUsagePeriodLimit;
  status.available = !status.limited;
  return status;
}

void load_usage(const fs::path& path) {
  // Read before the mutex is taken, so other callers do not wait for the disk.
  LoadedLedger loaded = read_ledger_file(path);
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  l.entries = std::move(loaded.entries);
  l.path = path;
  l.keeper = std::move(loaded.keeper);
  l.seen = loaded.stamp;
}

void record_usage(double secs) {
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  // Held until the function returns, so reloading, adding and saving are one step between
  // processes; otherwise two of them could each save a list without the other's entry. It stays
  // empty when there is no path.
  std::optional<Result<FileLock>> file_lock;
  if (!l.path.empty()) {
    file_lock.emplace(FileLock::acquire(l.path, /*create_parent_dirs=*/false));
    if (file_lock->ok()) reload_if_changed(l);
  }
  uint64_t now = unix_seconds_now();
  // Drops what the period no longer counts. Testing at <= now first keeps the unsigned subtraction
  // from wrapping, and leaves entries dated ahead in place.
  std::erase_if(l.entries, [now](const UsageEntry& e) {
    return e.at <= now && now - e.at >= kUsagePeriodSecs;
  });
  // Added before any save is tried, so the seconds count in this process even if the file cannot
  // be locked or written.
  l.entries.push_back(UsageEntry{now, secs});
  if (!file_lock) return;
  bool saved = false;
  if (file_lock->ok() && l.keeper.set_aside_before_save().ok()) {
    SaveOptions options;
    options.create_parent_dirs = false;
    saved = save_file_atomically(l.path, render_ledger(l.entries), options).ok();
  }
  // Keeps this process's own write from looking like another's change at the next check.
  l.seen = file_stamp(l.path);
  if (!saved) log_line("[usage]", "could not save the usage ledger");
}

UsageStatus usage_status() {
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  reload_if_changed(l);
  return compute_usage_status(l.entries, unix_seconds_now());
}

std::optional<UsageReservation> UsageReservation::take(double secs) {
  // Written as a negation so that NaN, which fails every comparison, also becomes 0 and cannot
  // spoil the reserved sum.
  if (!(secs >= 0)) secs = 0;
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  reload_if_changed(l);
  const uint64_t now = unix_seconds_now();
  const double window = count_span(l.entries, now, kUsageWindowSecs, kUsageWindowLimit).used;
  const double period = count_span(l.entries, now, kUsagePeriodSecs, kUsagePeriodLimit).used;
  // The recorded usage alone decides as usage_status does (a limit reached
  // is reached); the promised seconds and these ones must then fit.
  if (window >= kUsageWindowLimit || period >= kUsagePeriodLimit) return std::nullopt;
  // The sum may meet a limit exactly: with a limit of 100, 60 used and 30 promised, 10 more fit
  // and 11 do not. Promises live in memory, so those of other processes are not seen.
  if (window + l.reserved + secs > kUsageWindowLimit || period + l.reserved + secs > kUsagePeriodLimit) {
    return std::nullopt;
  }
  l.reserved += secs;
  ++l.reservations;
  return UsageReservation(secs);
}

void UsageReservation::release() {
  // A second release does nothing, so the seconds are given back once.
  if (!held_) return;
  held_ = false;
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  if (l.reservations > 0) --l.reservations;
  l.reserved = l.reservations == 0 ? 0 : std::max(0.0, l.reserved - secs_);
}

double reserved_usage_for_test() {
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  return l.reserved;
}

std::string usage_status_json(const UsageStatus& status) {
  // A free status carries 0 in available_at; it is written as null so that it is not taken for a
  // time.
  std::string out = "{\"window_used_secs\":" + format_float64(status.window_used_secs) +
                    ",\"window_limit_secs\":" + format_float64(status.window_limit_secs) +
                    ",\"period_used_secs\":" + format_float64(status.period_used_secs) +
                    ",\"period_limit_secs\":" + format_float64(status.period_limit_secs) +
                    ",\"available\":" + (status.available ? "true" : "false") +
                    ",\"available_at\":" +
                    (status.limited ? std::to_string(status.available_at) : std::string("null")) +
                    "}";
  return out;
}

std::vector<UsageEntry> usage_entries_for_test() {
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  return l.entries;
}

// Reservations are left alone: those still held give their seconds back through release.
void reset_usage_for_test() {
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  l.entries.clear();
  l.path.clear();
  l.keeper = UnreadableKeeper();
  l.seen = FileStamp();
}

}  // namespace parloo
