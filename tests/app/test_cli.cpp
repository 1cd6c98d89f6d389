// The command line end to end: the real program in a temporary HOME.
// Long on purpose: every command runs the real program, and one program
// keeps their temporary-home set-up in one place.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "keys/hotkey.h"
#include "core/jsonio.h"
#include "support.h"

using parloo::testing::ProcessResult;
using parloo::testing::TempDir;
using parloo::testing::file_mode;
using parloo::testing::read_file;
using parloo::testing::run_process;
using parloo::testing::write_file;

namespace fs = std::filesystem;

namespace {

// Runs the built programs as child processes and judges them by exit code, stdout, stderr and the
// files they leave. The fixture gives a test its own home, runtime and temporary directories, and
// call() points the program at them. A test that needs an answering instance binds a FakeInstance
// to socket() before call() and reads its request() afterwards; without one, commands run on the
// files under data(). Tests of other environments or install layouts call run_process themselves
// with their own variables. The link checks near the end read the program files with readelf
// instead.
class Cli : public ::testing::Test {
 protected:
  // Takes the arguments by value because the program path is inserted in front of them as argv[0].
  // The variables passed on are all the program gets: NoHomeIsAClearError leaves HOME out of its
  // own list and expects the program to miss it.
  ProcessResult call(std::vector<std::string> args) {
    args.insert(args.begin(), PARLOO_BINARY);
    // The 1000 ms silence limit keeps the cases with a mute instance short, and it is the "1 s"
    // quoted in their expected messages; change both together.
    return run_process(args, {{"HOME", home.path().string()},
                              {"XDG_RUNTIME_DIR", runtime.path().string()},
                              {"TMPDIR", tmp.path().string()},
                              {"PARLOO_INSTANCE_SILENCE_MS", "1000"},
                              {"PATH", "/usr/bin:/bin"}});
  }
  // A fresh home has no such directory, so its absence after a command shows that the command
  // stored nothing.
  std::filesystem::path data() const { return home.path() / ".local/share/com.parloo.app"; }
  // Has to be the path the program derives from XDG_RUNTIME_DIR. A FakeInstance bound anywhere
  // else would never be reached, and the command would run locally instead.
  fs::path socket() const { return runtime.path() / "com.parloo.app.sock"; }

