// One running instance per user: the first start owns a Unix socket that
// only its user can reach; later starts and "parloo call" talk to it.
//
// Wire: one JSON line each way per connection. Requests {"show":true} or
// {"call":NAME,"args":{...}}; replies {"ok":RESULT} or {"error":TEXT}.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "datadir.h"
#include "error.h"

namespace parloo {

// $XDG_RUNTIME_DIR/com.parloo.app.sock when that directory is the user's own
// and private, else /tmp/parloo-<uid>/com.parloo.app.sock in a directory
// made private to the user. Errors when no private directory can be had.
Result<std::filesystem::path> instance_socket_path(const EnvLookup& env = process_env);

// Sends one request line to the running instance and returns its reply line;
// nullopt when no instance answers.
std::optional<std::string> send_to_instance(const std::filesystem::path& socket, const std::string& request);

// The first instance's listening socket. Handles connections on a thread of
// its own once serve() is called; connections from other users are refused.
class InstanceServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  // Claims the socket; nullptr when another instance holds it.
  static Result<std::unique_ptr<InstanceServer>> claim(const std::filesystem::path& socket);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  void serve(Handler handler);

  struct Impl;

 private:
  explicit InstanceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The reply for a request, running "call" requests through the command table.
class AppHandle;
std::string answer_instance_request(const AppHandle& app, const std::string& request,
                                    const std::function<void()>& show_main_window);

}  // namespace parloo
