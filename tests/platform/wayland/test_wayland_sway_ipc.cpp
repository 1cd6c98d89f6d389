// sway IPC: the readers of GET_TREE and GET_OUTPUTS replies, and the request
// itself against a local UNIX socket server speaking i3-ipc (well-formed,
// mistyped, oversized, silent and closing peers).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <functional>
#include <string>
#include <thread>

#include "platform/wayland/focused_app.h"
#include "platform/wayland/sway_ipc.h"
#include "desktop_harness.h"
#include "support.h"
#include "sway_session.h"

using namespace parloo;
using namespace parloo::desktop::wayland;
using namespace std::chrono_literals;

// Checks the sway support at three levels: pure readers, the request over a socket, and a real
// compositor. The reader tests run tables of replies, good and malformed, and expect an empty or
// false answer instead of an error for bad input. The request tests start a one-connection
// FakeSway whose answer function decides what goes back, often through reply(), which can claim a
// false size. The last test starts sway and compares two ways of finding the focused application,
// switched by hiding SWAYSOCK from the environment lookup.
TEST(SwayTree, FocusedAppId) {
  struct Case {
    const char* name;
    const char* tree;
    const char* app;
  };
  const Case cases[] = {
      {"native view", R"({"focused":false,"nodes":[{"focused":false,"nodes":[{"focused":true,"app_id":"foot"}]}]})",
       "foot"},
      {"floating view",
       R"({"nodes":[{"nodes":[{"focused":false,"app_id":"a"}],"floating_nodes":[{"focused":true,"app_id":"pavucontrol"}]}]})",
       "pavucontrol"},
      {"Xwayland view: its class",
       R"({"nodes":[{"focused":true,"app_id":null,"window_properties":{"class":"Firefox","instance":"Navigator"}}]})",
       "Firefox"},
      {"empty workspace focused", R"({"nodes":[{"type":"workspace","focused":true,"nodes":[]}]})", ""},
      {"nothing focused", R"({"nodes":[{"focused":false,"app_id":"foot"}]})", ""},
      {"first focused wins", R"({"nodes":[{"focused":true,"app_id":"one"},{"focused":true,"app_id":"two"}]})", "one"},
      {"mistyped fields are skipped",
       R"({"nodes":[{"focused":"yes","app_id":"x"},{"focused":true,"app_id":7,"window_properties":[]}]})", ""},
      {"not JSON", "{\"nodes\":[", ""},
      {"not an object", "[1,2]", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(focused_app_in_sway_tree(c.tree), c.app);
  }
}

// The 200 openers are matched by 200 closers, so the JSON is well formed and does hold a focused
// view. The empty answer therefore comes from the reader's depth limit, not from a parse error.
TEST(SwayTree, DeepTreesAreBounded) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += R"({"nodes":[)";
  deep += R"({"focused":true,"app_id":"deep"})";
  for (int i = 0; i < 200; ++i) deep += "]}";
  EXPECT_EQ(focused_app_in_sway_tree(deep), "");
}

TEST(SwayConfig, BindsOfTheHotkey) {
  struct Case {
    const char* name;
    std::string reply;
    bool binds;
  };
  // Wraps the text as sway's reply does; dump() escapes the newlines and tabs that would otherwise
  // make the JSON invalid.
  auto config = [](const std::string& text) { return nlohmann::json({{"config", text}}).dump(); };
  // A match takes a bindsym or bindcode line, not commented out, that runs parloo, by name or full
  // path, with "hotkey press". A binding for the release alone does not count, and included files
  // are searched as well.
  const Case cases[] = {
      {"the lines Settings shows", config("set $mod Mod4\nbindsym --no-repeat Control_R exec parloo hotkey press\n"), true},
      {"indented, a full path, bindcode", config("mode x {\n\tbindcode 105 exec /usr/bin/parloo hotkey press\n}"), true},
      {"commented out", config("# bindsym Control_R exec parloo hotkey press\n"), false},
      {"only the release", config("bindsym --release Control_R exec parloo hotkey release\n"), false},
      {"another program", config("bindsym Control_R exec other hotkey press\n"), false},
      {"not a bind", config("exec parloo hotkey press\n"), false},
      {"in an included file",
       nlohmann::json({{"config", "include ~/.config/sway/parloo"},
                       {"included_configs",
                        {{{"path", "/x"}, {"raw_contents", "bindsym Control_R exec parloo hotkey press"}}}}})
           .dump(),
       true},
      {"no config", R"({"included_configs":"x"})", false},
      {"not JSON", "bindsym Control_R exec parloo hotkey press", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sway_config_binds_hotkey(c.reply), c.binds) << c.name;
  }
}

