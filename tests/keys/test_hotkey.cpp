// The hotkey state machine and channel, fed synthetic key events.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "keys/hotkey.h"

using namespace parloo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Takes what is queued without blocking and joins the names with spaces in order of arrival. The
// channel is empty afterwards, so the next call shows only what was sent since.
std::string drain(const HotkeyReceiver& rx) {
  std::string out;
  while (auto event = rx.try_recv()) {
    if (!out.empty()) out += ' ';
    out += hotkey_event_name(*event);
  }
  return out;
}

// Drives the machine like the macOS event tap would, with a fake clock.
class Keys : public ::testing::Test {
 protected:
  Keys() { reset(Hotkey::RightOption, mac_hotkey_table()); }
  // The published hotkey and the unlock flag are global to the process, so they are put back for
  // the tests that run after this one.
  ~Keys() override {
    publish_hotkey(Hotkey::Fn);
    unlock_requested().store(0);
  }

  // Swaps in a new channel and a new machine, so state and queued events of the old ones are gone.
  // It leaves flags_ and the clock as they are.
  void reset(Hotkey key, const HotkeyKeyTable& table) {
    publish_hotkey(key);
    unlock_requested().store(0);
    auto channel = make_hotkey_channel();
    rx_ = std::move(channel.receiver);
    machine_ = std::make_unique<HotkeyStateMachine>(std::move(channel.sender), table);
    // Taken from the table the machine got, so that down() and up() send the key code and flag
    // bits this machine looks for.
    key_ = table[static_cast<uint8_t>(key)];
  }

  // Counts from the fixed start, while after() moves on from the current instant.
  void at(std::chrono::nanoseconds t) { now_ = t0_ + t; }
  void after(std::chrono::nanoseconds d) { now_ += d; }

  // A modifier key reports press and release with the same FlagsChanged kind. Only its bit in the
  // flags tells them apart, so flags_ has to be updated before the event is sent.
  void down() { flags_ |= key_.flag_mask; machine_->handle(KeyEventKind::FlagsChanged, key_.key_code, flags_, now_); }
  void up() { flags_ &= ~key_.flag_mask; machine_->handle(KeyEventKind::FlagsChanged, key_.key_code, flags_, now_); }
  void modifier(uint16_t code, uint64_t bit, bool pressed) {
    flags_ = pressed ? (flags_ | bit) : (flags_ & ~bit);
    machine_->handle(KeyEventKind::FlagsChanged, code, flags_, now_);
  }
  void letter() { machine_->handle(KeyEventKind::KeyDown, 0 /* A */, flags_, now_); }
  // A tap: down at the current instant, up `held` later.
  void tap(std::chrono::nanoseconds held) { down(); after(held); up(); }
  std::string events() { return drain(rx_); }

  HotkeyReceiver rx_;
  std::unique_ptr<HotkeyStateMachine> machine_;
  HotkeyKey key_{};
  uint64_t flags_ = 0;
  // Declared before now_, which is initialised from it. From then on only at() and after() move
  // the time, so long holds cost no waiting.
  Clock::time_point t0_ = Clock::now();
  Clock::time_point now_ = t0_;
};

}  // namespace

TEST_F(Keys, HoldToTalkPressesAndReleases) {
  down();
  EXPECT_EQ(events(), "Pressed");
  after(2s);
  up();
  EXPECT_EQ(events(), "Released");
}

// Five key events make two hotkey events: the release before a press, the second press and the
// second release all add nothing.
TEST_F(Keys, RepeatedFlagsEventsWhileHeldAndStrayReleasesSendNothing) {
  up();
  down();
  down();
  after(1s);
  up();
  up();
  EXPECT_EQ(events(), "Pressed Released");
}

