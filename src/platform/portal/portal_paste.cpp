#include "platform/portal/portal_paste.h"

#include <thread>

namespace parloo::desktop::portal {

namespace {

constexpr int kControlL = 0xffe3, kShiftL = 0xffe1, kV = 0x76;

class PortalPaste : public ClipboardBackend {
 public:
  PortalPaste(std::shared_ptr<ClipboardBackend> clipboard, std::shared_ptr<RemoteDesktop> keyboard)
      : clipboard_(std::move(clipboard)), keyboard_(std::move(keyboard)) {}

  bool available() override { return clipboard_->available(); }
  SavedClipboard save() override { return clipboard_->save(); }
  Result<uint64_t> write_text(const std::string& text) override { return clipboard_->write_text(text); }
  bool holds(uint64_t mark) override { return clipboard_->holds(mark); }
  Status restore(const SavedClipboard& saved) override { return clipboard_->restore(saved); }

  void post_paste_keystroke() override {
    // No protocol names the focused application here (GNOME, KDE): Ctrl+V.
    if (auto sent = keyboard_->press(paste_keysyms(false)); !sent) {
      log_line("[paste]", "the paste shortcut did not go through the desktop portal: " + sent.error().message);
      return;
    }
    // The target reads the text after it has seen the keys, which travel
    // through the compositor: keep the text a moment longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }

 private:
  std::shared_ptr<ClipboardBackend> clipboard_;
  std::shared_ptr<RemoteDesktop> keyboard_;
};

}  // namespace

std::vector<int> paste_keysyms(bool terminal) {
  if (terminal) return {kControlL, kShiftL, kV};
  return {kControlL, kV};
}

std::shared_ptr<ClipboardBackend> make_portal_paste_backend(std::shared_ptr<ClipboardBackend> clipboard,
                                                            std::shared_ptr<RemoteDesktop> keyboard) {
  return std::make_shared<PortalPaste>(std::move(clipboard), std::move(keyboard));
}

}  // namespace parloo::desktop::portal
