// The key through compositor binds: a real headless sway whose binds run the
// real `parloo hotkey press/release`, keys sent with wtype, and an instance
// with the real request answering and hotkey state machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/app_state.h"
#include "desktop_harness.h"
#include "keys/hotkey.h"
#include "app/instance.h"
#include "app/start_up.h"
#include "sway_session.h"

using namespace parloo;
using namespace parloo::testing;
namespace fs = std::filesystem;

namespace {

// The instance the binds reach runs as nobody too (it answers only its own
// user), in a child process writing one line per bind and per hotkey event:
// "bind press <steady ns>" and "event Pressed".
pid_t start_instance_as_nobody(const fs::path& runtime, int out_fd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto say = [out_fd](const std::string& line) { (void)!::write(out_fd, (line + "\n").data(), line.size() + 1); };
  auto socket = instance_socket_path();
  if (!socket) ::_exit(4);
  auto claimed = InstanceServer::claim(*socket);
  if (!claimed || !*claimed) ::_exit(5);
  LoadedApp loaded = load_app_state(runtime / "data");
  AppHandle app(loaded.state, nullptr);
  publish_hotkey(Hotkey::Fn);
  auto channel = make_hotkey_channel();
  auto machine = std::make_shared<HotkeyStateMachine>(std::move(channel.sender), x11_hotkey_table());
  (*claimed)->serve([app, machine, say](const std::string& request) {
    return answer_instance_request(app, request, {},
                                   [machine, say](BindEvent event, std::chrono::steady_clock::time_point at) {
                                     say(std::string("bind ") + bind_event_name(event) + " " +
                                         std::to_string(at.time_since_epoch().count()));
                                     machine->handle_bind(event, at);
                                   });
  });
  say("ready");
  while (auto event = channel.receiver.recv()) say(std::string("event ") + hotkey_event_name(*event));
  ::_exit(0);
}

class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

class WaylandKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SwaySession::unavailable()) GTEST_SKIP() << *why;
    if (!installed("wtype")) GTEST_SKIP() << "wtype is not installed (scripts/deps.sh installs it)";
    // The binds run as nobody, who may not reach the build tree (a checkout
    // in a private directory): they run a copy of the program, with the
    // private libraries it finds beside itself.
    ::chmod(temp_.path().c_str(), 0711);
    const fs::path program = temp_.path() / "parloo";
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::copy_file(PARLOO_BINARY, program);
    fs::permissions(program, readable, fs::perm_options::replace);
    const fs::path libraries = fs::path(PARLOO_BINARY).parent_path() / "lib" / "parloo";
    fs::create_directories(temp_.path() / "lib" / "parloo");
    for (const auto& library : fs::directory_iterator(libraries)) {
      const fs::path copy = temp_.path() / "lib" / "parloo" / library.path().filename();
      fs::copy_file(library.path(), copy);
      fs::permissions(copy, readable, fs::perm_options::replace);
    }
    fs::permissions(temp_.path() / "lib", readable, fs::perm_options::replace);
    fs::permissions(temp_.path() / "lib" / "parloo", readable, fs::perm_options::replace);
    sway_ = std::make_unique<SwaySession>("bindsym --no-repeat Control_R exec " + program.string() +
                                          " hotkey press\n" + "bindsym --release Control_R exec " +
                                          program.string() + " hotkey release\n");
    if (!sway_->started()) GTEST_SKIP() << sway_->failure();
    runtime_ = sway_->runtime();

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    instance_pid_ = start_instance_as_nobody(runtime_, fds[1]);
    ::close(fds[1]);
    out_fd_ = fds[0];
    lines_ = std::make_unique<Lines>(out_fd_);
    ASSERT_EQ(lines_->next(10s), "ready") << "the instance did not start";
  }

  void TearDown() override {
    if (instance_pid_ > 0) {
      ::kill(instance_pid_, SIGKILL);
      ::waitpid(instance_pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  void wtype(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/wtype"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = sway_->run(argv);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // The lines the instance writes until `events` hotkey events have come
  // (at most 10 s): binds as "press"/"release" with their instants, and
  // the events.
  struct Seen {
    std::vector<std::string> binds;
    std::vector<int64_t> at_ns;
    std::string events;
  };
  Seen collect(size_t events) {
    Seen seen;
    size_t got = 0;
    while (got < events) {
      auto line = lines_->next(10s);
      if (!line) break;
      if (line->starts_with("bind ")) {
        auto space = line->find(' ', 5);
        seen.binds.push_back(line->substr(5, space - 5));
        seen.at_ns.push_back(std::stoll(line->substr(space + 1)));
      } else if (line->starts_with("event ")) {
        seen.events += (seen.events.empty() ? "" : " ") + line->substr(6);
        ++got;
      }
    }
    return seen;
  }

  TempDir temp_;
  fs::path runtime_;
  pid_t instance_pid_ = -1;
  int out_fd_ = -1;
  std::unique_ptr<Lines> lines_;
  std::unique_ptr<SwaySession> sway_;
};

}  // namespace

// One press and one release per wtype run: with two presses in one run,
// sway 1.7 ran the release bind at the second press (both at once, so the
// press could arrive second) and nothing at its release.
TEST_F(WaylandKeys, HoldAndTapThroughSwayBinds) {
  struct Case {
    const char* name;
    int held_ms;
  };
  const Case cases[] = {{"hold", 600}, {"short tap", 100}, {"hold after a tap", 700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Past the double-tap window, so the cases stay apart.
    std::this_thread::sleep_for(500ms);
    // A pause first: a key sent right after wtype's keymap upload can be lost.
    wtype({"-s", "300", "-P", "Control_R", "-s", std::to_string(c.held_ms), "-p", "Control_R"});
    Seen seen = collect(2);
    EXPECT_EQ(seen.events, "Pressed Released");
    ASSERT_EQ(seen.binds, (std::vector<std::string>{"press", "release"}));
    EXPECT_LT(seen.at_ns[0], seen.at_ns[1]);
    std::printf("%s: held %d ms, the instance saw %.1f ms between the bind commands' starts\n", c.name, c.held_ms,
                (seen.at_ns[1] - seen.at_ns[0]) / 1e6);
  }
}