  TempDir home;
  TempDir runtime;  // private: no running instance answers calls here
  TempDir tmp;      // the socket directory's fallback base, never the real /tmp
};

// Sends the whole text, or returns false once the peer is gone, which lets a behaviour that sends
// in a loop stop early.
bool send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    // One send may take only part of a long text, such as the 3 MiB answer, so the loop drops what
    // was taken and goes on. MSG_NOSIGNAL turns a closed peer into an error return; without it
    // SIGPIPE would end the whole test program.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Blocks until the peer hangs up.
void wait_for_hang_up(int fd) {
  // The bytes are thrown away. recv gives 0 when the peer closes and -1 on an error, and either
  // one ends the loop.
  char buffer[256];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// Only binds, which creates the socket file; calling listen() is left to the caller. That split
// lets RunsLocallyWhenNoInstanceListens make a socket file that nobody answers. The caller owns
// the returned descriptor; -1 means the bind failed.
int listen_on(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short of the array, so the path always
  // ends in a null byte.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // bind fails when the path already exists, even if no process uses it any more. That is why
  // tests that loop over cases remove the socket file before each one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stand-in for a running instance: takes one connection, reads the
// request line and then behaves as told.
class FakeInstance {
 public:
  // Whatever the behaviour captures by reference must outlive this object, since it runs on the
  // object's own thread.
  FakeInstance(const fs::path& socket, std::function<void(int client)> behave) {
    listener_ = listen_on(socket);
    // Listening starts here, before the thread does, so a program started right after the
    // constructor can already connect. Were this left to the thread, the program could come first,
    // find no instance and run the command locally.
    if (listener_ < 0 || ::listen(listener_, 4) != 0) throw std::runtime_error("could not listen");
    thread_ = std::thread([this, behave = std::move(behave)] {
      // Bounded, so a program that never connects fails the test instead of hanging it.
      pollfd waiting{listener_, POLLIN, 0};
      // On a timeout the thread ends with request_ still empty, so a test that compares the
      // request line fails on it.
      if (::poll(&waiting, 1, 60000) != 1) return;
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      // Reads byte by byte up to the newline, which is not stored, and so takes nothing that
      // follows the line. A peer that closes early also ends the loop, leaving a partial request.
      char c;
      while (::recv(client, &c, 1, 0) == 1 && c != '\n') request_ += c;
      // The connection is closed as soon as the behaviour returns. An empty behaviour therefore
      // plays an instance that hangs up without answering, while one that wants silence has to
      // block, as wait_for_hang_up does.
      behave(client);
      ::close(client);
    });
  }
  ~FakeInstance() {
    // The join comes before the close because the thread still polls and accepts on the listener.
    // Destroying a thread that is still joinable would also end the test program through
    // std::terminate.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  // The request line, once the program has ended.
  std::string request() {
    // The thread writes request_ without a lock, so the join is what makes reading it correct. It
    // also means the behaviour has finished, including its writes to captured variables. A second
    // call, or the destructor later, finds nothing left to join.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int listener_ = -1;
  std::string request_;
  std::thread thread_;
};

// One dictation with "at" equal to 1. Deleting it locally leaves "[]", so a test can tell from the
// file's exact text whether the delete ran here or not.
const char* kHistory = R"([[1,2,1.5,300,"Code","local",false,0,"one two"]])";

}  // namespace

TEST_F(Cli, HelpAndVersion) {
  auto version = call({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "0.1.0\n");
  auto help = call({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("parloo call NAME [JSON]"), std::string::npos);
  EXPECT_NE(help.out.find("parloo hotkey press|release|cancel"), std::string::npos);
  // Starting it comes first; the testing aid comes after every everyday
  // command, with the warning beside it.
  const auto at = [&](const char* text) { return help.out.find(text); };
  EXPECT_LT(at("  parloo     "), at("parloo transcribe"));
  EXPECT_LT(at("parloo --help "), at("parloo --allow-automation"));
  EXPECT_NE(at("read your settings, API key included."), std::string::npos);
  // Every line fits a terminal of 80 columns, and every description starts
  // in the same column.
  std::istringstream lines(help.out);
  // The size counts bytes, so a character outside ASCII would use up more than one of the 80.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
    // The search starts after the two-space indent, and the next double space marks the end of the
    // command. In "  parloo     ", "parloo" fills positions 2 to 7, so the gap is found at 8.
    const size_t gap = line.find("  ", 2);
    // Only lines indented by exactly two spaces and holding a later gap are command lines. Deeper
    // indented continuation lines fail the line[2] test, and a command without a description on
    // its line has no gap.
    if (line.starts_with("  ") && line[2] != ' ' && gap != std::string::npos) {
      // Position 30 counts from zero, so descriptions begin at the 31st character.
      EXPECT_EQ(line.find_first_not_of(' ', gap), 30u) << line;
    }
  }

  // An unknown option is one line that points to the help.
  auto unknown = call({"--frobnicate"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, "parloo: unknown option \"--frobnicate\" (parloo --help lists them)\n");
  EXPECT_EQ(unknown.out, "");
}

TEST_F(Cli, SettingsRoundTrip) {
  auto fresh = call({"call", "get_settings"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  // Comparing the whole line pins the defaults, the key order and the compact form together; a new
  // setting has to be added here as well.
  EXPECT_EQ(fresh.out,
            "{\"stt_provider\":\"sarvam\",\"sarvam_api_key\":\"\",\"stt_language\":\"\","
            "\"local_model\":\"auto\",\"hotkey\":\"fn\",\"max_recording_mins\":20,\"dictionary\":[],"
            "\"replacements\":[],\"save_history\":true,\"user_name\":\"\",\"onboarded\":false}\n");
  // Reading must not create the file: the defaults come from the program while nothing is stored.
  EXPECT_FALSE(std::filesystem::exists(data() / "settings.json"));

  // The partial object leaves out most settings, and its vocabulary holds a plain string.
  // get_settings later shows that word as an entry with empty hint and category.
  auto saved = call({"call", "save_settings",
                     R"({"settings":{"stt_provider":"local","user_name":"Zoë","vocabulary":["K8s"]}})"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.out, "null\n");
  // The settings hold the API key, so only the owner may read or write the file.
  EXPECT_EQ(file_mode(data() / "settings.json"), 0600u);
  auto again = call({"call", "get_settings"});
  EXPECT_NE(again.out.find("\"stt_provider\":\"local\""), std::string::npos);
  EXPECT_NE(again.out.find("\"user_name\":\"Zoë\""), std::string::npos);
  EXPECT_NE(again.out.find("{\"word\":\"K8s\",\"hint\":\"\",\"category\":\"\"}"), std::string::npos);

  // A refused value is a failed command with exit code 1, not a misuse with 2, and the message has
  // to name the value.
  auto rejected = call({"call", "save_settings", R"({"settings":{"hotkey":"caps"}})"});
  EXPECT_EQ(rejected.exit_code, 1);
  EXPECT_NE(rejected.err.find("caps"), std::string::npos);
  // The earlier save must survive the refused one. The file has a space after the colon where the
  // command's output has none, hence the different search text.
  EXPECT_NE(read_file(data() / "settings.json").find("\"stt_provider\": \"local\""), std::string::npos);
}

TEST_F(Cli, HistoryCommands) {
  // Mixes the two record forms the reader accepts: an array with fields by position and an object
  // with named fields. The object has no dictionary_fixes, which is listed as 0, and its
  // whole-number audio_secs of 2 comes out as 2.0.
  write_file(data() / "history.json",
             R"([[1,2,1.5,300,"Code","local",false,0,"one two"],)"
             R"({"at":2,"words":1,"audio_secs":2,"latency_ms":9,"app":"","provider":"sarvam","polished":false,"text":"x"}])");
  auto list = call({"call", "get_history"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "[{\"at\":1,\"words\":2,\"audio_secs\":1.5,\"latency_ms\":300,\"app\":\"Code\","
            "\"provider\":\"local\",\"polished\":false,\"dictionary_fixes\":0,\"text\":\"one two\"},"
            "{\"at\":2,\"words\":1,\"audio_secs\":2.0,\"latency_ms\":9,\"app\":\"\",\"provider\":\"sarvam\","
            "\"polished\":false,\"dictionary_fixes\":0,\"text\":\"x\"}]\n");

  auto deleted = call({"call", "delete_dictation", R"({"at":1})"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(file_mode(data() / "history.json"), 0600u);
  // Repeating the same delete has to fail with exit code 1, so a caller can tell that nothing was
  // removed this time.
  auto gone = call({"call", "delete_dictation", R"({"at":1})"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "That dictation was already deleted\n");

  ASSERT_EQ(call({"call", "clear_history"}).exit_code, 0);
  // Clearing keeps the file and leaves an empty array in it instead of removing it.
  EXPECT_EQ(read_file(data() / "history.json"), "[]");
}

TEST_F(Cli, CloudUsage) {
  auto usage = call({"call", "cloud_usage"});
  ASSERT_EQ(usage.exit_code, 0) << usage.err;
  // With no ledger in the fresh home both sums are zero. The limits are the 1800 and 36000 seconds
  // of usage.h, and available_at stays null while the service is available.
  EXPECT_EQ(usage.out,
            "{\"window_used_secs\":0.0,\"window_limit_secs\":1800.0,\"period_used_secs\":0.0,"
            "\"period_limit_secs\":36000.0,\"available\":true,\"available_at\":null}\n");
}

TEST_F(Cli, BadCallsExitTwoWithoutRunning) {
  struct Case {
    std::vector<std::string> args;
    std::string message_part;
  };
  // The rows go wrong in different ways: an unknown command, a wrongly cased key, a value of the
  // wrong type or sign, a missing argument, broken JSON, JSON that is no object, and an argument
  // for a command that takes none.
  const Case cases[] = {
      {{"call", "no_such_command"}, "unknown command \"no_such_command\""},
      {{"call", "delete_dictation", R"({"AT":1})"}, "\"AT\""},
      {{"call", "delete_dictation", R"({"at":"1"})"}, "must be an unsigned integer"},
      {{"call", "delete_dictation", R"({"at":-1})"}, "must be an unsigned integer"},
      {{"call", "delete_dictation"}, "needs the argument \"at\""},
      {{"call", "delete_dictation", R"({"at":1)"}, "not valid JSON"},
      {{"call", "delete_dictation", R"([1])"}, "must be a JSON object"},
      {{"call", "get_history", R"({"at":1})"}, "takes none"},
      {{"call", "save_settings", R"({"settings":"x"})"}, "must be an object"},
      {{"call"}, "usage"},
      {{"--frobnicate"}, "unknown option"},
  };
  for (const auto& c : cases) {
    auto result = call(c.args);
    // The last argument labels a failure; back() needs at least one argument, which every row has.
    EXPECT_EQ(result.exit_code, 2) << c.args.back();
    EXPECT_NE(result.err.find(c.message_part), std::string::npos) << c.args.back() << ": " << result.err;
  }
  // Nothing ran: no data directory was created.
  EXPECT_FALSE(std::filesystem::exists(data()));
}

TEST_F(Cli, NoHomeIsAClearError) {
  // Bypasses call(), which would always supply HOME.
  auto result = run_process({PARLOO_BINARY, "call", "get_settings"},
                            {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmp.path().string()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("HOME is not set"), std::string::npos) << result.err;
}

// Once a request reached a running instance the call never also runs here,
// whatever the instance does next.
TEST_F(Cli, ForwardedCallsNeverRunLocally) {
  // 3 << 20 is 3,145,728 bytes. A case captures the string by reference, so it is declared before
  // the table and outlives the instance threads that send it.
  const std::string big(3 << 20, 'x');
  struct Case {
    const char* name;
    std::function<void(int client)> behave;
    int exit_code;
    std::string out;
    std::string err_part;
  };
  const Case cases[] = {
      {"answers after a wait several silence limits long, kept alive",
       [](int client) {
         // 25 waits of 100 ms make 2.5 s against a silence limit of 1 s. The call can succeed only
         // if each wait line starts the limit afresh.
         for (int i = 0; i < 25; ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           if (!send_text(client, "{\"wait\":true}\n")) return;
         }
         send_text(client, "{\"ok\":null}\n");
       },
       0, "null\n", ""},
      {"answers with a 3 MiB line", [&big](int client) { send_text(client, "{\"ok\":\"" + big + "\"}\n"); }, 0,
       "\"" + big + "\"\n", ""},
      {"answers with an error",
       [](int client) { send_text(client, "{\"error\":\"That dictation was already deleted\"}\n"); }, 1, "",
       "That dictation was already deleted\n"},
      {"closes after reading", [](int) {}, 1, "", "parloo: the running Parloo closed the connection without answering\n"},
      {"sends garbage", [](int client) { send_text(client, "hello\n"); }, 1, "",
       "parloo: the running Parloo gave an unreadable answer\n"},
      {"sends half a line and closes", [](int client) { send_text(client, "{\"ok\":[1,"); }, 1, "",
       "unreadable answer"},
      {"goes silent", wait_for_hang_up, 1, "",
       "parloo: the running Parloo sent nothing for 1 s; the command may still be running there\n"},
      {"goes silent after a keep-alive",
       [](int client) {
         // A keep-alive only postpones the limit: silence after it must still end the call with
         // the same error.
         send_text(client, "{\"wait\":true}\n");
         wait_for_hang_up(client);
       },
       1, "", "sent nothing for 1 s"},
  };
  // Written once for all cases, since none of them may change it.
  write_file(data() / "history.json", kHistory);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous instance closed its socket but left the file, on which the next bind would
    // fail. On the first pass there is nothing to remove, and that is no error.
    fs::remove(socket());
    FakeInstance instance(socket(), c.behave);
    auto result = call({"call", "delete_dictation", R"({"at":1})"});
    // Waits for the instance thread to finish, then shows that the command really went there, as
    // one compact JSON line.
    EXPECT_EQ(instance.request(), R"({"call":"delete_dictation","args":{"at":1}})");
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    // Compares inside EXPECT_TRUE and prints 200 characters at most, because EXPECT_EQ would dump
    // both 3 MiB strings on a mismatch.
    EXPECT_TRUE(result.out == c.out) << result.out.substr(0, 200);
    EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
    // A local run would have left "[]", so unchanged text means that the command did not also run
    // here, not even after an error or silence.
    EXPECT_EQ(read_file(data() / "history.json"), kHistory);
  }
}

TEST_F(Cli, RunsLocallyWhenNoInstanceListens) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"no socket file", [] {}},
      {"socket file left by an ended run",
       [this] {
         int fd = listen_on(socket());
         ASSERT_GE(fd, 0);
         ::close(fd);
         // Closing a bound Unix socket does not delete its file. The path exists while connections
         // to it are refused, just as after a run that ended without tidying up.
         ASSERT_TRUE(fs::exists(socket()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(socket());
    // Written again for each case, because a successful delete empties it.
    write_file(data() / "history.json", kHistory);
    // Runs after the old socket file is gone, so that the bind inside can succeed.
    c.prepare();
    auto result = call({"call", "delete_dictation", R"({"at":1})"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "null\n");
    EXPECT_EQ(read_file(data() / "history.json"), "[]");
  }
}

TEST_F(Cli, SquattedSocketDirectoryIsAnError) {
  // Neither the runtime directory nor the fallback is this user's own.
  fs::path fallback = tmp.path() / ("parloo-" + std::to_string(::getuid()));
  fs::create_directory(fallback);
  // Giving a directory to another user needs root rights on Linux; without them the assertion
  // stops the test here.
  ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(runtime.path().c_str(), 65534, 65534), 0);
  write_file(data() / "history.json", kHistory);
  auto result = call({"call", "delete_dictation", R"({"at":1})"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // The message names the fallback, so the runtime directory had already been passed over when the
  // program gave up.
  EXPECT_NE(result.err.find("parloo: cannot tell whether Parloo is running: " + fallback.string() +
                            " belongs to another user (uid 65534)"),
            std::string::npos)
      << result.err;
  // When the program cannot tell whether an instance runs, it must not fall back to a local run,
  // which could change files beside a running one.
  EXPECT_EQ(read_file(data() / "history.json"), kHistory);
}

TEST_F(Cli, HotkeyCommandsNeedARunningParloo) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Wrong usage exits with 2 whether or not an instance runs; a correct event with nobody to
  // receive it exits with 1. Unlike "call", a key event has no local fallback.
  const Case cases[] = {
      {{"hotkey"}, 2, "parloo: usage: parloo hotkey press|release|cancel|toggle\n"},
      {{"hotkey", "down"}, 2, "parloo: usage: parloo hotkey press|release|cancel|toggle\n"},
      {{"hotkey", "press", "now"}, 2, "parloo: usage: parloo hotkey press|release|cancel|toggle\n"},
      {{"hotkey", "press"}, 1,
       "parloo: Parloo is not running; start it first (parloo), then the key binds reach it\n"},
      {{"hotkey", "release"}, 1,
       "parloo: Parloo is not running; start it first (parloo), then the key binds reach it\n"},
      {{"hotkey", "cancel"}, 1,
       "parloo: Parloo is not running; start it first (parloo), then the key binds reach it\n"},
  };
  for (const auto& c : cases) {
    auto result = call(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  // Nothing was started and nothing written.
  EXPECT_FALSE(fs::exists(home.path() / ".local"));
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(Cli, HotkeyCommandsCarryTheInstantTheyStarted) {
  struct Case {
    std::string event;
    std::function<void(int client)> behave;
    int exit_code;
    std::string err;
  };
  // The accepted events share one answer. The last two rows cover an instance that refuses the
  // event and one that hangs up, and both have to end in exit code 1.
  const Case cases[] = {
      {"press", [](int client) { send_text(client, "{\"ok\":null}\n"); }, 0, ""},
      {"release", [](int client) { send_text(client, "{\"ok\":null}\n"); }, 0, ""},
      {"cancel", [](int client) { send_text(client, "{\"ok\":null}\n"); }, 0, ""},
      {"press", [](int client) { send_text(client, "{\"error\":\"this Parloo takes no hotkey events\"}\n"); }, 1,
       "parloo: this Parloo takes no hotkey events\n"},
      {"press", [](int) {}, 1, "parloo: the running Parloo closed the connection without answering\n"},
  };
  for (const auto& c : cases) {
    // "press" appears in several rows, so the exit code is added to tell its success from its
    // failures.
    SCOPED_TRACE(c.event + " " + std::to_string(c.exit_code));
    fs::remove(socket());
    FakeInstance instance(socket(), c.behave);
    // The two readings bracket the program's whole life. They can be compared with the time it
    // sends because the monotonic clock is shared by all processes of the machine.
    const int64_t before = parloo::monotonic_now_ns();
    auto result = call({"hotkey", c.event});
    const int64_t after = parloo::monotonic_now_ns();
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    // Parsed rather than compared as text because the time differs on each run. The assertion
    // below must hold before the result is dereferenced.
    auto request = parloo::parse_json_strict(instance.request());
    ASSERT_TRUE(request.ok()) << instance.request();
    EXPECT_EQ((*request)["hotkey"], c.event);
    int64_t at = (*request)["monotonic_ns"].get<int64_t>();
    EXPECT_GT(at, before);
    EXPECT_LT(at, after);
    // The event and its time are the entire request; another field would have to be added here.
    EXPECT_EQ(request->size(), 2u);
  }
}

namespace {

// The shared objects a process has mapped, from /proc/PID/maps.
std::string mapped_files(pid_t pid) {
  // The process has to be alive while this is read, so the caller keeps it waiting for an answer.
  std::string maps = read_file(fs::path("/proc") / std::to_string(pid) / "maps");
  std::string files;
  std::istringstream lines(maps);
  for (std::string line; std::getline(lines, line);) {
    // Keeps the text from the first slash on: a mapping of /usr/lib/libc.so.6 adds that path, and
    // anonymous memory or [heap] adds nothing. A file with several mappings is listed several
    // times, which does no harm to a search.
    if (auto slash = line.find('/'); slash != std::string::npos) files += line.substr(slash) + "\n";
  }
  return files;
}

// Desktop libraries the command line must never load.
const char* const kDesktopLibraries[] = {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                         "libayatana-appindicator", "libgio-2.0", "libgobject-2.0"};

}  // namespace

// A compositor's key bind starts "parloo hotkey press" on every press, and
// scripts run "parloo call": neither may pay for GTK and WebKit. Each command
// is caught while it waits for the (fake) instance's answer, and what it has
// mapped then is all it loads.
TEST_F(Cli, CommandsLoadNoDesktopLibraries) {
  const std::vector<std::vector<std::string>> commands = {
      {"hotkey", "press"}, {"hotkey", "cancel"}, {"call", "get_settings"}, {"call", "get_permissions"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    fs::remove(socket());
    std::string mapped;
    // Runs on the instance's thread while the program waits for its answer. It writes the captured
    // string, which the test may read only after request() has joined that thread.
    FakeInstance instance(socket(), [&](int client) {
      ucred peer{};
      socklen_t size = sizeof peer;
      // The kernel supplies the process id of the peer, so the maps read are those of the process
      // that actually connected.
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) mapped = mapped_files(peer.pid);
      // The answer must come after the maps are read: once it arrives the program may exit, and
      // its /proc entry goes with it.
      send_text(client, "{\"ok\":null}\n");
    });
    auto result = call(command);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Called for its join alone; the request text is not needed here.
    instance.request();
    // Without this check an empty list would pass every search for a forbidden library below.
    ASSERT_NE(mapped.find("/libc.so"), std::string::npos) << "the maps were not read:\n" << mapped;
    // /proc lists resolved paths, so a build path containing a symbolic link has to be resolved
    // before the search.
    EXPECT_NE(mapped.find(fs::canonical(PARLOO_BINARY).string()), std::string::npos) << mapped;
    for (const char* library : kDesktopLibraries) EXPECT_EQ(mapped.find(library), std::string::npos) << library;
    // Nor the HTTP library, which none of them needs.
    EXPECT_EQ(mapped.find("libcurl"), std::string::npos);
  }
}

// Commands that end without waiting: the dynamic linker's own account of
// every library it loads.
TEST_F(Cli, ShortCommandsLoadNoDesktopLibraries) {
  // Several of these are meant to fail, which is why exit codes are not checked; a failing command
  // has to stay light too.
  const std::vector<std::vector<std::string>> commands = {
      {"--version"}, {"--help"}, {"call", "no_such_command"}, {"call", "get_permissions"}, {"transcribe"},
      {"hotkey", "down"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.back());
    std::vector<std::string> argv = command;
    argv.insert(argv.begin(), PARLOO_BINARY);
    // LD_DEBUG=libs makes the dynamic loader report its library searches on stderr, mixed with the
    // program's own messages. So the text is searched, not compared.
    auto result = run_process(argv, {{"HOME", home.path().string()},
                                     {"XDG_RUNTIME_DIR", runtime.path().string()},
                                     {"PATH", "/usr/bin:/bin"},
                                     {"LD_DEBUG", "libs"}});
    // Shows that the loader did report, since silence would pass the checks below.
    ASSERT_NE(result.err.find("calling init: /"), std::string::npos) << "no loader output:\n" << result.err;
    for (const char* library : kDesktopLibraries) EXPECT_EQ(result.err.find(library), std::string::npos) << library;
  }
}

// The application is the desktop program beside parloo (or in
// ../libexec/parloo): a copy of parloo with its command line alone still
// runs every command, and says what is missing when asked for the
// application.
TEST_F(Cli, MissingDesktopProgramIsAClearError) {
  TempDir alone;
  // The extra bin level keeps both places the program looks in, beside itself and
  // ../libexec/parloo, inside the temporary directory, so no desktop program from the build can be
  // found.
  const fs::path program = alone.path() / "bin" / "parloo";
  fs::create_directories(program.parent_path());
  for (const fs::path& from : {fs::path(PARLOO_BINARY), fs::path(PARLOO_CLI_BINARY)}) {
    fs::copy_file(from, program.parent_path() / from.filename());
    fs::permissions(program.parent_path() / from.filename(), fs::perms::owner_all, fs::perm_options::replace);
  }
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    return run_process(args, {{"HOME", home.path().string()},
                              {"XDG_RUNTIME_DIR", runtime.path().string()},
                              {"PATH", "/usr/bin:/bin"}});
  };
  const std::string expected = "parloo: the desktop program is missing (looked for " +
                               (alone.path() / "bin/parloo-desktop").string() + " and " +
                               (alone.path() / "libexec/parloo/parloo-desktop").string() +
                               "); reinstall Parloo. parloo call, transcribe and hotkey work without it\n";
  // No arguments at all asks for the application, just as --allow-automation does. The first item
  // spells out its type so that the compiler can deduce the type of the whole list.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--allow-automation"}}) {
    auto result = run(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expected);
  }
  auto version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "0.1.0\n");
  auto settings = run({"call", "get_settings"});
  EXPECT_EQ(settings.exit_code, 0) << settings.err;
  EXPECT_EQ(settings.out.substr(0, 1), "{");

  // A desktop program that cannot run is reported, not retried elsewhere.
  fs::create_directories(alone.path() / "libexec/parloo");
  // The file exists but is neither an ELF program nor a script, so starting it fails with "Exec
  // format error".
  write_file(alone.path() / "libexec/parloo/parloo-desktop", "not a program");
  // Without the execute permission the start would fail on access instead, with another message.
  fs::permissions(alone.path() / "libexec/parloo/parloo-desktop", fs::perms::owner_all, fs::perm_options::replace);
  auto broken = run({});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err, "parloo: cannot start the desktop program " +
                            (alone.path() / "libexec/parloo/parloo-desktop").string() + ": Exec format error\n");
}

// The desktop program runs only the application; commands are parloo's.
TEST_F(Cli, DesktopProgramTakesNoCommands) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"call", "get_settings"}, {"hotkey", "press"}}) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), PARLOO_DESKTOP_BINARY);
    auto result = run_process(argv, {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", runtime.path().string()}});
    EXPECT_EQ(result.exit_code, 2) << args[0];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "parloo: the desktop program takes no arguments but --allow-automation; "
                          "the commands are parloo's (parloo --help)\n");
    // Refusing the arguments must come before any data is created in the home directory.
    EXPECT_FALSE(fs::exists(home.path() / ".local")) << args[0];
  }
}

namespace {

// The NEEDED entries of an ELF file, and its RUNPATH, as readelf lists them.
std::vector<std::string> needed_libraries(const fs::path& program, std::string* runpath = nullptr) {
  // LC_ALL=C keeps readelf's wording untranslated. The tags and brackets searched for below depend
  // on its output format.
  auto listed = run_process({"/usr/bin/readelf", "-d", program.string()}, {{"LC_ALL", "C"}});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<std::string> needed;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    // The value stands between brackets: "(NEEDED) Shared library: [libc.so.6]" gives libc.so.6.
    // Lines without brackets, such as headings and plain addresses, are skipped.
    const size_t open = line.find('['), close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string value = line.substr(open + 1, close - open - 1);
    if (line.find("(NEEDED)") != std::string::npos) needed.push_back(value);
    // Either tag makes the loader search extra directories, so both count. The caller's string is
    // left untouched when the file has neither, and null means the caller does not ask.
    if (runpath && (line.find("(RUNPATH)") != std::string::npos || line.find("(RPATH)") != std::string::npos)) {
      *runpath = value;
    }
  }
  return needed;
}

}  // namespace

// A compositor's key bind starts parloo on every key press and release: it
// links the C and C++ runtimes alone (a sanitizer build adds its own), and the
// full command line is another program.
TEST(Programs, ParlooLinksOnlyTheRuntime) {
  const std::set<std::string> allowed = {"libc.so.6", "libstdc++.so.6", "libm.so.6", "libgcc_s.so.1",
                                         "libasan.so.8", "libubsan.so.1", "libtsan.so.2"};
  std::string runpath;
  const auto needed = needed_libraries(PARLOO_BINARY, &runpath);
  // An empty list would let the loop below pass without checking a single library.
  ASSERT_FALSE(needed.empty()) << "readelf listed nothing";
  // The dynamic loader itself, which runs every such program anyway, is named
  // when the runtime is linked in.
  for (const auto& library : needed) EXPECT_TRUE(allowed.count(library) || library.starts_with("ld-linux")) << library;
  // Still the empty string it started as when the file has no such entry.
  EXPECT_EQ(runpath, "") << "parloo loads no private library";
  // The command line it hands over to is the one that links the rest.
  const auto full = needed_libraries(PARLOO_CLI_BINARY);
  // The speech library belongs to the full command line; the allowed list above would reject it in
  // parloo itself.
  EXPECT_NE(std::find(full.begin(), full.end(), "libwhisper.so.1"), full.end());
}

// Without its command line beside it or in ../libexec/parloo, parloo still
// sends key events and says what is missing for everything else; a command
// line that cannot run is reported, not retried elsewhere.
TEST_F(Cli, MissingCommandLineProgramIsAClearError) {
  TempDir alone;
  const fs::path program = alone.path() / "bin" / "parloo";
  fs::create_directories(program.parent_path());
  // Only parloo is copied. Its command line is left out, so neither of the two places searched has
  // it.
  fs::copy_file(PARLOO_BINARY, program);
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    return run_process(args, {{"HOME", home.path().string()},
                              {"XDG_RUNTIME_DIR", runtime.path().string()},
                              {"PATH", "/usr/bin:/bin"}});
  };
  const std::string expected = "parloo: the command-line program is missing (looked for " +
                               (alone.path() / "bin/parloo-cli").string() + " and " +
                               (alone.path() / "libexec/parloo/parloo-cli").string() +
                               "); reinstall Parloo. parloo hotkey works without it\n";
  // "hotkeys" differs from "hotkey" by one letter and must be treated like any other command,
  // which needs the missing program. Even --version is answered there and not by parloo.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--version"}, {"call", "get_settings"}, {"hotkeys"}}) {
    auto result = run(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expected);
  }
  // The usual message for a missing instance, not the one about the missing program, shows that
  // parloo handles key events and their usage errors by itself.
  auto key = run({"hotkey", "press"});
  EXPECT_EQ(key.exit_code, 1);
  EXPECT_EQ(key.err, "parloo: Parloo is not running; start it first (parloo), then the key binds reach it\n");
  auto usage = run({"hotkey", "down"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "parloo: usage: parloo hotkey press|release|cancel|toggle\n");
  EXPECT_FALSE(fs::exists(home.path() / ".local"));

  fs::create_directories(alone.path() / "libexec/parloo");
  // Placed in the second of the two search locations, so this also shows that the lookup gets that
  // far.
  write_file(alone.path() / "libexec/parloo/parloo-cli", "not a program");
  fs::permissions(alone.path() / "libexec/parloo/parloo-cli", fs::perms::owner_all, fs::perm_options::replace);
  auto broken = run({"--version"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.err, "parloo: cannot start the command-line program " +
                            (alone.path() / "libexec/parloo/parloo-cli").string() + ": Exec format error\n");
}

// As installed: parloo in bin/, its command line in libexec/parloo/. The
// commands go through with their output, exit codes and errors, and the
// application is still looked for from parloo's place, not the command
// line's.
TEST_F(Cli, InstalledLayoutRunsEveryCommand) {
  TempDir prefix;
  fs::create_directories(prefix.path() / "bin");
  fs::create_directories(prefix.path() / "libexec/parloo");
  fs::copy_file(PARLOO_BINARY, prefix.path() / "bin/parloo");
  // The desktop program is deliberately not installed, so the row without arguments ends in an
  // error that names the places searched.
  fs::copy_file(PARLOO_CLI_BINARY, prefix.path() / "libexec/parloo/parloo-cli");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), (prefix.path() / "bin/parloo").string());
    return run_process(args, {{"HOME", home.path().string()},
                              {"XDG_RUNTIME_DIR", runtime.path().string()},
                              {"PARLOO_INSTANCE_SILENCE_MS", "1000"},
                              {"PATH", "/usr/bin:/bin"}});
  };
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_start;
    std::string err;
  };
  // out_start needs to match only the beginning of stdout, but an empty one demands that nothing
  // was printed. In the last row the first path is in bin/, which shows that the search starts
  // from parloo; from the command line's place it would start in libexec/parloo.
  const Case cases[] = {
      {{"--version"}, 0, "0.1.0\n", ""},
      {{"--help"}, 0, "Parloo: hold a key", ""},
      {{"call", "get_settings"}, 0, "{", ""},
      {{"--frobnicate"}, 2, "", "parloo: unknown option \"--frobnicate\" (parloo --help lists them)\n"},
      {{"transcribe"}, 2, "", "parloo: usage: parloo transcribe FILE.wav\n"},
      {{"call", "get_settings", "{"}, 2, "", "parloo: the arguments are not valid JSON: "},
      {{"transcribe", (home.path() / "none.wav").string()}, 1, "", "parloo: "},
      {{}, 1, "",
       "parloo: the desktop program is missing (looked for " + (prefix.path() / "bin/parloo-desktop").string() +
           " and " + (prefix.path() / "libexec/parloo/parloo-desktop").string() +
           "); reinstall Parloo. parloo call, transcribe and hotkey work without it\n"},
  };
  for (const auto& c : cases) {
    // One row has no arguments, and calling back() on an empty vector is undefined.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    auto result = run(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out.substr(0, c.out_start.size()), c.out_start);
    if (c.out_start.empty()) {
      EXPECT_EQ(result.out, "");
    }
    // Whole lines where the text is known to the end, else its start.
    if (c.err.ends_with("\n") || c.err.empty()) {
      EXPECT_EQ(result.err, c.err);
    } else {
      // Used where the end of the message varies, such as the parser's reason after "not valid
      // JSON: ".
      EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << result.err;
      // Although the end of the text is open, it still has to be a single line.
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
  }
}