TEST_F(Keys, LeftTwinNeverCounts) {
  // The left key sets the generic Option bit as well, so a machine that looked at that bit alone
  // would take this for a press.
  modifier(mac_keys::kLeftOption, mac_keys::kLeftOptionBit | mac_keys::kOptionMask, true);
  modifier(mac_keys::kLeftOption, 0, false);
  EXPECT_EQ(events(), "");
  // The right key with the generic Option bit but without its own bit is a release.
  down();
  machine_->handle(KeyEventKind::FlagsChanged, key_.key_code, mac_keys::kOptionMask, now_);
  EXPECT_EQ(events(), "Pressed Released");
}

TEST_F(Keys, ShiftWhileHeldIsIgnoredButALetterCancelsOnce) {
  down();
  modifier(mac_keys::kLeftShift, mac_keys::kLeftShiftBit, true);
  modifier(mac_keys::kLeftShift, 0, false);
  EXPECT_EQ(events(), "Pressed");
  // The first letter gives up the press. The other two, and the release further down, find nothing
  // left to cancel or end.
  letter();
  letter();
  letter();
  EXPECT_EQ(events(), "Cancelled");
  after(50ms);
  up();
  EXPECT_EQ(events(), "");
  // The next press starts afresh and an interrupted press never arms a double tap.
  after(100ms);
  // The cancelled press lasted 50 ms and the gap is 100 ms, both short enough for a double tap.
  // Had that press armed the window, "Locked" would show up here.
  tap(1s);
  EXPECT_EQ(events(), "Pressed Released");
}

TEST_F(Keys, TypingWhileIdleOrHandsFreeSendsNothing) {
  letter();
  EXPECT_EQ(events(), "");
  tap(100ms);
  after(350ms);
  tap(100ms);
  EXPECT_EQ(events(), "Pressed Released Pressed Locked");
  // With the key held a letter means a shortcut and cancels; in hands-free mode the user may type,
  // so the recording goes on.
  letter();
  letter();
  EXPECT_EQ(events(), "");
}

TEST_F(Keys, DoubleTapLocksAndTheNextTapStops) {
  tap(100ms);
  after(350ms);
  // The lock comes on the second press itself, not on its release. First hold 100 ms, gap 350 ms:
  // both are within the limits.
  down();
  EXPECT_EQ(events(), "Pressed Released Pressed Locked");
  after(100ms);
  up();
  EXPECT_EQ(events(), "");
  after(5s);
  // Hands-free mode ends when the key goes down; the release that follows belongs to the same tap
  // and sends nothing.
  down();
  EXPECT_EQ(events(), "Released");
  after(100ms);
  up();
  EXPECT_EQ(events(), "");
  // Back to idle: a hold is a plain hold again.
  after(1s);
  tap(1s);
  EXPECT_EQ(events(), "Pressed Released");
}

// The first hold must be shorter than 300 ms, and the gap from its release to the next press at
// most 400 ms. The rows that differ by one nanosecond pin this down: 300 ms is already too long
// for a tap, while 400 ms is still in time.
TEST_F(Keys, DoubleTapWindowBoundaries) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds first_hold;
    std::chrono::nanoseconds gap;
    const char* expected;
  } cases[] = {
      {"gap 350 ms", 100ms, 350ms, "Pressed Released Pressed Locked"},
      {"gap 450 ms", 100ms, 450ms, "Pressed Released Pressed"},
      {"gap exactly 400 ms", 100ms, 400ms, "Pressed Released Pressed Locked"},
      {"gap 400 ms + 1 ns", 100ms, 400ms + 1ns, "Pressed Released Pressed"},
      {"first hold 300 ms", 300ms, 100ms, "Pressed Released Pressed"},
      {"first hold 299.999999 ms", 300ms - 1ns, 100ms, "Pressed Released Pressed Locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh machine, since the case before ends with its key down and perhaps in
    // hands-free mode.
    reset(Hotkey::RightOption, mac_hotkey_table());
    at(0ns);
    tap(c.first_hold);
    after(c.gap);
    down();
    EXPECT_EQ(events(), c.expected);
  }
}