TEST(SwayOutputs, FocusedOutputArea) {
  struct Case {
    const char* name;
    const char* outputs;
    // Empty when no usable focused output is found.
    std::optional<OutputArea> area;
  };
  // Negative positions are valid, since an output may lie left of or above the origin, but a zero
  // size or a missing coordinate is not. An output without an "active" field counts as active, as
  // the negative position case shows.
  const Case cases[] = {
      {"second output focused",
       R"([{"name":"DP-1","active":true,"focused":false,"rect":{"x":0,"y":0,"width":1920,"height":1080}},
           {"name":"DP-2","active":true,"focused":true,"rect":{"x":1920,"y":0,"width":1280,"height":1024}}])",
       OutputArea{1920, 0, 1280, 1024}},
      {"negative position", R"([{"focused":true,"rect":{"x":-1280,"y":-200,"width":1280,"height":800}}])",
       OutputArea{-1280, -200, 1280, 800}},
      {"inactive output skipped", R"([{"active":false,"focused":true,"rect":{"x":0,"y":0,"width":800,"height":600}}])",
       std::nullopt},
      {"none focused", R"([{"focused":false,"rect":{"x":0,"y":0,"width":800,"height":600}}])", std::nullopt},
      {"incomplete rect", R"([{"focused":true,"rect":{"x":0,"width":800,"height":600}}])", std::nullopt},
      {"empty rect", R"([{"focused":true,"rect":{"x":0,"y":0,"width":0,"height":0}}])", std::nullopt},
      {"not an array", R"({"focused":true})", std::nullopt},
      {"not JSON", "[", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(focused_output_in_sway_outputs(c.outputs), c.area);
  }
}

namespace {

// One connection served by `answer` (given the request's type and payload;
// it writes whatever it likes back) on a socket in a temporary directory.
class FakeSway {
 public:
  using Answer = std::function<void(int fd, uint32_t type, const std::string& payload)>;
  // The socket is already listening when the constructor returns, so a client may connect at once,
  // even before the thread reaches accept().
  explicit FakeSway(Answer answer) : path_((dir_.path() / "sway-ipc.sock").string()) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte less than the field is copied, and the zeroed struct supplies the
    // terminator.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this, answer] {
      // Waits for the one client; the destructor's shutdown makes it fail if nobody ever connects.
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // 6 bytes of magic, 4 of payload length and 4 of message type.
      char header[14];
      if (::recv(fd, header, sizeof header, MSG_WAITALL) == sizeof header) {
        uint32_t fields[2];
        // Copied instead of cast because offset 6 is not aligned for a 32-bit integer. The first
        // field is the length, the second the type, both in host byte order.
        std::memcpy(fields, header + 6, sizeof fields);
        std::string payload(fields[0], '\0');
        // A request without payload, such as GET_TREE, skips the second read and still gets its
        // answer.
        if (fields[0] == 0 || ::recv(fd, payload.data(), payload.size(), MSG_WAITALL) == ssize_t(fields[0])) {
          answer(fd, fields[1], payload);
        }
      }
      ::close(fd);
    });
  }
  ~FakeSway() {
    ::shutdown(listener_, SHUT_RDWR);
    // The thread uses listener_, so it must have ended before the descriptor is closed. This also
    // waits for an answer still in progress.
    thread_.join();
    ::close(listener_);
  }
  const std::string& path() const { return path_; }

 private:
  // Declared before path_, which is built from it in the constructor; swapping the two would read
  // an unconstructed directory.
  parloo::testing::TempDir dir_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

