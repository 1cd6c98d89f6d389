// The stored files under many real "parloo call" processes: concurrent
// changes without an instance, calls through and around a running instance,
// and processes killed in the middle of saves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "app/start_up.h"
#include "storage/history.h"
#include "app/instance.h"
#include "storage/settings.h"
#include "support.h"
#include "storage/usage.h"

using namespace parloo;
using parloo::testing::TempDir;
using parloo::testing::read_file;
using parloo::testing::write_file;
namespace fs = std::filesystem;

namespace {

Dictation record(uint64_t at) {
  Dictation d;
  d.at = at;
  d.words = 3;
  d.audio_secs = 2.5f;
  d.latency_ms = 200;
  d.app = "Code";
  d.provider = "local";
  d.text = "one two three";
  return d;
}

// A home with a data directory and two private runtime directories: calls
// made with `instance_runtime` reach an instance served there, calls made
// with `bypass_runtime` find none and work on the files themselves.
struct Home {
  TempDir home;
  TempDir instance_runtime;
  TempDir bypass_runtime;
  TempDir tmp;

  fs::path data() const { return home.path() / ".local/share/com.parloo.app"; }

  std::vector<std::string> env(const TempDir& runtime) const {
    return {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime.path().string(),
            "TMPDIR=" + tmp.path().string(), "PATH=/usr/bin:/bin", "PARLOO_INSTANCE_SILENCE_MS=1000"};
  }
};

// Starts "parloo call NAME ARGS" without waiting; output goes nowhere.
pid_t start_call(const std::vector<std::string>& env, const std::string& name, const std::string& args) {
  std::vector<std::string> argv = {PARLOO_BINARY, "call", name, args};
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> env_strings = env;
  for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(sanitizer)) env_strings.push_back(std::string(sanitizer) + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int error = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string delete_args(uint64_t at) { return "{\"at\":" + std::to_string(at) + "}"; }

std::string settings_args(const std::string& name) {
  return "{\"settings\":{\"user_name\":\"" + name + "\",\"sarvam_api_key\":\"sk-kept\"}}";
}

void prepare_history(const fs::path& data, uint64_t first, uint64_t count) {
  std::vector<Dictation> records;
  for (uint64_t at = first; at < first + count; ++at) records.push_back(record(at));
  ASSERT_TRUE(save_history_file(data / "history.json", records).ok());
}

std::set<uint64_t> stored_ats(const fs::path& data) {
  auto records = parse_history(read_file(data / "history.json"));
  EXPECT_TRUE(records.ok()) << (records ? "" : records.error().message);
  std::set<uint64_t> ats;
  if (records) {
    for (const auto& r : *records) ats.insert(r.at);
  }
  return ats;
}

size_t count_named(const fs::path& dir, const std::string& part) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    count += entry.path().filename().string().find(part) != std::string::npos;
  }
  return count;
}

}  // namespace

// 20 processes at once, each deleting its own dictation, one of them saving
// the settings; every delete must stay deleted.
TEST(AppStorage, ConcurrentCallsWithoutAnInstanceLoseNoChange) {
  Home home;
  constexpr uint64_t kRounds = 5, kProcesses = 20;
  prepare_history(home.data(), 1, kRounds * kProcesses + 10);
  auto env = home.env(home.bypass_runtime);
  for (uint64_t round = 0; round < kRounds; ++round) {
    std::vector<pid_t> pids;
    for (uint64_t i = 0; i < kProcesses; ++i) {
      uint64_t at = 1 + round * kProcesses + i;
      pids.push_back(i == 0 ? start_call(env, "save_settings", settings_args("round " + std::to_string(round)))
                            : start_call(env, "delete_dictation", delete_args(at)));
    }
    for (pid_t pid : pids) {
      ASSERT_GT(pid, 0);
      EXPECT_EQ(wait_exit_code(pid), 0);
    }
  }
  // Left: the records of the settings savers' slots and the ten never deleted.
  std::set<uint64_t> expected;
  for (uint64_t round = 0; round < kRounds; ++round) expected.insert(1 + round * kProcesses);
  for (uint64_t at = kRounds * kProcesses + 1; at <= kRounds * kProcesses + 10; ++at) expected.insert(at);
  auto left = stored_ats(home.data());
  EXPECT_EQ(left, expected) << "deletes undone: " << (left.size() - expected.size());
  auto settings = load_settings(home.data() / "settings.json");
  EXPECT_TRUE(settings.from_file);
  EXPECT_EQ(settings.settings.user_name, "round " + std::to_string(kRounds - 1));
  EXPECT_EQ(count_named(home.data(), ".unreadable-"), 0u);
}

