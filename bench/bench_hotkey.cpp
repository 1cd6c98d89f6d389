// The hotkey: the state machine's cost per key event, and the X11 listener's
// latency from an XTest key event to the event on the channel (private Xvfb).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "desktop_harness.h"
#include "keys/hotkey.h"
#include "platform/x11/x11_keys.h"

using namespace parloo;
using Clock = std::chrono::steady_clock;

static void BM_StateMachinePressRelease(benchmark::State& state) {
  publish_hotkey(Hotkey::RightOption);
  auto channel = make_hotkey_channel();
  HotkeyStateMachine machine(channel.sender, mac_hotkey_table());
  const HotkeyKey key = mac_hotkey_table()[static_cast<uint8_t>(Hotkey::RightOption)];
  auto now = Clock::now();
  for (auto _ : state) {
    now += std::chrono::seconds(1);
    machine.handle(KeyEventKind::FlagsChanged, key.key_code, key.flag_mask, now);
    now += std::chrono::seconds(1);
    machine.handle(KeyEventKind::FlagsChanged, key.key_code, 0, now);
    while (channel.receiver.try_recv()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_StateMachinePressRelease);

static void BM_StateMachineOtherKey(benchmark::State& state) {
  auto channel = make_hotkey_channel();
  HotkeyStateMachine machine(channel.sender, x11_hotkey_table());
  auto now = Clock::now();
  for (auto _ : state) machine.handle(KeyEventKind::KeyDown, mac_keys::kOtherKey, 0, now);
}
BENCHMARK(BM_StateMachineOtherKey);

// XTest key press (flushed) -> Pressed received from the channel.
static void BM_ListenerLatency(benchmark::State& state) {
  parloo::testing::DesktopSession session;
  publish_hotkey(Hotkey::RightControl);
  auto channel = make_hotkey_channel();
  auto listener = desktop::KeyListener::start(channel.sender);
  channel.sender = HotkeySender();
  if (!listener) {
    state.SkipWithError(listener.error().message.c_str());
    return;
  }
  parloo::testing::InputSender keys;
  for (auto _ : state) {
    auto start = Clock::now();
    keys.key("Control_R", true);
    auto pressed = channel.receiver.recv_for(std::chrono::seconds(5));
    auto end = Clock::now();
    keys.key("Control_R", false);
    (void)channel.receiver.recv_for(std::chrono::seconds(5));
    if (pressed.outcome != HotkeyReceiver::Outcome::Event || pressed.event != HotkeyEvent::Pressed) {
      state.SkipWithError("no Pressed event");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    // Taps further apart than the double-tap window.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
  }
}
BENCHMARK(BM_ListenerLatency)->UseManualTime()->Iterations(60)->Unit(benchmark::kMicrosecond);