TEST_F(Keys, ArmedWindowIsReplacedByTheNextRelease) {
  tap(100ms);  // arms
  after(450ms);
  tap(100ms);  // too late to lock, but arms afresh
  after(350ms);
  // In time from the start: release at 100 ms, press at 550 (gap 450, too late), release at 650,
  // press at 1000. The gap now counts from 650, which makes 350 ms and locks.
  down();
  EXPECT_EQ(events(), "Pressed Released Pressed Released Pressed Locked");
}

TEST_F(Keys, ALongHoldClearsTheArmedWindow) {
  tap(100ms);  // arms
  after(500ms);
  tap(1s);     // a hold: its release disarms
  after(100ms);
  // This press comes 100 ms after the last release, but that release ended a hold of 1 s. If the
  // window of the first tap were still consulted or the hold had armed one, this could lock.
  down();
  EXPECT_EQ(events(), "Pressed Released Pressed Released Pressed");
}

TEST_F(Keys, UnlockRequestLeavesHandsFreeModeAtTheNextKeyEvent) {
  tap(100ms);
  after(200ms);
  tap(100ms);
  EXPECT_EQ(events(), "Pressed Released Pressed Locked");
  // Only raises a flag and sends no event. The machine sees it at its next key event, so the press
  // below starts a recording with "Pressed" where it would otherwise end one with "Released".
  request_unlock();
  after(2s);
  down();
  EXPECT_EQ(events(), "Pressed");
  after(1s);
  up();
  EXPECT_EQ(events(), "Released");
  // Honoured once: hands-free mode started later ends at the next tap.
  after(1s);
  tap(100ms);
  after(200ms);
  tap(100ms);
  EXPECT_EQ(events(), "Pressed Released Pressed Locked");
  after(2s);
  down();
  // A request that was still pending would turn this press into "Pressed".
  EXPECT_EQ(events(), "Released");
}

TEST_F(Keys, UnlockIsConsumedByAnyKindOfEvent) {
  tap(100ms);
  after(200ms);
  tap(100ms);
  (void)events();
  request_unlock();
  // The event has nothing to do with the hotkey, yet it must use up the request.
  machine_->handle(KeyEventKind::Other, 0, 0, now_);
  after(1s);
  down();
  EXPECT_EQ(events(), "Pressed");
  after(1s);
  up();
  after(1s);
  tap(100ms);
  after(200ms);
  tap(100ms);
  after(2s);
  down();
  // The first "Released" ends the 1 s hold begun above, which is too long to arm. Then come the
  // two taps that lock, and the last press stops hands-free mode, as the request was used up long
  // before.
  EXPECT_EQ(events(), "Released Pressed Released Pressed Locked Released");
}

TEST_F(Keys, HotkeyChangeTakesEffectOnTheNextEventAndOutOfRangeReadsAsFn) {
  reset(Hotkey::RightCommand, mac_hotkey_table());
  using namespace mac_keys;
  // These events are written out by hand because key_ keeps describing the key given to reset(),
  // while this test changes the hotkey under a running machine.
  machine_->handle(KeyEventKind::FlagsChanged, kRightCommand, kRightCommandBit, now_);
  machine_->handle(KeyEventKind::FlagsChanged, kRightCommand, 0, now_ + 1s);
  EXPECT_EQ(events(), "Pressed Released");
  // The machine is not rebuilt: it has to look up the published key as events come in, so right
  // Command goes silent at once.
  publish_hotkey(Hotkey::RightControl);
  machine_->handle(KeyEventKind::FlagsChanged, kRightCommand, kRightCommandBit, now_ + 3s);
  machine_->handle(KeyEventKind::FlagsChanged, kRightCommand, 0, now_ + 4s);
  EXPECT_EQ(events(), "");
  // Stored directly, as no Hotkey value could put an out-of-range number there. The function key
  // then works as the hotkey.
  current_hotkey().store(7);
  machine_->handle(KeyEventKind::FlagsChanged, kFunction, kFunctionMask, now_ + 5s);
  machine_->handle(KeyEventKind::FlagsChanged, kFunction, 0, now_ + 6s);
  EXPECT_EQ(events(), "Pressed Released");
}

