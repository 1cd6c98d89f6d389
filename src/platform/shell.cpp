#include "platform/shell.h"
#include "app/commands.h"
#include "platform/assets.h"
#include "platform/linux_system.h"
#include "platform/main_thread.h"
#include "platform/wayland/focused_app.h"
#include "platform/wayland/layer_overlay.h"
#include "core/runtime.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

// Xlib defines Status and Bool as macros; this code means its own.
#undef Status
#undef Bool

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

std::optional<ScreenRect> overlay_area_for_pointer(const std::vector<ScreenRect>& monitors, int x, int y) {
  if (monitors.empty()) return std::nullopt;
  for (const auto& m : monitors) {
    if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return m;
  }
  return monitors.front();
}

std::vector<ShapeBox> parse_shape_boxes(std::string_view json) {
  std::vector<ShapeBox> boxes;
  auto parsed = parse_json_strict(std::string(json));
  if (!parsed || !parsed->is_array()) return boxes;
  for (const Json& item : *parsed) {
    if (!item.is_array() || item.size() != 6) continue;
    double v[6];
    bool numbers = true;
    for (size_t i = 0; i < 6; ++i) {
      numbers = numbers && item[i].is_number();
      v[i] = numbers ? item[i].get<double>() : 0;
      numbers = numbers && std::isfinite(v[i]);
    }
    if (numbers) boxes.push_back({v[0], v[1], v[2], v[3], v[4], v[5]});
  }
  return boxes;
}

std::vector<ScreenRect> overlay_shape(const std::vector<ShapeBox>& boxes) {
  constexpr double kMinOpacity = 0.4;
  constexpr double kLargest = 1 << 15;  // X coordinates are 16-bit
  std::vector<ScreenRect> rects;
  for (const ShapeBox& box : boxes) {
    if (box.opacity < kMinOpacity || box.width < 1 || box.height < 1) continue;
    if (std::fabs(box.x) > kLargest || std::fabs(box.y) > kLargest || box.width > kLargest || box.height > kLargest) {
      continue;
    }
    const double r = std::clamp(box.radius, 0.0, std::min(box.width, box.height) / 2);
    // A pixel belongs when its centre lies inside.
    const auto first_at = [](double edge) { return static_cast<int>(std::ceil(edge - 0.5)); };
    const int top = first_at(box.y);
    const int bottom = first_at(box.y + box.height);
    const size_t first = rects.size();
    for (int y = top; y < bottom; ++y) {
      // The corner's inset at this row's centre.
      const double centre = y + 0.5;
      const double edge = std::min(centre - box.y, box.y + box.height - centre);
      double inset = 0;
      if (edge < r) inset = r - std::sqrt(std::max(0.0, r * r - (r - edge) * (r - edge)));
      const int left = first_at(box.x + inset);
      const int right = first_at(box.x + box.width - inset);
      if (right <= left) continue;
      if (rects.size() > first) {
        ScreenRect& last = rects.back();
        if (last.x == left && last.width == right - left && last.y + last.height == y) {
          ++last.height;
          continue;
        }
      }
      rects.push_back({left, y, right - left, 1});
    }
  }
  return rects;
}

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

struct View {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* content = nullptr;
  Shell::Impl* impl = nullptr;
};

struct Shell::Impl {
  ShellOptions options;
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  WebKitSettings* overlay_settings = nullptr;
  std::unique_ptr<View> main;
  std::unique_ptr<View> overlay;

  std::mutex app_mutex;
  AppHandle app;

  std::atomic<bool> loop_running{false};
  int exit_code = 0;

  // Without a compositing manager a see-through window draws black: the
  // overlay is then shaped to the pill's and the bubble's boxes, which its
  // page reports whenever they change.
  bool shaped = false;
  std::vector<ScreenRect> shape;  // the overlay's while shaped
  // Wayland: the overlay is a layer surface, unmapped while it shows nothing
  // (a mapped full-output surface would keep the compositor redrawing it).
  bool layer = false;
  bool overlay_wanted = true;  // set_overlay_shown
  std::string hud_state = "hidden";
  guint shape_timer = 0;
  bool snapshot_busy = false;
  GCancellable* snapshot_cancel = g_cancellable_new();
  int empty_snapshots = 0;

