// A clipboard owner that never hands over one of its formats, for the
// Wayland paste tests: takes the selection through wlr data-control with
// "text/plain;charset=utf-8" (answered with argv[1]) and "application/x-stuck"
// (whose readers get an open pipe and nothing more). Prints "READY" once the
// selection is set.
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wlr-data-control-unstable-v1-client.h"

namespace {

zwlr_data_control_manager_v1* manager = nullptr;
wl_seat* seat = nullptr;
std::string text = "owner text";
std::vector<int> held;

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, "zwlr_data_control_manager_v1") == 0) {
    manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  } else if (std::strcmp(interface, "wl_seat") == 0 && !seat) {
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

void on_send(void*, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
  if (std::strcmp(type, "application/x-stuck") == 0) {
    held.push_back(fd);  // never written, never closed
    return;
  }
  (void)!write(fd, text.data(), text.size());
  close(fd);
}
void on_cancelled(void*, zwlr_data_control_source_v1*) {
  std::puts("CANCELLED");
  std::fflush(stdout);
}
const zwlr_data_control_source_v1_listener source_listener = {on_send, on_cancelled};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) text = argv[1];
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return 1;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, nullptr);
  wl_display_roundtrip(display);
  if (!manager || !seat) return 2;
  auto* device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
  auto* source = zwlr_data_control_manager_v1_create_data_source(manager);
  zwlr_data_control_source_v1_offer(source, "text/plain;charset=utf-8");
  zwlr_data_control_source_v1_offer(source, "application/x-stuck");
  zwlr_data_control_source_v1_add_listener(source, &source_listener, nullptr);
  zwlr_data_control_device_v1_set_selection(device, source);
  wl_display_roundtrip(display);
  std::puts("READY");
  std::fflush(stdout);
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}
