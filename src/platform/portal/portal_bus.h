// The desktop portals' front end (org.freedesktop.portal.Desktop) on a
// private session-bus connection served by a thread of its own, so signals
// and request answers never wait for the GTK main loop.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"

namespace parloo::desktop::portal {

inline constexpr const char* kDesktopName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";

// A Request's answer: 0 granted, 1 cancelled by the user, 2 other failure.
struct Response {
  uint32_t code = 2;
  GVariant* results = nullptr;  // a{sv}, owned
  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  Response(Response&& other) noexcept : code(other.code), results(other.results) { other.results = nullptr; }
  ~Response() {
    if (results) g_variant_unref(results);
  }
  // A string or object path entry of the results; empty when absent.
  std::string string(const char* key) const;
};

// The request's handle path the front end will use: the sender's unique name
// without ':' and with '.' as '_', then the token.
std::string request_path(const std::string& unique_name, const std::string& token);

class PortalBus {
 public:
  // Connects and starts the thread; an error when no session bus is there.
  static Result<std::shared_ptr<PortalBus>> connect();
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  GDBusConnection* connection() const { return connection_; }
  const std::string& unique_name() const { return unique_name_; }
  GMainContext* context() const { return context_; }

  // Runs fn on the portal thread.
  void post(std::function<void()> fn);

  // Whether the front end offers the interface (its "version" property
  // answers within the timeout; asking may start the front end).
  bool offers(const char* interface, std::chrono::milliseconds timeout);

  // A plain method call on the front end, any thread. Takes args (floating).
  Result<GVariant*> call(const char* interface, const char* method, GVariant* args,
                         std::chrono::milliseconds timeout);

  // Portal thread only: a method answering through a Request. make_args
  // gets the handle token to put in the options. Subscribes to the
  // Response before the call; waits at most timeout for it.
  Result<Response> request(const char* interface, const char* method,
                           const std::function<GVariant*(const std::string& token)>& make_args,
                           std::chrono::milliseconds timeout);

  // A fresh token for handle_token / session_handle_token.
  std::string token(const char* what);

 private:
  PortalBus() = default;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::string unique_name_;
  std::thread thread_;
  unsigned counter_ = 0;
};

}  // namespace parloo::desktop::portal