  AppHandle app_copy() {
    std::lock_guard lock(app_mutex);
    return app;
  }

  std::vector<View*> views() {
    std::vector<View*> out;
    if (main) out.push_back(main.get());
    if (overlay) out.push_back(overlay.get());
    return out;
  }

  void deliver(const std::string& event, const std::string& window, const std::string& payload);
  void handle_message(View* view, JSCValue* value, WebKitScriptMessageReply* reply);
  void update_overlay_mode();
  // Shaped, the overlay draws only the pill and the bubble: painting them on
  // the CPU costs less than the engine's compositing on the software GL such
  // desktops mostly have, and keeps the page's animations going while the
  // window is shaped to nothing. With a compositing manager only the
  // engine's compositing clears the see-through page where the pill was (its
  // CPU painting leaves it there).
  WebKitHardwareAccelerationPolicy overlay_policy(bool shaped_window) {
    if (shaped_window) return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    auto main_policy = webkit_settings_get_hardware_acceleration_policy(settings);
    return main_policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                    : main_policy;
  }
  void overlay_hud(const std::string& state);
  bool hud_active() const {
    return hud_state == "listening" || hud_state == "locked" || hud_state == "thinking";
  }
  void take_shape(std::string_view boxes);
  void apply_shape();
  void start_shape_polling();
  void take_shape_snapshot();
  void check_drawn(cairo_surface_t* surface);

  // The main window maps once its page has loaded, so its first frame is the
  // page rather than an empty window; the timer caps the wait.
  bool main_loaded = false;
  bool main_show_pending = false;
  guint main_show_timer = 0;
  void present_main();
  void show_main_when_loaded();
};

namespace {

// ---- page scheme ----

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

// ---- navigation ----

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

// ---- bridge ----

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

// Run in the overlay's page: reports the boxes of its pill and its bubble as
// they show ([[x, y, width, height, corner radius, opacity], ...], transforms
// included) whenever they may have changed, and on every frame only while a
// transition moves, scales or fades them.
constexpr std::string_view kShapeReporter = R"((() => {
  const handler = window.webkit && window.webkit.messageHandlers.parlooShape;
  const boxes = ['pill', 'bubble'].map((id) => document.getElementById(id)).filter(Boolean);
  if (!handler) return;
  const paintOnly = new Set(['box-shadow', 'filter', 'color', 'background-color']);
  const moving = () => boxes.some((e) => e.getAnimations().some(
    (a) => a.transitionProperty && !paintOnly.has(a.transitionProperty) && a.playState === 'running'));
  let sent = null;
  let queued = false;
  const measure = () => {
    queued = false;
    const out = [];
    for (const e of boxes) {
      const s = getComputedStyle(e);
      if (s.display === 'none' || s.visibility === 'hidden') continue;
      const r = e.getBoundingClientRect();
      const scale = e.offsetHeight > 0 ? r.height / e.offsetHeight : 1;
      out.push([r.x, r.y, r.width, r.height, (parseFloat(s.borderTopLeftRadius) || 0) * scale, parseFloat(s.opacity)]);
    }
    const text = JSON.stringify(out);
    if (text !== sent) {
      // Sent once this frame has been painted: a window shaped to a box
      // before its page painted there shows black under some window managers.
      sent = text;
      setTimeout(() => handler.postMessage(text));
    }
    if (moving()) queue();
  };
  const queue = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(measure);
  };
  const changes = new MutationObserver(queue);
  const sizes = new ResizeObserver(queue);
  for (const e of boxes) {
    changes.observe(e, { attributes: true, attributeFilter: ['class', 'data-state', 'hidden'] });
    sizes.observe(e);
  }
  addEventListener('transitionrun', (event) => boxes.includes(event.target) && queue(), true);
  addEventListener('resize', queue);
  queue();
})())";

void on_shape_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  static_cast<Shell::Impl*>(data)->take_shape(text ? text : "");
  g_free(text);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<View*>(data);
  view->impl->handle_message(view, value, reply);
  return TRUE;
}

// ---- windows ----

