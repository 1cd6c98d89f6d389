// The overlay window: a see-through window over the whole monitor showing the
// overlay page (X11: an override-redirect popup, shaped to the page's boxes
// without a compositing manager; Wayland: a layer surface mapped only while
// the page shows something), and its placement on the monitor in use.
#include <cstdint>

#include "platform/main_thread.h"
#include "platform/shell_impl.h"
#include "platform/wayland/focused_app.h"
#include "platform/wayland/layer_overlay.h"
#include "platform/x11/overlay_shape.h"

namespace parloo::desktop {

std::optional<ScreenRect> overlay_area_for_pointer(const std::vector<ScreenRect>& monitors, int x, int y) {
  if (monitors.empty()) return std::nullopt;
  for (const auto& m : monitors) {
    if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return m;
  }
  return monitors.front();
}

namespace {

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

gboolean clear_to_transparent(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

void on_composited_changed(GdkScreen*, gpointer data) {
  static_cast<Shell::Impl*>(data)->update_overlay_mode();
}

}  // namespace

void add_shape_reporter(WebKitUserContentManager* content, Shell::Impl* impl) {
  g_signal_connect(content, "script-message-received::parlooShape", G_CALLBACK(on_shape_message), impl);
  webkit_user_content_manager_register_script_message_handler(content, "parlooShape");
  WebKitUserScript* script = webkit_user_script_new(kShapeReporter.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void Shell::Impl::create_overlay_window() {
  // "overlay": a see-through popup (override-redirect, so no window manager
  // frames, focuses or stacks it under others) that takes no input at all;
  // on Wayland a layer surface of the overlay layer.
  overlay = make_view("overlay", main->web_view);
  GtkWidget* overlay_window = gtk_window_new(options.wayland ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
  overlay->window = overlay_window;
  if (options.wayland) {
    layer = wayland::make_layer_overlay(GTK_WINDOW(overlay_window));
    if (!layer) {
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
  if (!options.wayland) {
    gtk_window_set_keep_above(GTK_WINDOW(overlay_window), TRUE);
    gtk_window_stick(GTK_WINDOW(overlay_window));
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(overlay_window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(overlay_window), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(overlay_window), 800, 600);
    gtk_window_move(GTK_WINDOW(overlay_window), 0, 0);
  }
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(overlay->web_view, &clear);
  gtk_container_add(GTK_CONTAINER(overlay_window), GTK_WIDGET(overlay->web_view));
  cairo_region_t* no_input = cairo_region_create();
  gtk_widget_input_shape_combine_region(overlay_window, no_input);
  cairo_region_destroy(no_input);
  g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
  update_overlay_mode();
  // The layer surface maps when a dictation starts (overlay_hud); its page
  // loads and runs unmapped meanwhile.
  if (options.wayland) {
    gtk_widget_show(GTK_WIDGET(overlay->web_view));
  } else {
    gtk_widget_show_all(overlay_window);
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

}  // namespace parloo::desktop
