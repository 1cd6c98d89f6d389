// The XInput2 key listener under a private X server, driven by XTest key
// events: hold, tap, double tap, cancel, left and right keys, unlock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "desktop_harness.h"
#include "keys/hotkey.h"
#include "platform/x11/x11_keys.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>

using namespace parloo;
using namespace parloo::desktop;
using namespace parloo::testing;

namespace {

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    publish_hotkey(Hotkey::Fn);
    unlock_requested().store(0);
    auto channel = make_hotkey_channel();
    rx_ = std::move(channel.receiver);
    auto started = KeyListener::start(std::move(channel.sender));
    ASSERT_TRUE(started.ok()) << started.error().message;
    listener_ = std::move(*started);
  }

  // Events that arrive until none came for `quiet`.
  std::string events(std::chrono::milliseconds quiet = 300ms) {
    std::string out;
    for (;;) {
      auto got = rx_.recv_for(quiet);
      if (got.outcome != HotkeyReceiver::Outcome::Event) return out;
      if (!out.empty()) out += ' ';
      out += hotkey_event_name(got.event);
    }
  }

  DesktopSession session_;
  InputSender keys_;
  HotkeyReceiver rx_;
  std::unique_ptr<KeyListener> listener_;
};

}  // namespace

TEST_F(Listener, HoldingRightControlPressesAndReleases) {
  keys_.key("Control_R", true);
  std::this_thread::sleep_for(400ms);
  keys_.key("Control_R", false);
  EXPECT_EQ(events(), "Pressed Released");
}

TEST_F(Listener, LeftTwinsAndOtherModifiersProduceNothing) {
  keys_.tap("Control_L", 100ms);
  keys_.tap("Shift_R", 100ms);
  keys_.tap("Alt_R", 100ms);
  EXPECT_EQ(events(), "");
}

TEST_F(Listener, EachChoiceListensToItsOwnRightHandKey) {
  struct Case {
    Hotkey hotkey;
    const char* right;
    const char* left;
  } cases[] = {{Hotkey::RightOption, "Alt_R", "Alt_L"},
               {Hotkey::RightCommand, "Super_R", "Super_L"},
               {Hotkey::RightControl, "Control_R", "Control_L"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.right);
    publish_hotkey(c.hotkey);
    keys_.tap(c.left, 400ms);
    EXPECT_EQ(events(), "");
    keys_.tap(c.right, 400ms);
    EXPECT_EQ(events(), "Pressed Released");
  }
}

TEST_F(Listener, ALetterWhileHeldCancelsOnceAndShiftDoesNot) {
  keys_.key("Control_R", true);
  keys_.tap("Shift_L", 50ms);
  EXPECT_EQ(events(), "Pressed");
  keys_.tap("a", 30ms);
  keys_.tap("b", 30ms);
  keys_.key("Control_R", false);
  EXPECT_EQ(events(), "Cancelled");
}

TEST_F(Listener, DoubleTapLocksUntilTheNextTap) {
  keys_.tap("Control_R", 30ms);
  std::this_thread::sleep_for(60ms);
  keys_.tap("Control_R", 30ms);
  EXPECT_EQ(events(), "Pressed Released Pressed Locked");
  // Typing while hands-free produces nothing.
  keys_.tap("x", 30ms);
  EXPECT_EQ(events(), "");
  keys_.tap("Control_R", 30ms);
  EXPECT_EQ(events(), "Released");
}

TEST_F(Listener, TapsFarApartDoNotLock) {
  keys_.tap("Control_R", 30ms);
  std::this_thread::sleep_for(1500ms);
  keys_.tap("Control_R", 30ms);
  EXPECT_EQ(events(), "Pressed Released Pressed Released");
}

TEST_F(Listener, UnlockRequestTurnsTheNextPressIntoANewHold) {
  keys_.tap("Control_R", 30ms);
  std::this_thread::sleep_for(60ms);
  keys_.tap("Control_R", 30ms);
  EXPECT_EQ(events(), "Pressed Released Pressed Locked");
  request_unlock();
  keys_.key("Control_R", true);
  EXPECT_EQ(events(), "Pressed");
  keys_.key("Control_R", false);
  EXPECT_EQ(events(), "Released");
}

