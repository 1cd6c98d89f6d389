#include "platform/x11/x11_keys.h"
#include "platform/x11/x11_errors.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>

// Xlib defines Status and Bool as macros; this code means its own.
#undef Status
#undef Bool

namespace parloo::desktop {

KeyTranslation translate_keysym(unsigned long keysym) {
  using namespace mac_keys;
  switch (keysym) {
    case XK_Control_L: return {true, kLeftControl, kLeftControlBit | kControlMask};
    case XK_Control_R: return {true, kRightControl, kRightControlBit | kControlMask};
    case XK_Shift_L: return {true, kLeftShift, kLeftShiftBit | kShiftMask};
    case XK_Shift_R: return {true, kRightShift, kRightShiftBit | kShiftMask};
    case XK_Alt_L:
    case XK_Meta_L: return {true, kLeftOption, kLeftOptionBit | kOptionMask};
    // The right Alt key is Alt_R, or AltGr (ISO_Level3_Shift) on layouts
    // that use it for a third level.
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
    case XK_Mode_switch: return {true, kRightOption, kRightOptionBit | kOptionMask};
    case XK_Super_L: return {true, kLeftCommand, kLeftCommandBit | kCommandMask};
    case XK_Super_R: return {true, kRightCommand, kRightCommandBit | kCommandMask};
    case XK_Caps_Lock: return {true, kCapsLock, 0};
    case XK_Hyper_L:
    case XK_Hyper_R:
    case XK_ISO_Level5_Shift:
    case XK_Num_Lock: return {true, kOtherKey, 0};
    default: return {};
  }
}

uint64_t ModifierFlags::update(unsigned keycode, uint64_t bits, bool pressed) {
  if (keycode < 256) held_bits_[keycode] = pressed ? bits : 0;
  return flags();
}

uint64_t ModifierFlags::held_bits(unsigned keycode) const {
  return keycode < 256 ? held_bits_[keycode] : 0;
}

uint64_t ModifierFlags::flags() const {
  uint64_t out = 0;
  for (uint64_t bits : held_bits_) out |= bits;
  return out;
}

struct KeyListener::Impl {
  Display* display = nullptr;
  int xi_minor = 2;
  int xi_opcode = 0;
  int stop_fd = -1;
  std::thread thread;
  HotkeySender events;

  void run();
};

namespace {

Status open_listener(KeyListener::Impl& impl) {
  impl.display = XOpenDisplay(nullptr);
  if (!impl.display) return make_error(kNoKeyListenerMessage);
  keep_x_errors(impl.display);
  int event = 0, error = 0;
  // From 2.1 on, the server sends raw events to every client that selected
  // them even while another client grabs the keyboard (an open menu); a 2.0
  // client gets none then and would miss the release.
  int major = 2, minor = impl.xi_minor;
  if (!XQueryExtension(impl.display, "XInputExtension", &impl.xi_opcode, &event, &error) ||
      XIQueryVersion(impl.display, &major, &minor) != Success || major < 2) {
    return make_error(kNoKeyListenerMessage);
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  if (XISelectEvents(impl.display, DefaultRootWindow(impl.display), &mask, 1) != Success) {
    return make_error(kNoKeyListenerMessage);
  }
  if (take_x_error(impl.display) != 0) return make_error(kNoKeyListenerMessage);
  impl.stop_fd = eventfd(0, EFD_CLOEXEC);
  if (impl.stop_fd < 0) return make_error("could not create the key listener's wake-up descriptor");
  return {};
}

using Clock = std::chrono::steady_clock;
// While a modifier is held, how often the key state is read back from the
// server to catch a release that never arrived as an event.
constexpr std::chrono::milliseconds kHeldKeyCheck{200};

bool any_modifier_held(const ModifierFlags& modifiers) { return modifiers.flags() != 0; }

// Modifiers the listener holds but the server reports up: their release was
// not delivered (a grab by a client the server hides raw events for, or a
// lost connection state). Each one is released as if its event had come.
void release_keys_found_up(Display* display, ModifierFlags& modifiers, HotkeyStateMachine& machine) {
  char keys[32];
  XQueryKeymap(display, keys);
  for (unsigned keycode = 8; keycode < 256; ++keycode) {
    if (modifiers.held_bits(keycode) == 0) continue;
    if (keys[keycode / 8] & (1 << (keycode % 8))) continue;
    KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
    KeyTranslation key = translate_keysym(keysym);
    uint64_t flags = modifiers.update(keycode, 0, false);
    machine.handle(KeyEventKind::FlagsChanged, key.key_code, flags, Clock::now());
  }
}

}  // namespace

void KeyListener::Impl::run() {
  // The sender goes with the thread, so the controller sees the channel close.
  HotkeyStateMachine machine(std::move(events), x11_hotkey_table());
  ModifierFlags modifiers;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  auto next_check = Clock::now() + kHeldKeyCheck;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode ||
          !XGetEventData(display, cookie)) {
        continue;
      }
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        auto now = std::chrono::steady_clock::now();
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        bool pressed = cookie->evtype == XI_RawKeyPress;
        unsigned keycode = static_cast<unsigned>(raw->detail);
        // Keys by keysym at the base level, so the layout decides which key
        // is the right Alt or right Control.
        KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
        KeyTranslation key = translate_keysym(keysym);
        if (key.modifier) {
          uint64_t flags = modifiers.update(keycode, key.flag_bits, pressed);
          machine.handle(KeyEventKind::FlagsChanged, key.key_code, flags, now);
        } else if (pressed) {
          machine.handle(KeyEventKind::KeyDown, key.key_code, modifiers.flags(), now);
        } else {
          machine.handle(KeyEventKind::Other, key.key_code, modifiers.flags(), now);
        }
      }
      XFreeEventData(display, cookie);
    }
    int timeout_ms = -1;
    if (any_modifier_held(modifiers)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - Clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    } else {
      next_check = Clock::now() + kHeldKeyCheck;
    }
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & (POLLERR | POLLHUP)) break;
    if (any_modifier_held(modifiers) && Clock::now() >= next_check) {
      release_keys_found_up(display, modifiers, machine);
      next_check = Clock::now() + kHeldKeyCheck;
    }
  }
}

KeyListener::KeyListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KeyListener::~KeyListener() {
  if (impl_->thread.joinable()) {
    uint64_t one = 1;
    (void)!write(impl_->stop_fd, &one, sizeof one);
    impl_->thread.join();
  }
  if (impl_->stop_fd >= 0) close(impl_->stop_fd);
  if (impl_->display) XCloseDisplay(impl_->display);
}

Result<std::unique_ptr<KeyListener>> KeyListener::start(HotkeySender events, int xinput_minor) {
  auto impl = std::make_unique<Impl>();
  impl->events = std::move(events);
  impl->xi_minor = xinput_minor;
  Status opened = open_listener(*impl);
  std::unique_ptr<KeyListener> listener(new KeyListener(std::move(impl)));
  if (!opened) return opened.error();
  Impl* raw = listener->impl_.get();
  raw->thread = std::thread([raw] { raw->run(); });
  return listener;
}

void start_key_listener_or_log(HotkeySender events) {
  auto listener = KeyListener::start(std::move(events));
  if (!listener) {
    log_line("[hotkey]", listener.error().message);
    return;
  }
  // Lives for the rest of the process, like the thread it runs.
  (void)listener->release();
}

}  // namespace parloo::desktop
