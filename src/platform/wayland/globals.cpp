#include "platform/wayland/globals.h"

#include <wayland-client.h>

#include <algorithm>

namespace parloo::desktop::wayland {

namespace {

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  static_cast<std::vector<std::string>*>(data)->push_back(interface ? interface : "");
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

}  // namespace

Result<std::vector<std::string>> compositor_globals() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return make_error("cannot connect to the Wayland compositor");
  std::vector<std::string> interfaces;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &interfaces);
  int sent = wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (sent < 0) return make_error("the Wayland compositor closed the connection");
  return interfaces;
}

bool offers_paste_protocols(const std::vector<std::string>& interfaces) {
  auto has = [&](std::string_view name) { return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end(); };
  return has("zwp_virtual_keyboard_manager_v1") &&
         (has("zwlr_data_control_manager_v1") || has("ext_data_control_manager_v1"));
}

}  // namespace parloo::desktop::wayland