gboolean clear_to_transparent(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

void on_title_changed(WebKitWebView* web_view, GParamSpec*, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (!view->impl->options.console_to_stdout) return;
  const char* title = webkit_web_view_get_title(web_view);
  g_print("[page %s] title: %s\n", view->label.c_str(), title ? title : "");
}

void on_composited_changed(GdkScreen*, gpointer data) {
  static_cast<Shell::Impl*>(data)->update_overlay_mode();
}

void on_main_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (event != WEBKIT_LOAD_FINISHED || impl->main_loaded) return;
  impl->main_loaded = true;
  if (impl->main_show_pending) impl->present_main();
}

// On software GL (no GPU) the engine's accelerated compositing takes seconds
// to draw a first frame and keeps large buffers in every web process, while
// these pages paint on the CPU at once. PARLOO_HARDWARE_ACCELERATION
// (always|never) overrides the choice.
std::optional<WebKitHardwareAccelerationPolicy> acceleration_policy() {
  const char* forced = std::getenv("PARLOO_HARDWARE_ACCELERATION");
  std::string_view choice = forced ? forced : "";
  if (choice == "always") return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (choice == "never") return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  GdkDisplay* display = gdk_display_get_default();
  void* x11 = display && GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
  if (!gpu_rendering_available(x11)) return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  return std::nullopt;  // the engine's own default
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (!impl->main) return nullptr;
  gtk_widget_show(impl->main->window);
  return impl->main->web_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Parloo");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

}  // namespace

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

// ---- overlay shape without a compositing manager ----

void Shell::Impl::update_overlay_mode() {
  if (!overlay) return;
  GdkScreen* screen = gtk_widget_get_screen(overlay->window);
  shaped = !gdk_screen_is_composited(screen);
  WebKitHardwareAccelerationPolicy policy = overlay_policy(shaped);
  if (webkit_settings_get_hardware_acceleration_policy(overlay_settings) != policy) {
    webkit_settings_set_hardware_acceleration_policy(overlay_settings, policy);
  }
  if (shaped) {
    apply_shape();
  } else {
    gtk_widget_shape_combine_region(overlay->window, nullptr);
  }
}

void Shell::Impl::take_shape(std::string_view boxes) {
  std::vector<ScreenRect> rects = overlay_shape(parse_shape_boxes(boxes));
  if (rects == shape) return;
  shape = std::move(rects);
  if (shaped) apply_shape();
}

void Shell::Impl::apply_shape() {
  if (!overlay) return;
  cairo_region_t* region = cairo_region_create();
  for (const ScreenRect& r : shape) {
    cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gtk_widget_shape_combine_region(overlay->window, region);
  cairo_region_destroy(region);
}

void Shell::Impl::overlay_hud(const std::string& state) {
  hud_state = state;
  if (layer && overlay && hud_active() && overlay_wanted) gtk_widget_show(overlay->window);
  if (layer && overlay && gtk_widget_get_visible(overlay->window)) start_shape_polling();
}

// A layer surface stays mapped until its page has drawn nothing for a while
// after the dictation ended (its hide animation and timers included).
void Shell::Impl::start_shape_polling() {
  empty_snapshots = 0;
  if (shape_timer) return;
  if (!hud_active()) take_shape_snapshot();
  shape_timer = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Shell::Impl*>(data);
        bool active = impl->hud_active();
        bool mapped = impl->layer && impl->overlay && gtk_widget_get_visible(impl->overlay->window);
        if (!mapped || (!active && impl->empty_snapshots >= 3)) {
          impl->shape_timer = 0;
          if (mapped && !active) gtk_widget_hide(impl->overlay->window);
          return G_SOURCE_REMOVE;
        }
        if (active) {
          impl->empty_snapshots = 0;
          return G_SOURCE_CONTINUE;
        }
        impl->take_shape_snapshot();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void Shell::Impl::take_shape_snapshot() {
  if (snapshot_busy || !overlay) return;
  snapshot_busy = true;
  webkit_web_view_get_snapshot(
      overlay->web_view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
      WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, snapshot_cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;  // the shell is gone
        }
        g_clear_error(&error);
        auto* impl = static_cast<Shell::Impl*>(data);
        impl->snapshot_busy = false;
        if (!surface) {
          // Counted as empty, so a layer surface cannot stay mapped for good.
          ++impl->empty_snapshots;
          return;
        }
        impl->check_drawn(surface);
        cairo_surface_destroy(surface);
      },
      this);
}

