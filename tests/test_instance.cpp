#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "app_state.h"
#include "instance.h"
#include "support.h"

using namespace parloo;
using parloo::testing::TempDir;
using parloo::testing::file_mode;
using parloo::testing::read_file;
using parloo::testing::write_file;
namespace fs = std::filesystem;

namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    if (auto found = vars.find(name); found != vars.end()) return found->second;
    return std::nullopt;
  };
}

std::string fallback_name() { return "parloo-" + std::to_string(::getuid()); }

// A connected socket that sends nothing, as a stuck caller would.
int connect_silently(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string answer_of(const Result<std::optional<std::string>>& sent) {
  if (!sent) return "error: " + sent.error().message;
  if (!*sent) return "no instance";
  return **sent;
}

}  // namespace

TEST(Instance, SocketPathNeedsAPrivateDirectory) {
  struct Case {
    const char* name;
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
         ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
         fs::create_directory(fallback);
         ::chmod(fallback.c_str(), 0700);
         ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
       },
       false, "belongs to another user (uid 65534)"},
      {"fallback is a link to a private directory",
       [](const fs::path& runtime, const fs::path& fallback) {
         ::chmod(runtime.c_str(), 0755);
         fs::create_directory_symlink(runtime, fallback);
       },
       false, "is a symbolic link"},
      {"fallback open to others",
       [](const fs::path& runtime, const fs::path& fallback) {
         ::chmod(runtime.c_str(), 0755);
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
    if (!c.error_part.empty()) {
      ASSERT_FALSE(path.ok());
      EXPECT_NE(path.error().message.find(fallback.string() + " " + c.error_part), std::string::npos)
          << path.error().message;
      continue;
    }
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(*path, (c.in_runtime ? runtime.path() : fallback) / "com.parloo.app.sock");
    if (!c.in_runtime) {
      EXPECT_EQ(file_mode(fallback), 0700u);
    }
  }
}

TEST(Instance, SilenceLimitFromTheEnvironment) {
  using std::chrono::milliseconds;
  EXPECT_EQ(instance_silence_limit(env_of({})), kInstanceSilenceLimit);
  EXPECT_EQ(instance_silence_limit(env_of({{"PARLOO_INSTANCE_SILENCE_MS", "250"}})), milliseconds(250));
  for (const char* bad : {"", "0", "-5", "12x", "99999999999999"}) {
    EXPECT_EQ(instance_silence_limit(env_of({{"PARLOO_INSTANCE_SILENCE_MS", bad}})), kInstanceSilenceLimit) << bad;
  }
}

TEST(Instance, FirstClaimServesLaterClaimsFindIt) {
  TempDir dir;
  auto socket = dir.path() / "com.parloo.app.sock";
  EXPECT_EQ(answer_of(send_to_instance(socket, "{\"ping\":true}")), "no instance");

  // A file left over from an ended run does not stop the claim, and is
  // itself no instance.
  write_file(socket, "stale");
  EXPECT_EQ(answer_of(send_to_instance(socket, "{\"ping\":true}")), "no instance");
  auto first = InstanceServer::claim(socket);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_EQ(file_mode(socket) & 077, 0u);

  // Claimed but not serving yet: a second start still finds it taken.
  auto early = InstanceServer::claim(socket);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(*early);

  (*first)->serve([](const std::string& request) { return "{\"ok\":" + request + "}"; });
  EXPECT_EQ(answer_of(send_to_instance(socket, "{\"show\":true}")), "{\"ok\":{\"show\":true}}");

  auto second = InstanceServer::claim(socket);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);

  // Gone with its owner: the next claim takes over.
  first->reset();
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
  const std::string big(3 << 20, 'x');
  (*server)->serve(
      [&big](const std::string& request) -> std::string {
        if (request == "slow") {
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
  EXPECT_EQ(**reply, "{\"ok\":\"" + big + "\"}");
}

TEST(Instance, OverlongRequestsAndTooManyCallersGetAnErrorReply) {
  TempDir dir;
  auto socket = dir.path() / "com.parloo.app.sock";
  auto server = InstanceServer::claim(socket);
  ASSERT_TRUE(server.ok() && *server);
  std::atomic<int> handled{0};
  (*server)->serve([&handled](const std::string&) {
    ++handled;
    return std::string("{\"ok\":null}");
  });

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
  auto answer = read_instance_answer(**refused);
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->text.find("busy"), std::string::npos) << answer->text;
  EXPECT_EQ(handled.load(), 0);

  // Their places come free as they hang up.
  for (int fd : silent) ::close(fd);
  std::string last;
  for (int attempt = 0; attempt < 200 && last != "{\"ok\":null}"; ++attempt) {
    last = answer_of(send_to_instance(socket, "{\"ping\":true}"));
    if (last != "{\"ok\":null}") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(last, "{\"ok\":null}");
}

TEST(Instance, LineSplitterAndAnswers) {
  LineSplitter splitter;
  feed_bytes(splitter, "one\ntw");
  EXPECT_EQ(take_line(splitter), "one");
  EXPECT_EQ(take_line(splitter), std::nullopt);
  feed_bytes(splitter, "o\n\nthree");
  EXPECT_EQ(take_line(splitter), "two");
  EXPECT_EQ(take_line(splitter), "");
  EXPECT_EQ(take_line(splitter), std::nullopt);
  EXPECT_EQ(splitter.buffer, "three");

  struct Case {
    std::string line;
    bool readable;
    bool ok;
    const char* text;
  };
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
  int shown = 0;
  auto answer = [&](const std::string& request) {
    return answer_instance_request(app, request, [&shown] { ++shown; });
  };
  struct Case {
    std::string request;
    std::string reply;
  };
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
  EXPECT_FALSE(fs::exists(dir.path() / "history.json"));
}
