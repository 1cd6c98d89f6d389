#include "platform/wayland/virtual_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client.h"

namespace parloo::desktop::wayland {

Result<Keymap> compile_default_keymap() {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return make_error("xkbcommon could not start");
  xkb_rule_names names{};
  names.layout = "us";
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) {
    xkb_context_unref(context);
    return make_error("xkbcommon could not compile the \"us\" keymap");
  }
  Keymap result;
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (text) result.text = text;
  std::free(text);
  const xkb_mod_index_t control = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
  const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
  if (control != XKB_MOD_INVALID) result.control_mask = 1u << control;
  if (shift != XKB_MOD_INVALID) result.shift_mask = 1u << shift;
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
    const xkb_keysym_t* syms = nullptr;
    int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
    if (count == 1 && syms[0] == XKB_KEY_v) {
      result.v_key = code - 8;  // xkb codes are evdev codes + 8
      break;
    }
  }
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  if (result.text.empty() || !result.control_mask || !result.shift_mask || !result.v_key) {
    return make_error("the \"us\" keymap has no Control, Shift or V");
  }
  return result;
}

Result<std::unique_ptr<VirtualKeyboard>> VirtualKeyboard::create(Connection& connection,
                                                                  std::chrono::milliseconds settle) {
  auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
      connection.bind("zwp_virtual_keyboard_manager_v1", &zwp_virtual_keyboard_manager_v1_interface, 1));
  if (!manager || !connection.seat()) return std::unique_ptr<VirtualKeyboard>();
  auto keymap = compile_default_keymap();
  if (!keymap) return keymap.error();

  // The keymap travels as a file: a sealed-size memfd with the text and its NUL.
  int fd = ::memfd_create("parloo-keymap", MFD_CLOEXEC);
  if (fd < 0) return make_error("no memory file for the keymap");
  const size_t size = keymap->text.size() + 1;
  if (::write(fd, keymap->text.c_str(), size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return make_error("could not write the keymap");
  }
  std::unique_ptr<VirtualKeyboard> keyboard(new VirtualKeyboard());
  keyboard->connection_ = &connection;
  keyboard->keymap_ = std::move(*keymap);
  keyboard->keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, connection.seat());
  zwp_virtual_keyboard_v1_keymap(keyboard->keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                 static_cast<uint32_t>(size));
  ::close(fd);
  zwp_virtual_keyboard_manager_v1_destroy(manager);
  if (!connection.roundtrip(std::chrono::seconds(2))) return make_error("the Wayland compositor did not answer");
  keyboard->ready_at_ = std::chrono::steady_clock::now() + settle;
  return keyboard;
}

VirtualKeyboard::~VirtualKeyboard() {
  if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
}

uint32_t VirtualKeyboard::now_ms() const {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void VirtualKeyboard::paste_shortcut(bool shift) {
  const uint32_t mods = keymap_.control_mask | (shift ? keymap_.shift_mask : 0);
  zwp_virtual_keyboard_v1_modifiers(keyboard_, mods, 0, 0, 0);
  zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), keymap_.v_key, WL_KEYBOARD_KEY_STATE_PRESSED);
  zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), keymap_.v_key, WL_KEYBOARD_KEY_STATE_RELEASED);
  zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
  wl_display_flush(connection_->display());
}

}  // namespace parloo::desktop::wayland