// The claimed size is separate from the body so that a case can lie: "closes mid-reply" sends 4
// bytes and claims 100. MSG_NOSIGNAL keeps a client that has already hung up from ending the test
// with SIGPIPE.
void reply(int fd, uint32_t type, const std::string& body, uint32_t claimed_size) {
  std::string out = "i3-ipc";
  uint32_t fields[2] = {claimed_size, type};
  out.append(reinterpret_cast<const char*>(fields), sizeof fields);
  out += body;
  (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

}  // namespace

TEST(SwayRequest, Replies) {
  const std::string tree = R"({"nodes":[{"focused":true,"app_id":"org.gnome.gedit"}]})";
  {
    SCOPED_TRACE("well-formed reply to GET_TREE");
    FakeSway sway([&](int fd, uint32_t type, const std::string&) { reply(fd, type, tree, tree.size()); });
    auto got = sway_request(sway.path(), kSwayGetTree);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, tree);
    EXPECT_EQ(focused_app_in_sway_tree(*got), "org.gnome.gedit");
  }
  {
    SCOPED_TRACE("focused_app_id asks the socket named by SWAYSOCK");
    FakeSway sway([&](int fd, uint32_t type, const std::string&) { reply(fd, type, tree, tree.size()); });
    // Answers for SWAYSOCK alone, so the result can only have come through the fake socket.
    EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      if (name == "SWAYSOCK") return sway.path();
      return std::nullopt;
    };
    EXPECT_EQ(focused_app_id(env), "org.gnome.gedit");
  }
  struct Failure {
    const char* name;
    FakeSway::Answer answer;
    const char* message;
  };
  // The HTTP line is 17 bytes, longer than the 14-byte header, so it is refused for its magic and
  // not for being short. The oversized case sends no body at all: the claimed length has to be
  // enough to refuse it.
  const Failure failures[] = {
      {"another type", [](int fd, uint32_t, const std::string&) { reply(fd, kSwayGetOutputs, "[]", 2); },
       "another type"},
      {"too large", [](int fd, uint32_t type, const std::string&) { reply(fd, type, "", kSwayReplyLimit + 1); },
       "too large"},
      {"not i3-ipc", [](int fd, uint32_t, const std::string&) { (void)!::send(fd, "HTTP/1.1 200 OK\r\n", 17, 0); },
       "not an i3-ipc reply"},
      {"closes mid-reply", [](int fd, uint32_t type, const std::string&) { reply(fd, type, "{\"no", 100); },
       "closed the connection"},
      {"says nothing", [](int fd, uint32_t, const std::string&) {
         // Blocks until the client closes its end. Returning at once would close the connection
         // and produce the "closed the connection" error instead of the timeout.
         char byte;
         (void)!::recv(fd, &byte, 1, 0);  // until the client gives up
       },
       "timed out"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    FakeSway sway(f.answer);
    // The short limit keeps the silent peer from holding the test up.
    auto got = sway_request(sway.path(), kSwayGetTree, "", 300ms);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message.find(f.message), std::string::npos) << got.error().message;
  }
  {
    SCOPED_TRACE("no socket");
    parloo::testing::TempDir dir;
    // The directory is fresh and nothing listens in it, so connecting fails at once.
    auto got = sway_request((dir.path() / "none.sock").string(), kSwayGetTree);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message.find("cannot connect"), std::string::npos) << got.error().message;
    // With no variable set, both lookups give an empty answer and not an error.
    EnvLookup no_sway = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_EQ(focused_app_id(no_sway), "");
    EXPECT_EQ(focused_output_area(no_sway), std::nullopt);
  }
}

// Both ways of asking a real sway agree: its IPC tree and the foreign
// toplevel list (what compositors without sway's IPC answer), before any
// window and with a native GTK window focused.
TEST(WaylandFocusedApp, SwayIpcAndForeignToplevels) {
  if (auto why = parloo::testing::SwaySession::unavailable()) GTEST_SKIP() << *why;
  parloo::testing::SwaySession sway;
  if (!sway.started()) GTEST_SKIP() << sway.failure();
  const auto env = sway.env();
  for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"}) ::setenv(name, env.at(name).c_str(), 1);
  EnvLookup with_ipc = [&](const std::string& name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
  // Hides only SWAYSOCK, so the same session has to be asked through the foreign toplevel list.
  EnvLookup without_ipc = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "SWAYSOCK") return std::nullopt;
    return with_ipc(name);
  };

  {
    SCOPED_TRACE("no window yet");
    EXPECT_EQ(focused_app_id(with_ipc), "");
    EXPECT_EQ(focused_app_id(without_ipc), "");
    // An output has focus even when no window is open.
    auto area = focused_output_area(with_ipc);
    ASSERT_TRUE(area.has_value());
    EXPECT_GT(area->width, 0);
  }
  parloo::testing::Child target = sway.start({parloo::testing::helper_path("desktop_paste_target"), "Notes", "--wayland"}, "target.log",
                                     {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "1"}});
  ASSERT_TRUE(target.wait_for_line("READY", 30s));
  {
    SCOPED_TRACE("a native GTK window focused");
    // Polled because READY does not mean that sway has focused the window yet. Once the tree names
    // it, the other route is expected to agree without a further wait.
    ASSERT_TRUE(parloo::testing::wait_until([&] { return focused_app_id(with_ipc) == "desktop_paste_target"; }, 10s));
    EXPECT_EQ(focused_app_id(without_ipc), "desktop_paste_target");
  }
  target.stop();
  {
    SCOPED_TRACE("the window closed again");
    // The view leaves the tree some time after the program stops, hence the wait here as well.
    EXPECT_TRUE(parloo::testing::wait_until([&] { return focused_app_id(with_ipc).empty(); }, 10s));
    EXPECT_EQ(focused_app_id(without_ipc), "");
  }
  ::unsetenv("WAYLAND_DISPLAY");
}