// Another client grabs the keyboard while the key is held (a menu opens) and
// the key goes up during the grab. A listener on XInput 2.2 gets the raw
// release anyway; one on 2.0 gets no raw events during the grab and finds
// the key up when it reads the key state back.
TEST(ListenerUnderAGrab, AReleaseDuringAnotherClientsGrabStillArrives) {
  for (int minor : {2, 0}) {
    SCOPED_TRACE("XInput 2." + std::to_string(minor));
    DesktopSession session;
    InputSender keys;
    publish_hotkey(Hotkey::Fn);
    unlock_requested().store(0);
    auto channel = make_hotkey_channel();
    auto started = KeyListener::start(std::move(channel.sender), minor);
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto events = [&] {
      std::string out;
      while (true) {
        auto got = channel.receiver.recv_for(1000ms);
        if (got.outcome != HotkeyReceiver::Outcome::Event) return out;
        if (!out.empty()) out += ' ';
        out += hotkey_event_name(got.event);
      }
    };

    keys.key("Control_R", true);
    EXPECT_EQ(events(), "Pressed");
    Display* menu = XOpenDisplay(nullptr);
    ASSERT_TRUE(menu);
    ASSERT_EQ(XGrabKeyboard(menu, DefaultRootWindow(menu), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(menu, False);
    keys.key("Control_R", false);
    EXPECT_EQ(events(), "Released");
    XUngrabKeyboard(menu, CurrentTime);
    XCloseDisplay(menu);
    started->reset();
  }
}

// X11 with compositor binds: hands-free started by the binds is stopped at
// the maximum length, the paste's own Ctrl+V reaches the real listener, and
// the user's next bind press is a new hold, not swallowed.
TEST(ListenerAndBinds, ThePastesCtrlVLeavesTheBindsUnlockToThem) {
  DesktopSession session;
  InputSender keys;
  publish_hotkey(Hotkey::Fn);
  unlock_requested().store(0);
  auto channel = make_hotkey_channel();
  HotkeyStateMachine binds(channel.sender, x11_hotkey_table());
  auto started = KeyListener::start(std::move(channel.sender));
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto events = [&] {
    std::string out;
    while (true) {
      auto got = channel.receiver.recv_for(500ms);
      if (got.outcome != HotkeyReceiver::Outcome::Event) return out;
      if (!out.empty()) out += ' ';
      out += hotkey_event_name(got.event);
    }
  };
  auto t = std::chrono::steady_clock::now();
  binds.handle_bind(BindEvent::Press, t);
  binds.handle_bind(BindEvent::Release, t + 100ms);
  binds.handle_bind(BindEvent::Press, t + 300ms);
  binds.handle_bind(BindEvent::Release, t + 400ms);
  EXPECT_EQ(events(), "Pressed Released Pressed Locked");
  request_unlock();
  keys.key("Control_L", true);
  keys.tap("v", 20ms);
  keys.key("Control_L", false);
  keys.sync();
  EXPECT_EQ(events(), "");  // the listener has heard the paste by now
  binds.handle_bind(BindEvent::Press, std::chrono::steady_clock::now());
  EXPECT_EQ(events(), "Pressed");
  binds.handle_bind(BindEvent::Release, std::chrono::steady_clock::now());
  EXPECT_EQ(events(), "Released");
  started->reset();
  unlock_requested().store(0);
}

TEST(ListenerStart, WithoutADisplayItFailsWithTheHotkeyMessage) {
  const char* saved = std::getenv("DISPLAY");
  std::string display = saved ? saved : "";
  setenv("DISPLAY", ":4095", 1);
  auto channel = make_hotkey_channel();
  auto started = KeyListener::start(std::move(channel.sender));
  if (saved) setenv("DISPLAY", display.c_str(), 1);
  else unsetenv("DISPLAY");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, kNoKeyListenerMessage);
  // The sending end went with the failed listener: the controller sees the
  // channel closed.
  EXPECT_EQ(channel.receiver.recv_for(100ms).outcome, HotkeyReceiver::Outcome::Closed);
}

TEST(KeyTranslation, ModifiersBecomeFlagsChangesWithTheirBits) {
  using namespace mac_keys;
  ModifierFlags flags;
  KeyTranslation right_control = translate_keysym(0xffe4 /* Control_R */);
  EXPECT_TRUE(right_control.modifier);
  EXPECT_EQ(right_control.key_code, kRightControl);
  EXPECT_EQ(flags.update(105, right_control.flag_bits, true), kRightControlBit | kControlMask);
  KeyTranslation left_control = translate_keysym(0xffe3 /* Control_L */);
  EXPECT_EQ(flags.update(37, left_control.flag_bits, true), kRightControlBit | kLeftControlBit | kControlMask);
  EXPECT_EQ(flags.update(105, right_control.flag_bits, false), kLeftControlBit | kControlMask);
  // AltGr counts as the right Alt key.
  EXPECT_EQ(translate_keysym(0xfe03 /* ISO_Level3_Shift */).key_code, kRightOption);
  EXPECT_FALSE(translate_keysym('a').modifier);
}