TEST_F(Keys, OnX11FnMeansRightControl) {
  reset(Hotkey::Fn, x11_hotkey_table());
  // The X11 table lists right Control's key code under Fn, so both settings react to the same
  // physical key.
  EXPECT_EQ(key_.key_code, mac_keys::kRightControl);
  tap(1s);
  EXPECT_EQ(events(), "Pressed Released");
  reset(Hotkey::RightControl, x11_hotkey_table());
  tap(1s);
  EXPECT_EQ(events(), "Pressed Released");
}

TEST(HotkeyChannel, ClosesWhenEverySenderIsGoneAfterDraining) {
  auto channel = make_hotkey_channel();
  // This copy keeps the channel open after the first sender is destroyed below, which is why the
  // second recv_for times out instead of reporting Closed.
  HotkeySender second = channel.sender;
  channel.sender.send(HotkeyEvent::Pressed);
  { HotkeySender moved = std::move(channel.sender); }
  EXPECT_EQ(channel.receiver.recv_for(10ms).outcome, HotkeyReceiver::Outcome::Event);
  EXPECT_EQ(channel.receiver.recv_for(10ms).outcome, HotkeyReceiver::Outcome::Timeout);
  // The last sender moves into the thread and goes away with it. Events sent before that must
  // still arrive, so the channel may report its end only once the queue is empty.
  std::thread producer([s = std::move(second)] {
    s.send(HotkeyEvent::Released);
    s.send(HotkeyEvent::Cancelled);
  });
  EXPECT_EQ(channel.receiver.recv(), HotkeyEvent::Released);
  EXPECT_EQ(channel.receiver.recv(), HotkeyEvent::Cancelled);
  producer.join();
  EXPECT_EQ(channel.receiver.recv(), std::nullopt);
  EXPECT_EQ(channel.receiver.recv_for(10ms).outcome, HotkeyReceiver::Outcome::Closed);
}

TEST(HotkeyChannel, SendingAfterTheReceiverIsGoneFailsQuietly) {
  auto channel = make_hotkey_channel();
  { HotkeyReceiver gone = std::move(channel.receiver); }
  // With nobody left to receive, send reports false; it neither throws nor blocks.
  EXPECT_FALSE(channel.sender.send(HotkeyEvent::Pressed));
}

TEST(HotkeyChannel, ManyProducersLoseNothing) {
  auto channel = make_hotkey_channel();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    // Each thread owns a copy of the sender, so the channel stays open until the last of them has
    // finished.
    producers.emplace_back([s = channel.sender] {
      for (int i = 0; i < 1000; ++i) s.send(HotkeyEvent::Locked);
    });
  }
  // Gives up the test's own sender. If it stayed, the channel would not close and the receive loop
  // below would wait for ever after the last event.
  channel.sender = HotkeySender();
  int count = 0;
  while (channel.receiver.recv()) ++count;
  // The receive loop ends only when the producers' senders are gone, so joining here is quick. 4
  // threads x 1000 events make the 4000 expected.
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 4000);
}

