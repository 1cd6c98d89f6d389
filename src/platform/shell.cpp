// The shell's windows and life: the web context and settings, the views of
// both windows, the "main" window (shown once its page has loaded, hidden on
// close, stepping aside for a paste) and the main loop. The overlay window is
// in overlay_window.cpp, the pages' bridge in web_bridge.cpp.
#include "platform/shell.h"
#include "platform/linux_system.h"
#include "platform/main_thread.h"
#include "platform/shell_impl.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <cstdlib>

// Xlib defines Status and Bool as macros; this code means its own.
#undef Status
#undef Bool

namespace parloo::desktop {

namespace {

void on_title_changed(WebKitWebView* web_view, GParamSpec*, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (!view->impl->options.console_to_stdout) return;
  const char* title = webkit_web_view_get_title(web_view);
  g_print("[page %s] title: %s\n", view->label.c_str(), title ? title : "");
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

std::unique_ptr<View> Shell::Impl::make_view(const std::string& label, WebKitWebView* related) {
  auto view = std::make_unique<View>();
  view->label = label;
  view->impl = this;
  view->content = webkit_user_content_manager_new();
  g_signal_connect(view->content, "script-message-with-reply-received::parloo",
                   G_CALLBACK(on_script_message), view.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(view->content,
                                                                         "parloo", nullptr);
  if (label == "overlay") add_shape_reporter(view->content, this);
  GObject* object;
  WebKitSettings* view_settings = label == "overlay" ? overlay_settings : settings;
  if (related) {
    // The overlay shares the main view's web process. So while a paste
    // into the main page waits for the clipboard's owner, the overlay's
    // events wait too (they arrive late, in order, none lost).
    object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                   "user-content-manager", view->content, "settings",
                                   view_settings, nullptr));
  } else {
    object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", view->content, "settings",
                                   view_settings, "is-controlled-by-automation",
                                   options.allow_automation ? TRUE : FALSE, nullptr));
  }
  view->web_view = WEBKIT_WEB_VIEW(object);
  g_signal_connect(view->web_view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view->web_view, "notify::title", G_CALLBACK(on_title_changed), view.get());
  return view;
}

Status Shell::create_windows() {
  if (!on_main_thread()) return make_error("windows must be created on the GTK main thread");
  Impl& impl = *impl_;
  if (impl.main) return {};

  // "main": normal window with the window manager's title bar, hidden until
  // shown; closing it only hides it.
  impl.main = impl.make_view("main", nullptr);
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

  impl.create_overlay_window();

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
