#include "paste/clipboard.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

namespace parloo {

std::shared_ptr<PasteDelivery> PasteDelivery::create(std::shared_ptr<ClipboardBackend> backend,
                                                     PasteTimings timings) {
  return std::shared_ptr<PasteDelivery>(new PasteDelivery(std::move(backend), timings));
}

PasteDelivery::PasteDelivery(std::shared_ptr<ClipboardBackend> backend, PasteTimings timings)
    : backend_(std::move(backend)), timings_(timings) {}

Status PasteDelivery::paste(const std::string& text) {
  if (!backend_) return make_error(kClipboardUnsupported);
  // One paste or restore at a time: a restore half done when a paste saves
  // the clipboard would hand the paste a transcript as the user's content.
  std::lock_guard paste_lock(paste_mutex_);
  if (!backend_->available()) return make_error(kClipboardUnsupported);

  Pending pending;
  bool taken_over = false;
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_restore_) {
      // An earlier paste's restore has not run: what it saved is still the
      // user's clipboard; the clipboard itself holds that paste's text.
      pending = std::move(*pending_restore_);
      pending_restore_.reset();
      taken_over = true;
    }
  }
  if (!taken_over) pending.saved = backend_->save();

  auto mark = backend_->write_text(text);
  if (!mark) {
    // The clipboard still holds the earlier paste's text: its restore, still
    // scheduled, gives the user's content back.
    if (taken_over) {
      std::lock_guard lock(pending_mutex_);
      pending_restore_ = std::move(pending);
    }
    return make_error(kClipboardErrorPrefix + mark.error().message);
  }
  pending.mark = *mark;

  std::this_thread::sleep_for(timings_.settle);
  backend_->post_paste_keystroke();

  {
    std::lock_guard lock(pending_mutex_);
    pending_restore_ = std::move(pending);
  }
  uint64_t generation = generation_.fetch_add(1) + 1;

  {
    std::lock_guard lock(jobs_mutex_);
    ++running_jobs_;
  }
  std::thread([self = shared_from_this(), generation] {
    self->restore_job(generation);
    std::lock_guard lock(self->jobs_mutex_);
    --self->running_jobs_;
    self->jobs_cv_.notify_all();
  }).detach();
  return {};
}

void PasteDelivery::restore_job(uint64_t generation) {
  std::this_thread::sleep_for(timings_.restore);
  std::optional<uint64_t> mark;
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_restore_) mark = pending_restore_->mark;
  }
  if (mark && timings_.fetch_limit > timings_.restore) {
    (void)backend_->wait_fetched(*mark, timings_.fetch_limit - timings_.restore);
  }
  // Taking the saved content and putting it back are one step: a paste
  // arriving meanwhile waits, then saves the user's content, not ours.
  std::lock_guard paste_lock(paste_mutex_);
  if (generation_.load() != generation) return;  // a later paste owns the restore
  std::optional<Pending> pending;
  {
    std::lock_guard lock(pending_mutex_);
    pending.swap(pending_restore_);
  }
  if (!pending || !backend_->available()) return;
  // Something the user copied after the paste stays.
  if (!backend_->holds(pending->mark)) return;
  (void)backend_->restore(pending->saved);
}

bool PasteDelivery::restore_pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_restore_.has_value();
}

bool PasteDelivery::wait_for_restores(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(jobs_mutex_);
  return jobs_cv_.wait_for(lock, timeout, [&] { return running_jobs_ == 0; });
}

namespace {
std::mutex& delivery_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<PasteDelivery>& delivery_slot() {
  static std::shared_ptr<PasteDelivery> slot;
  return slot;
}
}  // namespace

void install_paste_backend(std::shared_ptr<ClipboardBackend> backend) {
  auto delivery = PasteDelivery::create(std::move(backend));
  std::lock_guard lock(delivery_mutex());
  delivery_slot() = std::move(delivery);
}

Status paste(const std::string& text) {
  std::shared_ptr<PasteDelivery> delivery;
  {
    std::lock_guard lock(delivery_mutex());
    delivery = delivery_slot();
  }
  if (!delivery) return make_error(kClipboardUnsupported);
  return delivery->paste(text);
}

bool is_terminal_window_class(std::string_view class_name) {
  // Emulators whose paste shortcut is Ctrl+Shift+V by default. xterm is not
  // among them: it pastes the primary selection with Shift+Insert.
  static constexpr std::array<std::string_view, 24> kTerminals = {
      "gnome-terminal", "gnome-terminal-server", "konsole", "xfce4-terminal", "tilix",
      "terminator", "alacritty", "kitty", "org.wezfurlong.wezterm", "wezterm",
      "mate-terminal", "lxterminal", "qterminal", "terminology", "sakura", "guake",
      "tilda", "st", "st-256color", "kgx", "org.gnome.console", "ptyxis", "deepin-terminal",
      "foot"};
  std::string lower(class_name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kTerminals.begin(), kTerminals.end(), lower) != kTerminals.end();
}

}  // namespace parloo
