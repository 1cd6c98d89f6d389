// Paste on X11: from the paste call to the Ctrl+V keystroke posted (the 25 ms
// settle included), with the GTK clipboard on its own main thread, the user's
// clipboard held by xclip and a focused target that fetches the text.
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "paste/clipboard.h"
#include "desktop_harness.h"
#include "platform/main_thread.h"
#include "platform/x11/x11_paste.h"

using namespace parloo;
using namespace parloo::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Notes when the keystroke has been posted.
class Timed : public ClipboardBackend {
 public:
  explicit Timed(std::shared_ptr<ClipboardBackend> inner) : inner_(std::move(inner)) {}
  bool available() override { return inner_->available(); }
  SavedClipboard save() override { return inner_->save(); }
  Result<uint64_t> write_text(const std::string& text) override { return inner_->write_text(text); }
  bool holds(uint64_t mark) override { return inner_->holds(mark); }
  Status restore(const SavedClipboard& saved) override { return inner_->restore(saved); }
  void post_paste_keystroke() override {
    inner_->post_paste_keystroke();
    posted = Clock::now();
  }
  Clock::time_point posted;

 private:
  std::shared_ptr<ClipboardBackend> inner_;
};

}  // namespace

static void BM_PasteCallToKeystrokePosted(benchmark::State& state) {
  DesktopSession session;
  Child target = session.start({helper_path("desktop_paste_target")}, "target.log");
  auto ready = target.wait_for_line("READY ", std::chrono::seconds(30));
  if (!ready) {
    state.SkipWithError("no paste target");
    return;
  }
  InputSender input;
  input.focus(std::stoul(ready->substr(6)));
  Child copier = session.start({"sh", "-c", "printf X | xclip -quiet -selection clipboard -i"}, "xclip.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // GTK's main loop on a thread of its own (it becomes the main thread).
  std::atomic<bool> ready_loop{false};
  std::thread gtk([&] {
    int argc = 0;
    char** argv = nullptr;
    if (!desktop::init_gtk(&argc, &argv)) return;
    ready_loop = true;
    gtk_main();
  });
  while (!ready_loop) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  desktop::X11ClipboardLimits limits;
  limits.delivery_wait = std::chrono::milliseconds(0);  // measure to the post itself
  auto timed = std::make_shared<Timed>(desktop::make_x11_clipboard_backend(limits));
  auto delivery = PasteDelivery::create(timed);
  for (auto _ : state) {
    auto start = Clock::now();
    auto status = delivery->paste("x");
    if (!status) {
      state.SkipWithError(status.error().message.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(timed->posted - start).count());
    // One dictation at a time: let the restore run before the next paste.
    delivery->wait_for_restores(std::chrono::seconds(5));
  }
  delivery->wait_for_restores(std::chrono::seconds(5));
  desktop::post_to_main([] { gtk_main_quit(); });
  gtk.join();
}
BENCHMARK(BM_PasteCallToKeystrokePosted)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
