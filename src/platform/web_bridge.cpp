// The web-view bridge: the pages' own address scheme and what they may load,
// commands in from the main page (the command table, slow ones on the task
// pool) and events out to the windows' pages.
#include "app/commands.h"
#include "core/runtime.h"
#include "platform/assets.h"
#include "platform/linux_system.h"
#include "platform/main_thread.h"
#include "platform/shell_impl.h"

namespace parloo::desktop {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view kPageOrigin = "parloo://app/";

// Pages may load only their own files, run only their own scripts and reach
// nothing outside the program.
constexpr const char* kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

std::string page_address(std::string_view file) { return std::string(kPageOrigin) + std::string(file); }

AssetSource embedded_assets() {
  return [](std::string_view path) -> std::optional<std::string> {
    auto data = embedded_file("assets/" + std::string(path));
    if (!data) return std::nullopt;
    return std::string(*data);
  };
}

CommandHandler command_table_handler() {
  CommandHandler handler;
  handler.run = [](const AppHandle& app, std::string_view name, const Json& args) {
    return run_command(app, name, args);
  };
  handler.asynchronous = [](std::string_view name) {
    const Command* command = find_command(name);
    return command && command->asynchronous;
  };
  return handler;
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  std::optional<std::string> content;
  if (std::string_view(webkit_uri_scheme_request_get_uri(request)).substr(0, kPageOrigin.size()) ==
      kPageOrigin) {
    content = impl->options.assets(path);
  }
  if (!content) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: no such page file",
                                path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = content->size();
  GBytes* bytes = g_bytes_new(content->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, mime_type_for(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view address = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(address, kPageOrigin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A link the user clicked to a web address opens in the browser; nothing
  // else is ever loaded into a window.
  if (webkit_navigation_action_is_user_gesture(action) &&
      (starts_with(address, "https://") || starts_with(address, "http://"))) {
    open_with_system(std::string(address));
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

namespace {

void finish_reply(WebKitScriptMessageReply* reply, JSCContext* context,
                  const Result<std::string>& result) {
  if (result.ok()) {
    JSCValue* value = jsc_value_new_string(context, result.value().c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, result.error().message.c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

Result<std::string> run_guarded(const CommandHandler& handler, const AppHandle& app,
                                const std::string& name, const Json& args) {
  try {
    return handler.run(app, name, args);
  } catch (const std::exception& e) {
    return make_error(std::string("internal error in \"") + name + "\": " + e.what());
  }
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->impl->handle_message(view, value, reply);
  return TRUE;
}

void Shell::Impl::handle_message(View* view, JSCValue* value, WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto fail = [&](std::string message) { finish_reply(reply, js, make_error(std::move(message))); };

  // Only the program's own pages reach the back end, and the overlay page
  // only listens.
  const char* uri = webkit_web_view_get_uri(view->web_view);
  if (!uri || !starts_with(uri, kPageOrigin)) return fail("This page cannot call Parloo");
  if (view->label != "main") return fail("Commands are not available in the " + view->label + " window");
  if (!jsc_value_is_string(value)) return fail("A command must be sent as JSON text");

  char* text = jsc_value_to_string(value);
  auto message = parse_json_strict(text ? text : "");
  g_free(text);
  if (!message || !message->is_object() || !message->contains("name") ||
      !(*message)["name"].is_string()) {
    return fail("A command needs a name");
  }
  std::string name = (*message)["name"].get<std::string>();
  Json args = message->value("args", Json::object());
  if (args.is_null()) args = Json::object();

  AppHandle handle = app_copy();
  const CommandHandler& handler = options.commands;
  if (handler.asynchronous && handler.asynchronous(name)) {
    (void)spawn([handler, handle, name, args, reply, js](const CancelToken&) {
      auto result = run_guarded(handler, handle, name, args);
      post_to_main([reply, js, result = std::move(result)] { finish_reply(reply, js, result); });
      return true;
    });
    return;
  }
  finish_reply(reply, js, run_guarded(handler, handle, name, args));
}

void Shell::Impl::deliver(const std::string& event, const std::string& window,
                          const std::string& payload) {
  std::string script = "window.__parlooEvent&&window.__parlooEvent(" + json_quote(event) + "," +
                       json_quote(payload) + ")";
  bool everywhere = window.empty() || event == "model-download";
  for (View* view : views()) {
    if (!everywhere && view->label != window) continue;
    webkit_web_view_evaluate_javascript(view->web_view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  if (event == "hud" && (everywhere || window == "overlay")) {
    auto parsed = parse_json_strict(payload);
    if (parsed && parsed->is_object() && (*parsed)["state"].is_string()) {
      overlay_hud((*parsed)["state"].get<std::string>());
    }
  }
}

EventEmitter Shell::event_emitter() {
  std::weak_ptr<Shell> weak = weak_from_this();
  return [weak](std::string_view event, std::string_view window, const std::string& payload) {
    post_to_main([weak, event = std::string(event), window = std::string(window), payload] {
      if (auto shell = weak.lock()) shell->impl_->deliver(event, window, payload);
    });
  };
}

void Shell::set_app(AppHandle app) {
  std::lock_guard lock(impl_->app_mutex);
  impl_->app = std::move(app);
}

}  // namespace parloo::desktop
