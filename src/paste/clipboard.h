// Paste delivery: put the text on the clipboard, press the paste shortcut,
// and shortly after give the user's clipboard back, restoring it once after
// any number of quick pastes.
//
// The logic is portable; a platform supplies a ClipboardBackend. Two mends
// over a text-only design: the whole clipboard is kept (every format it
// offers, not only text), and the restore puts it back only while the
// clipboard still holds what the paste put there, so something the user
// copied meanwhile stays.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace parloo {

// One format of the clipboard's content, as the platform names it (on X11 a
// target atom name such as "UTF8_STRING" or "image/png").
struct ClipboardFormat {
  std::string name;
  std::string type;  // the data's type as delivered (X11: the type atom name)
  int unit_bits = 8;  // X11: 8, 16 or 32
  std::string data;
  bool operator==(const ClipboardFormat&) const = default;
};

// What the clipboard held before a paste. Empty formats and no text: the
// clipboard was empty (or unreadable) and is cleared at restore time.
struct SavedClipboard {
  std::vector<ClipboardFormat> formats;  // every format, when they could be saved
  std::optional<std::string> text;       // the text alone, when formats could not be saved
  bool empty() const { return formats.empty() && !text; }
};

// The platform's clipboard and keystroke. Calls come from the paste worker
// and from restore threads, never at the same time for one backend.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;

  // Whether a clipboard can be used at all.
  virtual bool available() = 0;
  // Reads everything the clipboard holds (falls back to text alone).
  virtual SavedClipboard save() = 0;
  // Puts the text on the clipboard. Returns a mark naming this write, or the
  // description of the failure.
  virtual Result<uint64_t> write_text(const std::string& text) = 0;
  // True while the clipboard still holds the write named by the mark.
  virtual bool holds(uint64_t mark) = 0;
  // Puts saved content back (formats, else text); empty content clears.
  virtual Status restore(const SavedClipboard& saved) = 0;
  // Presses the paste shortcut in the focused application.
  virtual void post_paste_keystroke() = 0;
  // Waits until the target has fetched the write named by the mark, at most
  // the timeout; true once it has. A back end that cannot tell answers true.
  virtual bool wait_fetched(uint64_t /*mark*/, std::chrono::milliseconds /*timeout*/) { return true; }
};

inline constexpr const char* kClipboardUnsupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr const char* kClipboardErrorPrefix =
    "Unknown error while interacting with the clipboard: ";

struct PasteTimings {
  std::chrono::milliseconds settle{25};    // clipboard written -> shortcut pressed
  std::chrono::milliseconds restore{400};  // shortcut pressed -> clipboard restored
  // A target that has not fetched the text by then (a busy machine) is
  // waited for up to this long after the shortcut: restoring first would
  // hand it the user's old content instead of the dictation.
  std::chrono::milliseconds fetch_limit{5000};
};

// The pending-restore slot and paste generation around one backend.
class PasteDelivery : public std::enable_shared_from_this<PasteDelivery> {
 public:
  static std::shared_ptr<PasteDelivery> create(std::shared_ptr<ClipboardBackend> backend,
                                               PasteTimings timings = {});

  // Blocking: returns right after the shortcut was pressed; the restore runs
  // later on a thread of its own. The text is written exactly as given.
  Status paste(const std::string& text);

  uint64_t generation() const { return generation_.load(); }
  bool restore_pending() const;
  // Waits until no restore thread is left running (tests, shutdown).
  bool wait_for_restores(std::chrono::milliseconds timeout) const;

 private:
  PasteDelivery(std::shared_ptr<ClipboardBackend> backend, PasteTimings timings);
  void restore_job(uint64_t generation);

  struct Pending {
    SavedClipboard saved;
    uint64_t mark = 0;  // the last paste's write
  };

  std::shared_ptr<ClipboardBackend> backend_;
  PasteTimings timings_;
  std::mutex paste_mutex_;  // held through one paste or one restore
  mutable std::mutex pending_mutex_;
  std::optional<Pending> pending_restore_;
  std::atomic<uint64_t> generation_{0};

  mutable std::mutex jobs_mutex_;
  mutable std::condition_variable jobs_cv_;
  int running_jobs_ = 0;
};

// The process-wide paste delivery, set once at start-up by the platform.
void install_paste_backend(std::shared_ptr<ClipboardBackend> backend);
// Pastes through the installed backend; without one the clipboard is
// reported as unsupported.
Status paste(const std::string& text);

// Terminal emulators paste with Ctrl+Shift+V; told apart by the class name of
// their window (the second string of WM_CLASS), compared without case.
bool is_terminal_window_class(std::string_view class_name);

}  // namespace parloo
