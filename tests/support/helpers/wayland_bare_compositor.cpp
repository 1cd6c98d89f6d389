// A Wayland server offering a seat and nothing else: a compositor without
// the data-control and virtual-keyboard protocols. Listens on argv[1] (a
// socket name in XDG_RUNTIME_DIR) and prints "READY".
#include <wayland-server.h>

#include <cstdio>

namespace {

void bind_seat(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* resource = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  if (resource) wl_resource_set_implementation(resource, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  wl_display* display = wl_display_create();
  if (!display || wl_display_add_socket(display, argv[1]) != 0) return 1;
  wl_global_create(display, &wl_seat_interface, 1, nullptr, bind_seat);
  std::puts("READY");
  std::fflush(stdout);
  wl_display_run(display);
  wl_display_destroy(display);
  return 0;
}
