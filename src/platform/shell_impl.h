// The shell's parts share this: the windows' views and the shell's state.
// Only the shell's own files (shell, web_bridge, overlay_window) include it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace parloo::desktop {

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

  // A web view for the window of this label, its page bridged (web_bridge);
  // related: a view whose web process it shares.
  std::unique_ptr<View> make_view(const std::string& label, WebKitWebView* related);
  // The see-through overlay window (overlay_window), its page not yet loaded.
  void create_overlay_window();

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

// web_bridge: the page scheme, where a view may navigate, and its commands.
void serve_page_file(WebKitURISchemeRequest* request, gpointer impl);
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer view);

// overlay_window: the overlay page's report of its boxes, for the shape.
void add_shape_reporter(WebKitUserContentManager* content, Shell::Impl* impl);

}  // namespace parloo::desktop
