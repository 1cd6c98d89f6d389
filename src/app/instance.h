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

#include "storage/datadir.h"
#include "core/error.h"
#include "keys/hotkey.h"
#include "app/instance_client.h"
#include "core/jsonio.h"

namespace parloo {

inline constexpr size_t kLongestInstanceRequest = 1 << 20;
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
inline constexpr std::chrono::milliseconds kInstanceKeepAliveEvery = std::chrono::seconds(5);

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
