/*
 * Keeps a private bus connection with a GLib context and loop on a dedicated thread, and turns the
 * portals' signal-based answers into blocking calls. connect() builds these and starts the thread;
 * post() hands work to it. On that thread request() subscribes, makes the call and iterates the
 * context itself until on_response fills a Waiting on its stack or time runs out. It must run
 * there, because GDBus delivers signals in the context that was the thread's default at
 * subscription. call() and offers() wait for the method reply alone.
 */
#include "platform/portal/portal_bus.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

namespace parloo::desktop::portal {

// An entry of another type also gives an empty string, so callers test for emptiness alone. The
// lookup returns a reference of its own, dropped once the text is copied.
std::string Response::string(const char* key) const {
  if (!results) return "";
  GVariant* value = g_variant_lookup_value(results, key, nullptr);
  if (!value) return "";
  std::string out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  return out;
}

// For ":1.42" and "parloo_request_7_1" this gives
// "/org/freedesktop/portal/desktop/request/1_42/parloo_request_7_1". It has to match the front
// end's own rule, or request() starts out listening on the wrong path.
std::string request_path(const std::string& unique_name, const std::string& token) {
  std::string sender;
  for (char c : unique_name) {
    if (c == ':') continue;
    sender += c == '.' ? '_' : c;
  }
  return std::string(kDesktopPath) + "/request/" + sender + "/" + token;
}

Result<std::shared_ptr<PortalBus>> PortalBus::connect() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    std::string message = "no session bus for the desktop portals: " + std::string(error->message);
    g_error_free(error);
    return make_error(message);
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) {
    std::string message = "could not connect to the session bus: " + std::string(error->message);
    g_error_free(error);
    return make_error(message);
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  std::shared_ptr<PortalBus> bus(new PortalBus());
  bus->connection_ = connection;
  bus->unique_name_ = g_dbus_connection_get_unique_name(connection);
  bus->context_ = g_main_context_new();
  bus->loop_ = g_main_loop_new(bus->context_, FALSE);
  // The thread captures raw pointers: a captured shared_ptr would keep the bus alive from its own
  // thread, and the destructor that stops the loop would never run.
  GMainContext* context = bus->context_;
  GMainLoop* loop = bus->loop_;
  bus->thread_ = std::thread([context, loop] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  return bus;
}

PortalBus::~PortalBus() {
  // A quit sent before the thread enters g_main_loop_run is lost (run clears it), so the quit
  // waits in the loop's own context and runs once the loop does.
  if (loop_ && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
  } else if (loop_) {
    g_main_loop_quit(loop_);
  }
  if (thread_.joinable()) {
    // The last owner can let go inside a posted task, so this may run on the portal thread itself,
    // where a join would wait for itself.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  // A detached thread may still be unwinding from the loop; GLib holds its own references while it
  // runs, so these drop only the bus's share.
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

// On the portal thread fn runs at once, before post() returns; from another thread it is queued.
// request() iterates the same context while it waits, so a queued task can run in the middle of a
// request.
void PortalBus::post(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool PortalBus::offers(const char* interface, std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, kDesktopName, kDesktopPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(timeout.count()), nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// The caller owns the reply and must unref it. Its type is not checked here.
Result<GVariant*> PortalBus::call(const char* interface, const char* method, GVariant* args,
                                  std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, kDesktopName, kDesktopPath, interface, method, args,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()),
                                                nullptr, &error);
  if (!reply) {
    std::string message = std::string(interface) + "." + method + " failed: " + error->message;
    g_error_free(error);
    return make_error(message);
  }
  return reply;
}

// Process id and counter keep tokens apart across processes and calls, e.g.
// "parloo_request_4321_1" and then "parloo_remote_4321_2". The counter has no lock, so calls must
// not overlap.
std::string PortalBus::token(const char* what) {
  return std::string("parloo_") + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_);
}

namespace {

struct Waiting {
  std::optional<Response> response;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* waiting = static_cast<Waiting*>(data);
  if (waiting->response) return;
  Response response;
  g_variant_get(parameters, "(u@a{sv})", &response.code, &response.results);
  waiting->response.emplace(std::move(response));
}

unsigned subscribe(GDBusConnection* connection, const std::string& path, Waiting* waiting) {
  return g_dbus_connection_signal_subscribe(connection, kDesktopName, "org.freedesktop.portal.Request", "Response",
                                            path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, waiting, nullptr);
}

}  // namespace

Result<Response> PortalBus::request(const char* interface, const char* method,
                                    const std::function<GVariant*(const std::string& token)>& make_args,
                                    std::chrono::milliseconds timeout) {
  const std::string token = this->token("request");
  std::string path = request_path(unique_name_, token);
  Waiting waiting;
  // The answer can arrive before the call returns, so listening starts first. The subscription
  // holds a pointer to a local, so each return below comes after an unsubscribe.
  unsigned subscription = subscribe(connection_, path, &waiting);
  // Set before the call, so the call's own time counts: with 120 s and a call of 5 s, 115 s are
  // left for the answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, kDesktopName, kDesktopPath, interface, method,
                                                make_args(token), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(timeout.count()), nullptr, &error);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(connection_, subscription);
    std::string message = std::string(interface) + "." + method + " failed: " + error->message;
    g_error_free(error);
    return make_error(message);
  }
  const gchar* handle = nullptr;
  // "&o" borrows the text from reply, so path must copy it before the unref below.
  g_variant_get(reply, "(&o)", &handle);
  if (path != handle) {
    // A front end that ignores the token: follow the path it gave.
    g_dbus_connection_signal_unsubscribe(connection_, subscription);
    path = handle;
    subscription = subscribe(connection_, path, &waiting);
  }
  g_variant_unref(reply);
  while (!waiting.response && std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A blocking iteration could sleep past the deadline; this timer wakes it. The minimum of 1
    // covers a deadline that passed since the loop test, where a negative count would turn into a
    // huge unsigned wait.
    GSource* wake = g_timeout_source_new(static_cast<unsigned>(std::max<int64_t>(1, left.count())));
    g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, context_);
    g_main_context_iteration(context_, TRUE);
    // Removes the timer when something else woke the iteration, so old timers do not pile up in
    // the context.
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  g_dbus_connection_signal_unsubscribe(connection_, subscription);
  if (!waiting.response) {
    // Nobody will answer any more: close the request so no dialog lingers.
    g_dbus_connection_call(connection_, kDesktopName, path.c_str(), "org.freedesktop.portal.Request", "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
    return make_error(std::string("the desktop did not answer ") + method + " within " +
                      std::to_string(timeout.count() / 1000) + " s");
  }
  // A value here means only that an answer came; its code may still be a refusal, which the caller
  // checks.
  return std::move(*waiting.response);
}

}  // namespace parloo::desktop::portal