// Compositor binds hand over the configured key's press and release (and
// cancel) with the instant the user moved it; the same machine turns them
// into the same events a key listener's key events give.
TEST(BindEvents, HoldTapDoubleTapAndCancelThroughTheRealMachine) {
  // Steps are handed over in list order, which need not be the order of their times: a bind can be
  // delivered after a later one.
  struct Step {
    int at_ms;  // when the user's key moved, from the start of the case
    BindEvent event;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string events;
  };
  using enum BindEvent;
  // Take the row "hold, double tap, then the stopping press". 0 to 643 ms is a hold, too long to
  // arm. 1000 to 1068 is a tap of 68 ms and arms; the press at 1179 comes 111 ms later and locks.
  // Its release at 1308 sends nothing, the press at 1931 gives "Released", and the release at 1960
  // is silent. In the row with the overtaken press, the press at 0 arrives after the release at
  // 100 and is dropped, as otherwise the key would seem held with no release to come.
  const Case cases[] = {
      {"hold", {{0, Press}, {2000, Release}}, "Pressed Released"},
      {"key repeat while held", {{0, Press}, {50, Press}, {90, Press}, {1000, Release}}, "Pressed Released"},
      {"stray release", {{0, Release}}, ""},
      {"double tap locks, the next press stops",
       {{0, Press}, {100, Release}, {450, Press}, {550, Release}, {5000, Press}, {5100, Release}},
       "Pressed Released Pressed Locked Released"},
      {"hold, double tap, then the stopping press",
       {{0, Press}, {643, Release}, {1000, Press}, {1068, Release}, {1179, Press}, {1308, Release}, {1931, Press},
        {1960, Release}},
       "Pressed Released Pressed Released Pressed Locked Released"},
      {"first press too long for a tap", {{0, Press}, {400, Release}, {500, Press}, {600, Release}},
       "Pressed Released Pressed Released"},
      {"second press after the double-tap window", {{0, Press}, {100, Release}, {501, Press}, {601, Release}},
       "Pressed Released Pressed Released"},
      {"cancel while held, once", {{0, Press}, {500, Cancel}, {550, Cancel}, {600, Release}}, "Pressed Cancelled"},
      {"cancel while idle", {{0, Cancel}}, ""},
      {"cancel in hands-free mode is ignored",
       {{0, Press}, {100, Release}, {300, Press}, {400, Release}, {1000, Cancel}, {2000, Press}, {2100, Release}},
       "Pressed Released Pressed Locked Released"},
      {"a press overtaken by its release is dropped", {{100, Release}, {0, Press}, {1000, Press}, {1100, Release}},
       "Pressed Released"},
      {"toggle starts hands-free, the next toggle finishes", {{0, Toggle}, {3000, Toggle}},
       "Pressed Locked Released"},
      {"toggles 1 s apart are two dictations", {{0, Toggle}, {100, Toggle}, {1100, Toggle}, {1200, Toggle}},
       "Pressed Locked Released Pressed Locked Released"},
      {"cancel does not end a toggled dictation", {{0, Toggle}, {500, Cancel}, {1000, Toggle}},
       "Pressed Locked Released"},
      {"toggle finishes a double tap's hands-free mode; its last release is nothing",
       {{0, Press}, {100, Release}, {300, Press}, {1000, Toggle}, {1100, Release}},
       "Pressed Released Pressed Locked Released"},
      {"toggle while the key is held waits for the release", {{0, Press}, {500, Toggle}, {1000, Release}},
       "Pressed Released"},
  };
  // A bind carries no key code, so the outcome must be the same whichever hotkey is published.
  for (Hotkey hotkey : {Hotkey::Fn, Hotkey::RightCommand, Hotkey::RightOption, Hotkey::RightControl}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", hotkey " + std::to_string(static_cast<int>(hotkey)));
      publish_hotkey(hotkey);
      unlock_requested().store(0);
      auto channel = make_hotkey_channel();
      HotkeyStateMachine machine(std::move(channel.sender), x11_hotkey_table());
      const auto t0 = Clock::now();
      // The machine measures holds and gaps by the instant passed in, not by when the call is
      // made, so a case spanning seconds runs at once.
      for (const auto& step : c.steps) machine.handle_bind(step.event, t0 + std::chrono::milliseconds(step.at_ms));
      EXPECT_EQ(drain(channel.receiver), c.events);
    }
  }
  publish_hotkey(Hotkey::Fn);
}