void Shell::Impl::check_drawn(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  if (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) return;
  int width = cairo_image_surface_get_width(surface);
  int height = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  constexpr uint32_t kMinAlpha = 96;  // fading glows count as gone
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(pixels + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      if ((row[x] >> 24) >= kMinAlpha) {
        empty_snapshots = 0;
        return;
      }
    }
  }
  ++empty_snapshots;
}

// ---- Shell ----

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  if (!options.assets) options.assets = embedded_assets();
  if (!options.commands.run) options.commands = command_table_handler();
  impl_->options = std::move(options);
}

Shell::~Shell() {
  if (impl_->shape_timer) g_source_remove(impl_->shape_timer);
  if (impl_->main_show_timer) g_source_remove(impl_->main_show_timer);
  g_cancellable_cancel(impl_->snapshot_cancel);
  g_object_unref(impl_->snapshot_cancel);
  for (View* view : impl_->views()) {
    if (view->window) gtk_widget_destroy(view->window);
    if (view->content) g_object_unref(view->content);
  }
  if (impl_->settings) g_object_unref(impl_->settings);
  if (impl_->overlay_settings) g_object_unref(impl_->overlay_settings);
  if (impl_->context) g_object_unref(impl_->context);
}

Result<std::shared_ptr<Shell>> Shell::create(ShellOptions options) {
  if (!on_main_thread()) return make_error("the shell must be created on the GTK main thread");
  std::shared_ptr<Shell> shell(new Shell(std::move(options)));
  Impl& impl = *shell->impl_;

  // Pages keep nothing on disk: everything they show comes from the back end.
  impl.context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(impl.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl.context, kPageScheme, serve_page_file, &impl,
                                         nullptr);
  if (!impl.options.languages.empty()) {
    std::vector<const char*> languages;
    for (const auto& language : impl.options.languages) languages.push_back(language.c_str());
    languages.push_back(nullptr);
    webkit_web_context_set_preferred_languages(impl.context, languages.data());
  }
  if (impl.options.allow_automation) {
    webkit_web_context_set_automation_allowed(impl.context, TRUE);
    g_signal_connect(impl.context, "automation-started", G_CALLBACK(on_automation_started), &impl);
  }
  auto make_settings = [&] {
    return webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-access-clipboard", FALSE,
        "enable-write-console-messages-to-stdout", impl.options.console_to_stdout ? TRUE : FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "enable-page-cache", FALSE, nullptr);
  };
  impl.settings = make_settings();
  if (auto policy = acceleration_policy()) {
    webkit_settings_set_hardware_acceleration_policy(impl.settings, *policy);
  }
  // The overlay's policy follows the compositing manager (update_overlay_mode),
  // chosen before its view exists: the engine loads nothing after a switch
  // made between the view's creation and its first page.
  impl.overlay_settings = make_settings();
  webkit_settings_set_hardware_acceleration_policy(
      impl.overlay_settings, impl.overlay_policy(!gdk_screen_is_composited(gdk_screen_get_default())));
  return shell;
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

