// One running instance per user: the first start owns a Unix socket that
// only its user can reach; later starts and "parloo call" talk to it.
//
// Wire, one connection per request: the client sends one JSON line of at most
// 1 MiB, {"ping":true}, {"show":true}, {"call":NAME,"args":{...}} or
// {"hotkey":"press"|"release"|"cancel","monotonic_ns":N}. While the
// request runs the server writes the keep-alive line {"wait":true} every few
// seconds, then one final line {"ok":RESULT} or {"error":TEXT} of any length.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "datadir.h"
#include "error.h"
#include "hotkey.h"
#include "jsonio.h"

namespace parloo {

inline constexpr size_t kLongestInstanceRequest = 1 << 20;
inline constexpr std::string_view kInstanceKeepAlive = "{\"wait\":true}";
// Connections the instance serves at once; more are refused with an error reply.
inline constexpr int kMostInstanceConnections = 16;
// Places beyond those kept for key events ("parloo hotkey"), so that callers
// that are slow to send or whose commands take long never hold up a key.
// A request there that is not a key event is refused as busy.
inline constexpr int kReservedKeyConnections = 4;
// A caller has this long in all to send its whole request line; a key event
// in a reserved place, whose line is sent at once, has less.
inline constexpr std::chrono::milliseconds kInstanceRequestWait = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kInstanceKeyRequestWait = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kInstanceSilenceLimit = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kInstanceKeepAliveEvery = std::chrono::seconds(5);

// $XDG_RUNTIME_DIR/com.parloo.app.sock when that directory is the user's own
// and private, else ${TMPDIR:-/tmp}/parloo-<uid>/com.parloo.app.sock in a
// directory made private to the user. Errors when that directory is someone
// else's, a link or open to others.
Result<std::filesystem::path> instance_socket_path(const EnvLookup& env = process_env);

// How long a client waits for any byte from the instance: 60 s, or
// PARLOO_INSTANCE_SILENCE_MS milliseconds (a testing aid).
std::chrono::milliseconds instance_silence_limit(const EnvLookup& env = process_env);

// Sends one request line and returns the final reply line, however long,
// skipping keep-alive lines. nullopt only when no instance listens (no socket
// file, or nobody accepts on it): the one case where the caller may do the
// work itself. Any failure after connecting is an error, because the request
// may have run; so is an instance silent for longer than silence_limit.
Result<std::optional<std::string>> send_to_instance(const std::filesystem::path& socket,
                                                    const std::string& request,
                                                    std::chrono::milliseconds silence_limit = kInstanceSilenceLimit);

// Splits a byte stream into lines without rescanning what was already seen.
struct LineSplitter {
  std::string buffer;
  size_t scanned = 0;  // bytes at the front of buffer known to hold no newline
};
void feed_bytes(LineSplitter& splitter, std::string_view bytes);
// The next complete line without its newline, or nullopt until one arrives.
std::optional<std::string> take_line(LineSplitter& splitter);

// A final reply line taken apart: the result's JSON text exactly as the
// instance wrote it (ok), or the error text. An error when the line is neither.
struct InstanceAnswer {
  bool ok = false;
  std::string text;
};
Result<InstanceAnswer> read_instance_answer(std::string_view line);

struct InstanceRequest {
  enum class Kind { Ping, Show, Call, Hotkey };
  Kind kind = Kind::Ping;
  std::string command;
  Json args = Json::object();
  BindEvent bind = BindEvent::Press;
  // When the bind command started, on CLOCK_MONOTONIC; nullopt: on arrival.
  std::optional<int64_t> monotonic_ns;
};
Result<InstanceRequest> parse_instance_request(std::string_view line);
// The request line of `parloo hotkey EVENT` started at monotonic_ns.
std::string hotkey_request_line(BindEvent event, int64_t monotonic_ns);

// The first instance's listening socket. Handles connections on a thread of
// its own once serve() is called; connections from other users are refused.
class InstanceServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  // Claims the socket; nullptr when another instance holds it (a lock file
  // next to the socket, held for the server's life, decides).
  static Result<std::unique_ptr<InstanceServer>> claim(const std::filesystem::path& socket);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // request_wait: the total time a caller has to send its request line.
  void serve(Handler handler, std::chrono::milliseconds keep_alive_every = kInstanceKeepAliveEvery,
             std::chrono::milliseconds request_wait = kInstanceRequestWait);

  struct Impl;

 private:
  explicit InstanceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where hotkey requests go: the event and the user's instant on this
// process's steady clock. Called on the connection's thread.
using BindSink = std::function<void(BindEvent event, std::chrono::steady_clock::time_point at)>;

// The reply for a request, running "call" requests through the command table
// and handing hotkey requests to on_bind (an error reply without one).
class AppHandle;
std::string answer_instance_request(const AppHandle& app, const std::string& request,
                                    const std::function<void()>& show_main_window,
                                    const BindSink& on_bind = {});

}  // namespace parloo