// An instance in this process, with its real command handling, appends
// dictations while calls reach it and other calls go around it to the files.
TEST(AppStorage, CallsThroughAndAroundARunningInstanceLoseNoChange) {
  Home home;
  constexpr uint64_t kPrepared = 60, kAppends = 40;
  prepare_history(home.data(), 1, kPrepared);
  LoadedApp loaded = load_app_state(home.data());
  loaded.state->preload_models = false;
  AppHandle app(loaded.state, nullptr);
  auto socket = home.instance_runtime.path() / "com.parloo.app.sock";
  auto claimed = InstanceServer::claim(socket);
  ASSERT_TRUE(claimed.ok()) << claimed.error().message;
  ASSERT_TRUE(*claimed);
  std::unique_ptr<InstanceServer> server = std::move(*claimed);
  server->serve([app](const std::string& request) { return answer_instance_request(app, request, nullptr); });

  std::atomic<bool> appends_failed = false;
  std::thread appender([&] {
    for (uint64_t i = 0; i < kAppends; ++i) {
      if (!loaded.state->history.append(record(1000 + i))) appends_failed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Deletes alternate between the two ways in; settings saves go both ways.
  std::vector<pid_t> pids;
  for (uint64_t at = 1; at <= kPrepared; ++at) {
    const TempDir& runtime = at % 2 ? home.instance_runtime : home.bypass_runtime;
    pids.push_back(start_call(home.env(runtime), "delete_dictation", delete_args(at)));
    if (at % 10 == 0) pids.push_back(start_call(home.env(runtime), "save_settings", settings_args("n" + std::to_string(at))));
    if (pids.size() >= 8) {
      for (pid_t pid : pids) EXPECT_EQ(wait_exit_code(pid), 0);
      pids.clear();
    }
  }
  for (pid_t pid : pids) EXPECT_EQ(wait_exit_code(pid), 0);
  appender.join();
  EXPECT_FALSE(appends_failed);

  std::set<uint64_t> expected;
  for (uint64_t i = 0; i < kAppends; ++i) expected.insert(1000 + i);
  auto in_file = stored_ats(home.data());
  EXPECT_EQ(in_file, expected) << "updates lost: "
                               << (in_file.size() > expected.size() ? in_file.size() - expected.size()
                                                                    : expected.size() - in_file.size());
  // The instance answers from the same list.
  std::set<uint64_t> in_memory;
  for (const auto& r : loaded.state->history.snapshot()) in_memory.insert(r.at);
  EXPECT_EQ(in_memory, expected);
  // A settings save made around the instance is what it answers with.
  auto around = start_call(home.env(home.bypass_runtime), "save_settings", settings_args("around"));
  EXPECT_EQ(wait_exit_code(around), 0);
  EXPECT_EQ(loaded.state->settings_copy().user_name, "around");
  EXPECT_EQ(loaded.state->settings_copy().sarvam_api_key, "sk-kept");
  server.reset();
  reset_usage_for_test();
}

// Processes killed at random moments while they save: no file is ever
// corrupt or missing, and the next start removes the temporaries they left.
TEST(AppStorage, KilledSavesLeaveWholeFilesAndTheirTemporariesAreRemoved) {
  Home home;
  prepare_history(home.data(), 1, kHistoryCap);
  // A long dictionary makes the settings save long enough to be hit.
  std::string dictionary;
  for (int i = 0; i < 3000; ++i) dictionary += (i ? "," : "") + std::string("\"word") + std::to_string(i) + "\"";
  auto env = home.env(home.bypass_runtime);
  auto settings_call = [&](int i) {
    return "{\"settings\":{\"user_name\":\"k" + std::to_string(i) + "\",\"dictionary\":[" + dictionary + "]}}";
  };
  ASSERT_EQ(wait_exit_code(start_call(env, "save_settings", settings_call(0))), 0);

  // Kill moments follow the end of a call's run, where the save happens:
  // later after a batch killed whole, earlier after one that had finished.
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_exit_code(start_call(env, "delete_dictation", delete_args(kHistoryCap))), 0);
  double delay_us = static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());

  std::mt19937 random(12345);
  std::uniform_int_distribution<uint64_t> pick_at(1, kHistoryCap - 1);
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  constexpr int kKills = 250, kParallel = 10;
  int killed_running = 0;
  size_t temporaries_left = 0;  // each removed again by the next batch's start
  for (int batch = 0; batch < kKills / kParallel; ++batch) {
    std::vector<pid_t> pids;
    for (int i = 0; i < kParallel; ++i) {
      int n = batch * kParallel + i;
      pids.push_back(n % 2 ? start_call(env, "save_settings", settings_call(n))
                           : start_call(env, "delete_dictation", delete_args(pick_at(random))));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(delay_us * jitter(random))));
    int killed_here = 0;
    for (pid_t pid : pids) {
      ASSERT_GT(pid, 0);
      killed_here += ::kill(pid, SIGKILL) == 0 && wait_exit_code(pid) == 128 + SIGKILL;
    }
    killed_running += killed_here;
    temporaries_left += count_named(home.data(), ".tmp-");
    delay_us *= killed_here == kParallel ? 1.15 : 0.9;
  }
  std::cout << "killed " << killed_running << " of " << kKills << " calls while running; "
            << temporaries_left << " temporaries left behind\n";

  auto settings = load_settings(home.data() / "settings.json");
  EXPECT_TRUE(settings.from_file);
  EXPECT_FALSE(settings.keeper.pending());
  EXPECT_EQ(settings.settings.dictionary.size(), 3000u);
  auto history = load_history(home.data() / "history.json");
  EXPECT_FALSE(history.keeper.pending());
  EXPECT_GT(history.records.size(), kHistoryCap - kKills);
  EXPECT_EQ(count_named(home.data(), ".unreadable-"), 0u);

  // The next start, however it is made, clears what the killed saves left.
  ASSERT_EQ(wait_exit_code(start_call(env, "get_history", "{}")), 0);
  EXPECT_EQ(count_named(home.data(), ".tmp-"), 0u);
}
