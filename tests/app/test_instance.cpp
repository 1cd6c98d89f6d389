/*
 * Checks the single-instance channel: one process claims a private Unix socket and serves it, and
 * later starts send it one request line and read one reply line. The tests follow that path from
 * choosing the socket directory, through claiming, serving and limits on callers, to parsing
 * requests and handing hotkey events to the state machine. Most tests run server and caller in one
 * process, each with its own temporary directory. The last ones start the real program against an
 * instance served here, so they also cover how it finds the socket. A claim has to come before
 * serving, and the socket goes when its owner does.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "storage/app_state.h"
#include "app/instance.h"
#include "app/start_up.h"
#include "support.h"

using namespace parloo;
using parloo::testing::TempDir;
using parloo::testing::file_mode;
using parloo::testing::read_file;
using parloo::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The map is captured by value, so the lookup stays usable after the caller's temporary is gone,
// and no test has to touch the real environment.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    if (auto found = vars.find(name); found != vars.end()) return found->second;
    return std::nullopt;
  };
}

// Has to give the same name that instance_socket_path builds under TMPDIR, since the cases prepare
// this directory before the call.
std::string fallback_name() { return "parloo-" + std::to_string(::getuid()); }

// A connected socket that sends nothing, as a stuck caller would.
int connect_silently(const fs::path& socket) {
  // Zeroing the address and copying one byte less than the field holds keeps the path
  // NUL-terminated.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // On failure the descriptor is closed here and -1 returned; on success the caller owns it and
  // has to close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Folds the three outcomes into one string for comparing: a failure, nobody listening (an empty
// optional inside a good result), or the reply itself.
std::string answer_of(const Result<std::optional<std::string>>& sent) {
  if (!sent) return "error: " + sent.error().message;
  if (!*sent) return "no instance";
  return **sent;
}

}  // namespace

TEST(Instance, SocketPathNeedsAPrivateDirectory) {
  struct Case {
    const char* name;
    // Runs after the runtime directory was set to 0700 and before the path is asked for. The
    // fallback does not exist yet, so a case that needs one creates it.
    std::function<void(const fs::path& runtime, const fs::path& fallback)> prepare;
    bool in_runtime;
    std::string error_part;  // empty: the fallback directory is used
  };
  const Case cases[] = {
      {"private runtime directory", [](const fs::path&, const fs::path&) {}, true, ""},
      {"runtime directory open to others",
       [](const fs::path& runtime, const fs::path&) { ::chmod(runtime.c_str(), 0711); }, false, ""},
      {"runtime directory of another user, fallback too",
       [](const fs::path& runtime, const fs::path& fallback) {
         // Giving a directory to another uid needs root rights on Linux, so this case depends on
         // them.
         ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
         fs::create_directory(fallback);
         ::chmod(fallback.c_str(), 0700);
         // The fallback is already 0700, which leaves its owner as the only ground for refusing
         // it.
         ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
       },
       false, "belongs to another user (uid 65534)"},
      {"fallback is a link to a private directory",
       [](const fs::path& runtime, const fs::path& fallback) {
         ::chmod(runtime.c_str(), 0755);
         // The target was opened to 0755 just before. Following the link would give the message
         // about other users, so the expected text shows that the link itself is examined.
         fs::create_directory_symlink(runtime, fallback);
       },
       false, "is a symbolic link"},
      {"fallback open to others",
       [](const fs::path& runtime, const fs::path& fallback) {
         ::chmod(runtime.c_str(), 0755);
         // The mode is set separately because create_directory is subject to the umask.
         fs::create_directory(fallback);
         ::chmod(fallback.c_str(), 0755);
       },
       false, "is open to other users"},
      {"fallback is a file",
       [](const fs::path& runtime, const fs::path& fallback) {
         ::chmod(runtime.c_str(), 0755);
         write_file(fallback, "");
       },
       false, "is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runtime, tmp;
    ::chmod(runtime.path().c_str(), 0700);
    fs::path fallback = tmp.path() / fallback_name();
    c.prepare(runtime.path(), fallback);
    auto path = instance_socket_path(
        env_of({{"XDG_RUNTIME_DIR", runtime.path().string()}, {"TMPDIR", tmp.path().string()}}));
    // The error has to name the fallback rather than the runtime directory, as the fallback is the
    // last place tried.
    if (!c.error_part.empty()) {
      ASSERT_FALSE(path.ok());
      EXPECT_NE(path.error().message.find(fallback.string() + " " + c.error_part), std::string::npos)
          << path.error().message;
      continue;
    }
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(*path, (c.in_runtime ? runtime.path() : fallback) / "com.parloo.app.sock");
    if (!c.in_runtime) {
      // In the case that gets here nothing created the fallback beforehand, so its 0700 mode comes
      // from the call under test.
      EXPECT_EQ(file_mode(fallback), 0700u);
    }
  }
}

TEST(Instance, SilenceLimitFromTheEnvironment) {
  using std::chrono::milliseconds;
  EXPECT_EQ(instance_silence_limit(env_of({})), kInstanceSilenceLimit);
  EXPECT_EQ(instance_silence_limit(env_of({{"PARLOO_INSTANCE_SILENCE_MS", "250"}})), milliseconds(250));
  // Empty, zero, negative, trailing text and far too large all fall back to the default; none is
  // clamped or read in part.
  for (const char* bad : {"", "0", "-5", "12x", "99999999999999"}) {
    EXPECT_EQ(instance_silence_limit(env_of({{"PARLOO_INSTANCE_SILENCE_MS", bad}})), kInstanceSilenceLimit) << bad;
  }
}

TEST(Instance, FirstClaimServesLaterClaimsFindIt) {
  TempDir dir;
  auto socket = dir.path() / "com.parloo.app.sock";
  // Nothing exists at the path yet, which has to read as an absent instance and not as an error.
  EXPECT_EQ(answer_of(send_to_instance(socket, "{\"ping\":true}")), "no instance");

  // A file left over from an ended run does not stop the claim, and is
  // itself no instance.
  write_file(socket, "stale");
  EXPECT_EQ(answer_of(send_to_instance(socket, "{\"ping\":true}")), "no instance");
  auto first = InstanceServer::claim(socket);
  ASSERT_TRUE(first.ok()) << first.error().message;
  // A claim has two layers: the outer result fails on errors, while a null pointer inside a good
  // result means another instance holds the socket.
  ASSERT_TRUE(*first);
  // The mask 077 picks out the group and other bits, so only the owner may have access.
  EXPECT_EQ(file_mode(socket) & 077, 0u);

  // Claimed but not serving yet: a second start still finds it taken.
  auto early = InstanceServer::claim(socket);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(*early);

  (*first)->serve([](const std::string& request) { return "{\"ok\":" + request + "}"; });
  // The handler wraps whatever it receives, so this reply proves that the request arrived
  // unchanged and the answer came back unchanged.
  EXPECT_EQ(answer_of(send_to_instance(socket, "{\"show\":true}")), "{\"ok\":{\"show\":true}}");

  auto second = InstanceServer::claim(socket);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);

  // Gone with its owner: the next claim takes over.
  first->reset();
  // Destroying the server removes the socket file as well, so the claim below starts from an empty
  // path, unlike the stale file above.
  EXPECT_FALSE(fs::exists(socket));
  auto third = InstanceServer::claim(socket);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(*third);
}

TEST(Instance, SlowCommandsKeepTheCallerWaitingAndLongRepliesArriveWhole) {
  TempDir dir;
  auto socket = dir.path() / "com.parloo.app.sock";
  auto server = InstanceServer::claim(socket);
  ASSERT_TRUE(server.ok() && *server);
  // 3 MiB is well above the 1 MiB limit on requests, which shows that replies are not held to that
  // limit.
  const std::string big(3 << 20, 'x');
  (*server)->serve(
      [&big](const std::string& request) -> std::string {
        if (request == "slow") {
          // The handler is silent for 1200 ms against the caller's limit of 300 ms. Only the
          // server's sign of life every 50 ms keeps the caller from giving up.
          std::this_thread::sleep_for(std::chrono::milliseconds(1200));
          return "{\"ok\":\"done\"}";
        }
        if (request == "big") return "{\"ok\":\"" + big + "\"}";
        return "{\"ok\":null}";
      },
      std::chrono::milliseconds(50));

  // Four times the silence limit, kept alive all along.
  EXPECT_EQ(answer_of(send_to_instance(socket, "slow", std::chrono::milliseconds(300))), "{\"ok\":\"done\"}");
  auto reply = send_to_instance(socket, "big");
  ASSERT_TRUE(reply.ok() && *reply);
  // Comparing the whole string catches a reply that was cut short or had keep-alive output mixed
  // into it.
  EXPECT_EQ(**reply, "{\"ok\":\"" + big + "\"}");
}

TEST(Instance, OverlongRequestsAndTooManyCallersGetAnErrorReply) {
  TempDir dir;
  auto socket = dir.path() / "com.parloo.app.sock";
  auto server = InstanceServer::claim(socket);
  ASSERT_TRUE(server.ok() && *server);
  // Atomic because the handler runs on the server's connection threads while the test thread reads
  // the count.
  std::atomic<int> handled{0};
  (*server)->serve([&handled](const std::string&) {
    ++handled;
    return std::string("{\"ok\":null}");
  });

  // 2 MiB is twice the limit. The caller still gets a proper reply line rather than a broken
  // connection.
  auto overlong = send_to_instance(socket, std::string(2 << 20, 'a'));
  EXPECT_EQ(answer_of(overlong), "{\"error\":\"the request is longer than 1 MiB\"}");

  // Callers that connect and say nothing fill every place...
  std::vector<int> silent;
  for (int i = 0; i < kMostInstanceConnections; ++i) {
    silent.push_back(connect_silently(socket));
    ASSERT_GE(silent.back(), 0);
  }
  // ...so the next caller is refused with a reason, not left hanging. The
  // accept order makes this certain: the silent ones were accepted first.
  auto refused = send_to_instance(socket, "{\"ping\":true}");
  ASSERT_TRUE(refused.ok() && *refused) << answer_of(refused);
  // Decoded instead of compared as a whole, so that the test depends on the word "busy" and not on
  // the full wording.
  auto answer = read_instance_answer(**refused);
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->text.find("busy"), std::string::npos) << answer->text;
  // Neither the overlong request nor the refused one may reach the handler.
  EXPECT_EQ(handled.load(), 0);

  // Their places come free as they hang up.
  for (int fd : silent) ::close(fd);
  std::string last;
  // The server notices the closed sockets in its own time, so the request is repeated, pausing 20
  // ms after each refusal. 200 attempts allow about 4 seconds of pauses.
  for (int attempt = 0; attempt < 200 && last != "{\"ok\":null}"; ++attempt) {
    last = answer_of(send_to_instance(socket, "{\"ping\":true}"));
    if (last != "{\"ok\":null}") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(last, "{\"ok\":null}");
}

// Every ordinary place is held, by callers trickling their request a byte at
// a time or by commands still running: a key event still gets through at
// once (a place kept for keys), other requests are refused as busy, and the
// tricklers lose their places at the total deadline however they keep on.
TEST(Instance, KeyEventsGetThroughWhenEveryPlaceIsHeld) {
  // The two ways of holding a place end differently: tricklers are thrown out by the deadline,
  // while running commands keep their places until they finish.
  enum class Holders { TricklingCallers, RunningCommands };
  for (Holders holders : {Holders::TricklingCallers, Holders::RunningCommands}) {
    SCOPED_TRACE(holders == Holders::TricklingCallers ? "trickling callers" : "running commands");
    TempDir dir;
    auto socket = dir.path() / "com.parloo.app.sock";
    auto server = InstanceServer::claim(socket);
    ASSERT_TRUE(server.ok() && *server);
    // Shared with the handler: connection threads may outlive this round.
    struct Seen {
      std::mutex mutex;
      std::condition_variable changed;
      int running = 0;
      bool finish = false;
      std::atomic<int> keys{0};
      std::atomic<int> pings{0};
    };
    auto seen = std::make_shared<Seen>();
    // Short names for the test's own use. They stay valid because this round keeps its own share
    // of the struct, while the handler holds another.
    std::mutex& mutex = seen->mutex;
    std::condition_variable& changed = seen->changed;
    int& running = seen->running;
    bool& finish = seen->finish;
    std::atomic<int>& keys = seen->keys;
    std::atomic<int>& pings = seen->pings;
    // The total time a caller has to complete its request. With a byte every 100 ms no single gap
    // comes near it, so only a deadline over the whole request can end a trickler.
    const auto request_wait = std::chrono::milliseconds(800);
    (*server)->serve(
        [seen](const std::string& request) -> std::string {
          auto parsed = parse_instance_request(request);
          // Key events only count and return, so their answer never depends on the commands
          // blocked below.
          if (parsed && parsed->kind == InstanceRequest::Kind::Hotkey) {
            ++seen->keys;
          } else if (parsed && parsed->kind == InstanceRequest::Kind::Call) {
            std::unique_lock lock(seen->mutex);
            ++seen->running;
            seen->changed.notify_all();
            // Waiting gives up the mutex, so the other commands can get in and raise the counter
            // too. Each then stays blocked, holding its place, until finish is set.
            seen->changed.wait(lock, [&] { return seen->finish; });
          } else {
            ++seen->pings;
          }
          return "{\"ok\":null}";
        },
        kInstanceKeepAliveEvery, request_wait);

    std::vector<int> tricklers;
    std::vector<std::thread> callers;
    std::atomic<bool> stop_trickling{false};
    std::atomic<bool> trickle_ended{false};
    std::thread trickle;
    if (holders == Holders::TricklingCallers) {
      for (int i = 0; i < kMostInstanceConnections; ++i) {
        tricklers.push_back(connect_silently(socket));
        ASSERT_GE(tricklers.back(), 0);
      }
      // One byte of a request that never ends, every 100 ms on every caller,
      // well inside the wait between bytes, until told to stop (at most 10 s).
      trickle = std::thread([&] {
        for (int round = 0; round < 100 && !stop_trickling; ++round) {
          // The server closes these connections at the deadline. Without MSG_NOSIGNAL the next
          // send would raise SIGPIPE and end the test program, and its error is expected, so it is
          // ignored.
          for (int fd : tricklers) (void)::send(fd, "{", 1, MSG_NOSIGNAL);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        trickle_ended = true;
      });
    } else {
      for (int i = 0; i < kMostInstanceConnections; ++i) {
        callers.emplace_back([&socket] { (void)send_to_instance(socket, R"({"call":"slow"})"); });
      }
      std::unique_lock lock(mutex);
      // Waits until every command is inside the handler. Starting the threads alone would not
      // prove that the places are taken.
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                   [&] { return running == kMostInstanceConnections; }));
    }

    // Accepted after the holders: the places are certainly taken.
    EXPECT_EQ(answer_of(send_to_instance(socket, hotkey_request_line(BindEvent::Press, monotonic_now_ns()))),
              "{\"ok\":null}");
    // Exactly one: the event has passed through the handler, not merely been acknowledged.
    EXPECT_EQ(keys.load(), 1);
    auto refused = send_to_instance(socket, "{\"ping\":true}");
    ASSERT_TRUE(refused.ok() && *refused) << answer_of(refused);
    EXPECT_NE((*refused)->find("busy"), std::string::npos) << **refused;
    // The busy reply is given without calling the handler, so no ping has been seen yet.
    EXPECT_EQ(pings.load(), 0);

    if (holders == Holders::TricklingCallers) {
      // Still trickling, but past the deadline: their places come free.
      std::string last;
      // 250 attempts with 20 ms pauses give about 5 seconds, beyond the 800 ms deadline and short
      // of the 10 seconds the trickling can last.
      for (int attempt = 0; attempt < 250 && last != "{\"ok\":null}"; ++attempt) {
        last = answer_of(send_to_instance(socket, "{\"ping\":true}"));
        if (last != "{\"ok\":null}") std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(last, "{\"ok\":null}");
      // Shows that the places came free while bytes were still being sent. Had the trickling run
      // out first, the success above would prove nothing about the deadline.
      EXPECT_FALSE(trickle_ended.load());
      stop_trickling = true;
      // The thread is joined before the descriptors are closed. Otherwise it could send on a
      // number that had already been closed and reused.
      trickle.join();
      for (int fd : tricklers) ::close(fd);
    } else {
      {
        // Set under the mutex so that no command can check the flag, find it false and then miss
        // the wake-up.
        std::lock_guard lock(mutex);
        finish = true;
      }
      changed.notify_all();
      // The threads refer to the socket path of this round, so they have to end before it goes out
      // of scope.
      for (auto& caller : callers) caller.join();
    }
  }
}

TEST(Instance, LineSplitterAndAnswers) {
  LineSplitter splitter;
  // The first chunk ends in the middle of a line. "tw" is held back until the next chunk brings
  // "o" and the newline, and then comes out as "two".
  feed_bytes(splitter, "one\ntw");
  EXPECT_EQ(take_line(splitter), "one");
  EXPECT_EQ(take_line(splitter), std::nullopt);
  feed_bytes(splitter, "o\n\nthree");
  EXPECT_EQ(take_line(splitter), "two");
  // An empty line is a line of its own, distinct from nullopt, which means that no complete line
  // is waiting.
  EXPECT_EQ(take_line(splitter), "");
  EXPECT_EQ(take_line(splitter), std::nullopt);
  EXPECT_EQ(splitter.buffer, "three");

  struct Case {
    std::string line;
    bool readable;
    bool ok;
    const char* text;
  };
  // Valid JSON is not enough: extra spaces, both keys at once or a second object make an answer
  // unreadable. The case with a NUL byte passes its length of 14 (8 + 1 + 5), because a plain C
  // string would stop after the readable {"ok":1} and hide the junk.
  const Case cases[] = {
      {R"({"ok":{"b":1,"a":2}})", true, true, R"({"b":1,"a":2})"},  // key order kept
      {R"({"ok":null})", true, true, "null"},
      {R"({"error":"Not recording"})", true, false, "Not recording"},
      {R"({"error":3})", false, false, ""},
      {R"({"ok":1,"error":"x"})", false, false, ""},
      {R"({"ok":1}{"ok":2})", false, false, ""},
      {R"({"ok" : 1})", false, false, ""},
      {"hello", false, false, ""},
      {std::string("{\"ok\":1}\0junk}", 14), false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    auto answer = read_instance_answer(c.line);
    // An assertion, because the lines below read either the error or the answer, depending on
    // which one is there.
    ASSERT_EQ(answer.ok(), c.readable) << c.line;
    if (!c.readable) {
      EXPECT_EQ(answer.error().message, "the running Parloo gave an unreadable answer");
      continue;
    }
    EXPECT_EQ(answer->ok, c.ok) << c.line;
    EXPECT_EQ(answer->text, c.text) << c.line;
  }
}

TEST(Instance, RequestsAreAnsweredThroughTheCommandTable) {
  TempDir dir;
  LoadedApp loaded = load_app_state(dir.path());
  AppHandle app(loaded.state, nullptr);
  // Counts calls of the callback that brings up the window, which only the "show" request may
  // trigger.
  int shown = 0;
  auto answer = [&](const std::string& request) {
    return answer_instance_request(app, request, [&shown] { ++shown; });
  };
  struct Case {
    std::string request;
    std::string reply;
  };
  // Each failure is an error reply, never a missing answer. Argument names are case-sensitive, and
  // the message for a wrong one lists what the command takes.
  const Case cases[] = {
      {R"({"ping":true})", R"({"ok":null})"},
      {R"({"call":"platform_name"})", R"({"ok":"linux"})"},
      {R"({"call":"get_history","args":{}})", R"({"ok":[]})"},
      {R"({"call":"delete_dictation","args":{"at":5}})", R"({"error":"That dictation was already deleted"})"},
      {R"({"call":"delete_dictation","args":{"AT":5}})",
       R"x({"error":"\"delete_dictation\" has no argument \"AT\" (it takes \"at\")"})x"},
      {R"({"call":"nope"})", R"({"error":"unknown command \"nope\""})"},
      {R"({"call":7})", R"({"error":"the request names no command"})"},
      {R"([1])", R"({"error":"the request is not a JSON object"})"},
      {"{\"call\"", R"({"error":"the request is not a JSON object"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.request), c.reply) << c.request;
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(answer(R"({"show":true})"), R"({"ok":null})");
  EXPECT_EQ(shown, 1);
  // Reading an empty history and failing to delete from it must not create the file.
  EXPECT_FALSE(fs::exists(dir.path() / "history.json"));
}

TEST(Instance, HotkeyRequestsAreParsedAndHandedOver) {
  EXPECT_EQ(hotkey_request_line(BindEvent::Release, 123456789), R"({"hotkey":"release","monotonic_ns":123456789})");
  struct Case {
    std::string line;
    std::string error;  // empty: parsed
    BindEvent bind;
    std::optional<int64_t> at;
  };
  // The instant is optional, and a missing one stays nullopt rather than becoming 0, which is a
  // valid time. The upper edge is INT64_MAX: ...807 is accepted, ...808 is refused instead of
  // wrapping to a negative number.
  const Case cases[] = {
      {hotkey_request_line(BindEvent::Press, 5), "", BindEvent::Press, 5},
      {hotkey_request_line(BindEvent::Release, 0), "", BindEvent::Release, 0},
      {hotkey_request_line(BindEvent::Cancel, 9'000'000'000'000), "", BindEvent::Cancel, 9'000'000'000'000},
      {R"({"hotkey":"press"})", "", BindEvent::Press, std::nullopt},
      {R"({"hotkey":"down"})", R"(unknown hotkey event "down" (press, release, cancel or toggle))", BindEvent::Press, {}},
      {R"({"hotkey":1})", "unknown hotkey event 1 (press, release, cancel or toggle)", BindEvent::Press, {}},
      {R"({"hotkey":"press","monotonic_ns":-1})", "\"monotonic_ns\" must be a non-negative whole number of nanoseconds",
       BindEvent::Press, {}},
      {R"({"hotkey":"press","monotonic_ns":9223372036854775808})",
       "\"monotonic_ns\" must be a non-negative whole number of nanoseconds", BindEvent::Press, {}},
      {R"({"hotkey":"press","monotonic_ns":9223372036854775807})", "", BindEvent::Press, INT64_MAX},
      {R"({"hotkey":"press","monotonic_ns":"5"})",
       "\"monotonic_ns\" must be a non-negative whole number of nanoseconds", BindEvent::Press, {}},
      {R"({"hotkey":"press","monotonic_ns":1.5})",
       "\"monotonic_ns\" must be a non-negative whole number of nanoseconds", BindEvent::Press, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_instance_request(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok()) << c.line;
      EXPECT_EQ(parsed.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.line << ": " << parsed.error().message;
    EXPECT_EQ(parsed->kind, InstanceRequest::Kind::Hotkey);
    EXPECT_EQ(parsed->bind, c.bind);
    EXPECT_EQ(parsed->monotonic_ns, c.at);
  }

  // Answered at once; the instant reaches the sink on this process's clock.
  TempDir dir;
  LoadedApp loaded = load_app_state(dir.path());
  AppHandle app(loaded.state, nullptr);
  std::vector<std::pair<BindEvent, std::chrono::steady_clock::time_point>> handed;
  BindSink sink = [&](BindEvent event, std::chrono::steady_clock::time_point at) { handed.emplace_back(event, at); };
  const auto before = std::chrono::steady_clock::now();
  // Pretends that the key was pressed 250 ms before the request arrived, as when the command
  // starts slowly.
  const int64_t taken = monotonic_now_ns() - 250'000'000;
  EXPECT_EQ(answer_instance_request(app, hotkey_request_line(BindEvent::Press, taken), {}, sink), R"({"ok":null})");
  const auto after = std::chrono::steady_clock::now();
  EXPECT_EQ(answer_instance_request(app, R"({"hotkey":"cancel"})", {}, sink), R"({"ok":null})");
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].first, BindEvent::Press);
  // The instant was taken between the two clock readings, so moved back by 250 ms it has to lie
  // between both readings moved back by the same amount. Handing over the arrival time instead
  // would break this bound.
  EXPECT_LE(handed[0].second, after - std::chrono::milliseconds(250));
  EXPECT_GE(handed[0].second, before - std::chrono::milliseconds(250));
  EXPECT_EQ(handed[1].first, BindEvent::Cancel);
  // With no instant in the request, the time of handling is used, which falls after the second
  // reading.
  EXPECT_GE(handed[1].second, after);
  // An instance that takes no binds says so.
  EXPECT_EQ(answer_instance_request(app, R"({"hotkey":"press"})", {}), R"({"error":"this Parloo takes no hotkey events"})");
  EXPECT_EQ(answer_instance_request(app, R"({"hotkey":"up"})", {}, sink),
            R"x({"error":"unknown hotkey event \"up\" (press, release, cancel or toggle)"})x");
  // Neither the request without a sink nor the one with an unknown event added anything.
  EXPECT_EQ(handed.size(), 2u);
}

namespace {

// An instance served in this process with the real request answering and
// hotkey state machine; the real program's "hotkey" commands talk to it.
class BindInstance {
 public:
  // The state is loaded from home_ in the initializer list, which works because home_ is declared,
  // and so built, before loaded_.
  BindInstance() : loaded_(load_app_state(home_.path())), app_(loaded_.state, nullptr) {
    // Set before the state machine is built, so that an instance does not start from the hotkey or
    // unlock count left by an earlier test in this process.
    publish_hotkey(Hotkey::Fn);
    unlock_requested().store(0);
    auto channel = make_hotkey_channel();
    rx_ = std::move(channel.receiver);
    // Shared and captured by value, so the machine lives as long as a copy of the handler does.
    auto machine = std::make_shared<HotkeyStateMachine>(std::move(channel.sender), x11_hotkey_table());
    // The file name has to be the one the real program looks for under XDG_RUNTIME_DIR, or the
    // commands would not find this instance.
    auto claimed = InstanceServer::claim(runtime_.path() / "com.parloo.app.sock");
    if (!claimed || !*claimed) throw std::runtime_error("could not claim the socket");
    server_ = std::move(*claimed);
    server_->serve([this, machine](const std::string& request) {
      return answer_instance_request(app_, request, {},
                                     [this, machine](BindEvent event, std::chrono::steady_clock::time_point at) {
                                       // The time is noted after the machine has handled the
                                       // event, so the measured figure includes that work. The
                                       // lock is needed because this runs on a connection thread
                                       // while consumed() is called from the test.
                                       machine->handle_bind(event, at);
                                       std::lock_guard lock(mutex_);
                                       consumed_.push_back(std::chrono::steady_clock::now());
                                     });
    });
  }

  // Points HOME and XDG_RUNTIME_DIR at this object's own directories, so the started program
  // reaches this instance and not one the user is running.
  parloo::testing::ProcessResult hotkey(const std::string& event, const std::string& program = PARLOO_BINARY) {
    return parloo::testing::run_process({program, "hotkey", event},
                                        {{"HOME", home_.path().string()},
                                         {"XDG_RUNTIME_DIR", runtime_.path().string()},
                                         {"PATH", "/usr/bin:/bin"}});
  }

  // Empties the channel without waiting, so each call returns only the events since the last one,
  // joined by single spaces.
  std::string events() {
    std::string out;
    while (auto event = rx_.try_recv()) out += std::string(out.empty() ? "" : " ") + hotkey_event_name(*event);
    return out;
  }

  std::vector<std::chrono::steady_clock::time_point> consumed() {
    // Returns a copy made under the lock, since the vector may grow while the caller reads it.
    std::lock_guard lock(mutex_);
    return consumed_;
  }

 private:
  TempDir home_;
  TempDir runtime_;
  LoadedApp loaded_;
  AppHandle app_;
  HotkeyReceiver rx_;
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> consumed_;
  std::unique_ptr<InstanceServer> server_;  // last: stops before what it uses goes
};

}  // namespace

TEST(Instance, RealHotkeyCommandsDriveTheStateMachine) {
  BindInstance instance;
  struct Step {
    const char* event;
    int pause_ms;  // the user's pause before the next command
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* events;
  };
  // A release after a cancel adds no event, and a cancel with nothing held adds none either.
  const Case cases[] = {
      {"hold", {{"press", 600}, {"release", 0}}, "Pressed Released"},
      {"cancel while held", {{"press", 0}, {"cancel", 0}, {"release", 0}}, "Pressed Cancelled"},
      {"cancel while idle", {{"cancel", 0}}, ""},
  };
  // All cases share one instance, so each has to leave the machine idle for the next. Reading
  // events() at the end of a case also empties the channel for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& step : c.steps) {
      auto result = instance.hotkey(step.event);
      EXPECT_EQ(result.exit_code, 0) << result.err;
      // A bind runs these commands with nobody watching, so success has to be silent on both
      // streams.
      EXPECT_EQ(result.out + result.err, "");
      std::this_thread::sleep_for(std::chrono::milliseconds(step.pause_ms));
    }
    EXPECT_EQ(instance.events(), c.events);
  }
}

// Prints how long `parloo hotkey press` takes from being started to the event
// being consumed in the instance. Run with
//   build/test_instance --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Figures*'
// PARLOO_FIGURES_PROGRAM names another parloo to time (bench/startup.sh
// compares two builds).
TEST(Instance, DISABLED_Figures) {
  const char* other = std::getenv("PARLOO_FIGURES_PROGRAM");
  // An empty variable counts as unset.
  const std::string program = other && *other ? other : PARLOO_BINARY;
  BindInstance instance;
  std::vector<double> ms;
  for (int i = 0; i < 21; ++i) {
    // Alternates so that each press is followed by its release and the key does not stay held from
    // one measurement to the next.
    const char* event = i % 2 == 0 ? "press" : "release";
    const auto started = std::chrono::steady_clock::now();
    auto result = instance.hotkey(event, program);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto consumed = instance.consumed();
    // The command returns only once its event was answered, so after round i there are exactly i +
    // 1 entries and the last one belongs to this round.
    ASSERT_EQ(consumed.size(), static_cast<size_t>(i + 1));
    ms.push_back(std::chrono::duration<double, std::milli>(consumed.back() - started).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
  }
  std::sort(ms.begin(), ms.end());
  // With 21 samples, index 21 / 2 = 10 is the true middle of the sorted list.
  std::printf("parloo hotkey started -> event consumed in the instance: median %.1f ms, min %.1f ms, max %.1f ms "
              "over %zu\n",
              ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
}
