// A keyboard for the KDE tests: KWin's fake-input protocol, which KWin grants
// only to a program named by a desktop file's X-KDE-Wayland-Interfaces. Its
// keys go through KWin's own input path (kglobalaccel, the portal), as a real
// keyboard's do. Reads "key <evdev code> <1|0>" lines, answers "OK" once KWin
// has the key; prints "READY" when bound, "DENIED" when KWin withheld it.
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "fake-input-client-protocol.h"

namespace {

org_kde_kwin_fake_input* fake_input = nullptr;

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
    fake_input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
  }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistry = {on_global, on_global_remove};

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::puts("NO-DISPLAY");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, nullptr);
  wl_display_roundtrip(display);
  if (!fake_input) {
    std::puts("DENIED");
    return 2;
  }
  org_kde_kwin_fake_input_authenticate(fake_input, "parloo tests", "key presses for the tests");
  wl_display_roundtrip(display);
  std::puts("READY");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    unsigned code = 0, pressed = 0;
    if (std::sscanf(line.c_str(), "key %u %u", &code, &pressed) != 2) {
      std::puts("BAD");
    } else {
      org_kde_kwin_fake_input_keyboard_key(fake_input, code, pressed ? 1 : 0);
      if (wl_display_roundtrip(display) < 0) return 3;
      std::puts("OK");
    }
    std::fflush(stdout);
  }
  wl_display_disconnect(display);
  return 0;
}