// In an X11 session the key listener and the compositor binds (or the portal
// shortcut) each drive a state machine of their own on one channel, as the
// program wires them. Hands-free mode is started from one source (a double
// tap, or a toggle bind) and ended either by the controller at the maximum
// length or by the other source's key (a tap or a hold, which the controller
// takes as the end of the recording); the paste's own Ctrl+V may reach the
// listener before the user's next press, which comes from either source.
// That press starts a new hold every time.
TEST(HotkeySources, OnePressAfterAHandsFreeStopStartsAHold) {
  enum class Source { Listener, Binds };
  enum class Start { DoubleTap, Toggle };
  enum class End { Limit, OtherSourceTap, OtherSourceHold };
  auto name = [](Source source) { return source == Source::Listener ? "key listener" : "binds"; };
  auto end_name = [](End end) {
    switch (end) {
      case End::Limit: return "the maximum length";
      case End::OtherSourceTap: return "a tap from the other source";
      case End::OtherSourceHold: return "a hold from the other source";
    }
    return "?";
  };
  struct Begin {
    Source source;
    Start start;
  };
  // A toggle exists only as a bind event, so the listener has no toggle row. 3 beginnings x 3
  // endings x 2 paste settings x 2 next sources make 36 combinations.
  const Begin begins[] = {
      {Source::Listener, Start::DoubleTap}, {Source::Binds, Start::DoubleTap}, {Source::Binds, Start::Toggle}};
  publish_hotkey(Hotkey::RightControl);
  for (const Begin& begin : begins) {
    for (End end : {End::Limit, End::OtherSourceTap, End::OtherSourceHold}) {
      for (bool paste_heard : {false, true}) {
        for (Source next : {Source::Listener, Source::Binds}) {
          const Source started = begin.source;
          SCOPED_TRACE(std::string("hands-free from the ") + name(started) +
                       (begin.start == Start::Toggle ? " (toggle)" : " (double tap)") + ", ended by " +
                       end_name(end) + ", paste " + (paste_heard ? "heard" : "not heard") +
                       ", next press from the " + name(next));
          // The flag is shared by the whole process; a request left over from one combination
          // would change the start of the next.
          unlock_requested().store(0);
          auto channel = make_hotkey_channel();
          // Two machines with separate states feed one receiver: the listener gets a copy of the
          // sender and the binds take the original.
          HotkeyStateMachine listener(channel.sender, x11_hotkey_table());
          HotkeyStateMachine binds(std::move(channel.sender), x11_hotkey_table());
          const HotkeyKey key = x11_hotkey_table()[static_cast<uint8_t>(Hotkey::RightControl)];
          auto now = Clock::now();
          // Captures now by reference, so a press is stamped with the time as advanced so far.
          auto press = [&](Source source, bool down) {
            if (source == Source::Listener) {
              listener.handle(KeyEventKind::FlagsChanged, key.key_code, down ? key.flag_mask : 0, now);
            } else {
              binds.handle_bind(down ? BindEvent::Press : BindEvent::Release, now);
            }
          };
          auto tap = [&](Source source) {
            press(source, true);
            now += 100ms;
            press(source, false);
          };
          if (begin.start == Start::Toggle) {
            binds.handle_bind(BindEvent::Toggle, now);
            EXPECT_EQ(drain(channel.receiver), "Pressed Locked");
          } else {
            tap(started);
            now += 200ms;
            tap(started);
            EXPECT_EQ(drain(channel.receiver), "Pressed Released Pressed Locked");
          }
          now += 63s;
          // The source that did not start hands-free mode. Its own machine is idle, so its key
          // gives a plain "Pressed Released" while the other machine is the one that locked.
          const Source other = started == Source::Listener ? Source::Binds : Source::Listener;
          if (end == End::Limit) {
            // One request has to serve both machines, whichever of them is in hands-free mode, and
            // it puts nothing on the channel.
            request_unlock();  // the controller stops at the maximum length
            EXPECT_EQ(drain(channel.receiver), "");
          } else {
            // The controller ignores the press (a recording runs) and ends
            // the recording at the release.
            press(other, true);
            now += end == End::OtherSourceTap ? 100ms : 2s;
            press(other, false);
            EXPECT_EQ(drain(channel.receiver), "Pressed Released");
          }
          if (paste_heard) {
            using namespace mac_keys;
            // Left Control shares the generic Control bit with the hotkey, right Control, so this
            // also checks that the paste is not taken for a press of the hotkey.
            listener.handle(KeyEventKind::FlagsChanged, kLeftControl, kLeftControlBit | kControlMask, now);
            listener.handle(KeyEventKind::KeyDown, kOtherKey, kLeftControlBit | kControlMask, now);
            listener.handle(KeyEventKind::Other, kOtherKey, kLeftControlBit | kControlMask, now);
            listener.handle(KeyEventKind::FlagsChanged, kLeftControl, 0, now);
          }
          EXPECT_EQ(drain(channel.receiver), "");
          // 2 s is well past the 400 ms window, so a 100 ms tap that ended the recording can't
          // pair with the next press into a double tap.
          now += 2s;
          press(next, true);
          // A machine still in hands-free mode would answer with "Released" here, and the user
          // would have to press again to record.
          EXPECT_EQ(drain(channel.receiver), "Pressed");
          now += 1s;
          press(next, false);
          EXPECT_EQ(drain(channel.receiver), "Released");
        }
      }
    }
  }
  unlock_requested().store(0);
  publish_hotkey(Hotkey::Fn);
}