Status Shell::create_windows() {
  if (!on_main_thread()) return make_error("windows must be created on the GTK main thread");
  Impl& impl = *impl_;
  if (impl.main) return {};

  auto make_view = [&](const std::string& label, WebKitWebView* related) {
    auto view = std::make_unique<View>();
    view->label = label;
    view->impl = &impl;
    view->content = webkit_user_content_manager_new();
    g_signal_connect(view->content, "script-message-with-reply-received::parloo",
                     G_CALLBACK(on_script_message), view.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(view->content,
                                                                           "parloo", nullptr);
    if (label == "overlay") {
      g_signal_connect(view->content, "script-message-received::parlooShape", G_CALLBACK(on_shape_message), &impl);
      webkit_user_content_manager_register_script_message_handler(view->content, "parlooShape");
      WebKitUserScript* script = webkit_user_script_new(
          kShapeReporter.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
          nullptr, nullptr);
      webkit_user_content_manager_add_script(view->content, script);
      webkit_user_script_unref(script);
    }
    GObject* object;
    WebKitSettings* settings = label == "overlay" ? impl.overlay_settings : impl.settings;
    if (related) {
      // The overlay shares the main view's web process. So while a paste
      // into the main page waits for the clipboard's owner, the overlay's
      // events wait too (they arrive late, in order, none lost).
      object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                     "user-content-manager", view->content, "settings",
                                     settings, nullptr));
    } else {
      object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                     "user-content-manager", view->content, "settings",
                                     settings, "is-controlled-by-automation",
                                     impl.options.allow_automation ? TRUE : FALSE, nullptr));
    }
    view->web_view = WEBKIT_WEB_VIEW(object);
    g_signal_connect(view->web_view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view->web_view, "notify::title", G_CALLBACK(on_title_changed), view.get());
    return view;
  };

  // "main": normal window with the window manager's title bar, hidden until
  // shown; closing it only hides it.
  impl.main = make_view("main", nullptr);
  GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl.main->window = main_window;
  gtk_window_set_title(GTK_WINDOW(main_window), "Parloo");
  gtk_window_set_role(GTK_WINDOW(main_window), "main");
  gtk_window_set_default_size(GTK_WINDOW(main_window), 1180, 820);
  GdkGeometry minimum{};
  minimum.min_width = 940;
  minimum.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(main_window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(main_window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(main_window), TRUE);
  gtk_container_add(GTK_CONTAINER(main_window), GTK_WIDGET(impl.main->web_view));
  gtk_widget_show(GTK_WIDGET(impl.main->web_view));
  g_signal_connect(main_window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  g_signal_connect(impl.main->web_view, "load-changed", G_CALLBACK(on_main_load_changed), &impl);

  // "overlay": a see-through popup (override-redirect, so no window manager
  // frames, focuses or stacks it under others) that takes no input at all;
  // on Wayland a layer surface of the overlay layer.
  impl.overlay = make_view("overlay", impl.main->web_view);
  GtkWidget* overlay_window = gtk_window_new(impl.options.wayland ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
  impl.overlay->window = overlay_window;
  if (impl.options.wayland) {
    impl.layer = wayland::make_layer_overlay(GTK_WINDOW(overlay_window));
    if (!impl.layer) {
      log_line("[overlay]", "the compositor offers no layer shell (zwlr_layer_shell_v1): the overlay is not shown");
    }
  }
  gtk_window_set_title(GTK_WINDOW(overlay_window), "Parloo Overlay");
  gtk_window_set_role(GTK_WINDOW(overlay_window), "overlay");
  GdkScreen* screen = gtk_widget_get_screen(overlay_window);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(overlay_window, rgba);
  gtk_widget_set_app_paintable(overlay_window, TRUE);
  g_signal_connect(overlay_window, "draw", G_CALLBACK(clear_to_transparent), nullptr);
  gtk_window_set_accept_focus(GTK_WINDOW(overlay_window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(overlay_window), FALSE);
  if (!impl.options.wayland) {
    gtk_window_set_keep_above(GTK_WINDOW(overlay_window), TRUE);
    gtk_window_stick(GTK_WINDOW(overlay_window));
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(overlay_window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(overlay_window), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(overlay_window), 800, 600);
    gtk_window_move(GTK_WINDOW(overlay_window), 0, 0);
  }
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(impl.overlay->web_view, &clear);
  gtk_container_add(GTK_CONTAINER(overlay_window), GTK_WIDGET(impl.overlay->web_view));
  cairo_region_t* no_input = cairo_region_create();
  gtk_widget_input_shape_combine_region(overlay_window, no_input);
  cairo_region_destroy(no_input);
  g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), &impl);
  impl.update_overlay_mode();
  // The layer surface maps when a dictation starts (overlay_hud); its page
  // loads and runs unmapped meanwhile.
  if (impl.options.wayland) {
    gtk_widget_show(GTK_WIDGET(impl.overlay->web_view));
  } else {
    gtk_widget_show_all(overlay_window);
  }

  webkit_web_view_load_uri(impl.main->web_view, page_address(impl.options.main_page).c_str());
  webkit_web_view_load_uri(impl.overlay->web_view,
                           page_address(impl.options.overlay_page).c_str());
  return {};
}

void Shell::Impl::present_main() {
  main_show_pending = false;
  if (main_show_timer) g_source_remove(main_show_timer);
  main_show_timer = 0;
  GtkWindow* window = GTK_WINDOW(main->window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  // A real server time lets the window manager hand over the focus.
  guint32 time = gdk_window && GDK_IS_X11_WINDOW(gdk_window) ? gdk_x11_get_server_time(gdk_window)
                                                               : GDK_CURRENT_TIME;
  gtk_window_present_with_time(window, time);
}

void Shell::Impl::show_main_when_loaded() {
  if (main_loaded) return present_main();
  main_show_pending = true;
  if (main_show_timer) return;
  main_show_timer = g_timeout_add(
      2000,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Shell::Impl*>(data);
        impl->main_show_timer = 0;
        if (impl->main_show_pending) impl->present_main();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Shell::show_main_window() {
  std::weak_ptr<Shell> weak = weak_from_this();
  post_to_main([weak] {
    auto shell = weak.lock();
    if (shell && shell->impl_->main) shell->impl_->show_main_when_loaded();
  });
}

void Shell::hide_main_window() {
  std::weak_ptr<Shell> weak = weak_from_this();
  post_to_main([weak] {
    auto shell = weak.lock();
    if (!shell || !shell->impl_->main) return;
    shell->impl_->main_show_pending = false;
    gtk_widget_hide(shell->impl_->main->window);
  });
}

bool Shell::step_aside_main_window() {
  std::weak_ptr<Shell> weak = weak_from_this();
  auto hidden = call_on_main([weak] {
    auto shell = weak.lock();
    if (!shell || !shell->impl_->main) return false;
    GtkWidget* window = shell->impl_->main->window;
    if (!gtk_widget_get_visible(window) || !gtk_window_is_active(GTK_WINDOW(window))) return false;
    shell->impl_->main_show_pending = false;
    gtk_widget_hide(window);
    return true;
  });
  return hidden.value_or(false);
}

void Shell::place_overlay() {
  std::weak_ptr<Shell> weak = weak_from_this();
  if (impl_->options.wayland) {
    // Asked here, off the main loop: the compositor's answer may take a while.
    auto area = wayland::focused_output_area();
    post_to_main([weak, area] {
      auto shell = weak.lock();
      if (shell && shell->impl_->overlay && shell->impl_->layer) {
        wayland::put_layer_overlay_on(GTK_WINDOW(shell->impl_->overlay->window), area);
      }
    });
    return;
  }
  post_to_main([weak] {
    auto shell = weak.lock();
    if (!shell || !shell->impl_->overlay) return;
    GtkWidget* window = shell->impl_->overlay->window;
    GdkDisplay* display = gtk_widget_get_display(window);
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
        gdk_device_get_position(pointer, nullptr, &x, &y);
      }
    }
    std::vector<ScreenRect> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle r;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
      monitors.push_back({r.x, r.y, r.width, r.height});
    }
    auto area = overlay_area_for_pointer(monitors, x, y);
    if (!area) return;
    gtk_window_move(GTK_WINDOW(window), area->x, area->y);
    gtk_window_resize(GTK_WINDOW(window), area->width, area->height);
    if (GdkWindow* gdk_window = gtk_widget_get_window(window)) gdk_window_raise(gdk_window);
  });
}

void Shell::set_overlay_shown(bool shown) {
  std::weak_ptr<Shell> weak = weak_from_this();
  post_to_main([weak, shown] {
    auto shell = weak.lock();
    if (!shell || !shell->impl_->overlay) return;
    Impl& impl = *shell->impl_;
    impl.overlay_wanted = shown;
    if (shown) {
      if (impl.layer && !impl.hud_active()) return;  // maps with the next dictation
      gtk_widget_show(impl.overlay->window);
    } else {
      gtk_widget_hide(impl.overlay->window);
    }
  });
}

int Shell::run() {
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  return impl_->exit_code;
}

void Shell::quit(int code) {
  if (!impl_->loop_running) std::exit(code);
  std::weak_ptr<Shell> weak = weak_from_this();
  post_to_main([weak, code] {
    auto shell = weak.lock();
    if (!shell) return;
    shell->impl_->exit_code = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace parloo::desktop