TEST(BindEvents, NamesAndTheInstantAcrossProcesses) {
  // Writing a name and parsing it back must give the same event, as the name is what stands for it
  // outside the program.
  for (BindEvent event : {BindEvent::Press, BindEvent::Release, BindEvent::Cancel, BindEvent::Toggle}) {
    EXPECT_EQ(parse_bind_event(bind_event_name(event)), event);
  }
  // Only the exact name counts: a capital letter or a trailing space is refused, not tidied up.
  for (const char* bad : {"", "Press", "down", "press "}) EXPECT_FALSE(parse_bind_event(bad)) << bad;

  const auto steady_now = Clock::now();
  // Only the difference of the two readings matters; it is taken off steady_now. 1'250'000'000 -
  // 1'000'000'000 ns gives 250 ms before now, and a negative age is held at zero so that no event
  // lies in the future.
  struct Case {
    int64_t at_ns;
    int64_t monotonic_now;
    std::chrono::nanoseconds before_now;
  };
  const Case cases[] = {
      {1'000'000'000, 1'250'000'000, 250ms},  // taken 250 ms ago
      {5, 5, 0ns},                             // just now
      {2'000'000'000, 1'000'000'000, 0ns},     // from the future: now
  };
  for (const auto& c : cases) {
    EXPECT_EQ(steady_from_monotonic(c.at_ns, c.monotonic_now, steady_now), steady_now - c.before_now) << c.at_ns;
  }
}

// The controller ends a hands-free dictation at its limit and asks for the
// unlock: the next toggle starts a new dictation instead of finishing none.
TEST(BindEvents, AToggleAfterTheRecordingLimitStartsANewDictation) {
  publish_hotkey(Hotkey::Fn);
  unlock_requested().store(false);
  auto channel = make_hotkey_channel();
  HotkeyStateMachine machine(std::move(channel.sender), x11_hotkey_table());
  const auto t0 = Clock::now();
  machine.handle_bind(BindEvent::Toggle, t0);
  EXPECT_EQ(drain(channel.receiver), "Pressed Locked");
  request_unlock();
  // Without the request this toggle would end the first dictation and give "Released".
  machine.handle_bind(BindEvent::Toggle, t0 + 1200s);
  EXPECT_EQ(drain(channel.receiver), "Pressed Locked");
  // The toggle has used up the request, so the one 10 s later finishes the new dictation in the
  // usual way.
  EXPECT_FALSE(unlock_requested().load());
  machine.handle_bind(BindEvent::Toggle, t0 + 1210s);
  EXPECT_EQ(drain(channel.receiver), "Released");
}
