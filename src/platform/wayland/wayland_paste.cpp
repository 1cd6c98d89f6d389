#include "platform/wayland/wayland_paste.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/wayland/data_control.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/wayland/wayland_client.h"

namespace parloo::desktop {

using namespace wayland;
using Clock = std::chrono::steady_clock;

namespace {

// The transcript's formats, as X11 offers them too.
const char* const kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

std::vector<ClipboardFormat> text_formats(const std::string& text) {
  std::vector<ClipboardFormat> formats;
  for (const char* type : kTextTypes) formats.push_back({type, type, 8, text});
  return formats;
}

WaylandPasteProtocols protocols_of(const Connection& connection) {
  WaylandPasteProtocols offered;
  offered.ext_data_control = connection.global("ext_data_control_manager_v1").has_value();
  offered.data_control = offered.ext_data_control || connection.global("zwlr_data_control_manager_v1");
  offered.virtual_keyboard = connection.global("zwp_virtual_keyboard_manager_v1").has_value();
  offered.seat = connection.seat() != nullptr;
  return offered;
}

std::string missing_text(const WaylandPasteProtocols& offered) {
  std::string missing;
  auto add = [&](const char* what) { missing += (missing.empty() ? "" : " and ") + std::string(what); };
  if (!offered.data_control) add("no clipboard access (data-control)");
  if (!offered.virtual_keyboard) add("no virtual keyboard");
  if (!offered.seat) add("no seat");
  return "the Wayland compositor offers " + missing +
         " to clients, so Parloo cannot paste here (wlroots compositors such as sway offer both)";
}

enum class Read { Done, TimedOut, TooLarge };

// Reads fd to its end within the time and size limits.
Read read_bounded(int fd, std::string& out, size_t limit, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char chunk[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Read::TimedOut;
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Read::TimedOut;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Read::Done;
    if (out.size() + static_cast<size_t>(n) > limit) return Read::TooLarge;
    out.append(chunk, static_cast<size_t>(n));
  }
}

class WaylandPaste : public ClipboardBackend {
 public:
  WaylandPaste(WaylandPasteOptions options, std::unique_ptr<Connection> connection,
               std::unique_ptr<DataControl> clipboard, std::unique_ptr<VirtualKeyboard> keyboard)
      : options_(std::move(options)),
        connection_(std::move(connection)),
        clipboard_(std::move(clipboard)),
        keyboard_(std::move(keyboard)) {
    clipboard_->on_request = [this](uint64_t mark) {
      {
        std::lock_guard lock(delivery_mutex_);
        if (mark == pasted_mark_) ++requests_after_keys_;
      }
      delivery_cv_.notify_all();
    };
    connection_->start();
  }
  ~WaylandPaste() override {
    // The event thread uses the objects: it stops first.
    (void)connection_->call([this] { keyboard_.reset(); clipboard_.reset(); }, options_.answer);
  }

  bool available() override { return connection_->alive(); }

  SavedClipboard save() override {
    SavedClipboard saved;
    std::vector<std::string> types;
    uint64_t serial = 0;
    if (!on_thread([&, this] {
          connection_->roundtrip(options_.answer);
          types = clipboard_->selection_types();
          serial = clipboard_->selection_serial();
        })) {
      return saved;
    }
    size_t total = 0;
    for (const auto& type : types) {
      std::string data;
      Read read = receive(serial, type, data, options_.max_total_bytes - total);
      if (read == Read::TooLarge) return save_text_only(serial, types);
      if (read == Read::TimedOut) {
        log_line("[paste]", "the clipboard's owner did not hand over \"" + type + "\" in time; it is not kept");
        continue;
      }
      total += data.size();
      saved.formats.push_back({type, type, 8, std::move(data)});
    }
    return saved;
  }

  Result<uint64_t> write_text(const std::string& text) override {
    std::optional<Clock::time_point> keys_sent;
    {
      std::lock_guard lock(delivery_mutex_);
      keys_sent = keys_sent_;
    }
    if (keys_sent) std::this_thread::sleep_until(*keys_sent + options_.hold);
    uint64_t mark = 0;
    auto formats = text_formats(text);
    // The compositor has the selection before the shortcut goes out.
    if (!on_thread([&, this] {
          mark = clipboard_->offer(formats);
          connection_->roundtrip(options_.answer);
        })) {
      return make_error("the Wayland compositor did not take the text");
    }
    std::lock_guard lock(delivery_mutex_);
    pasted_mark_ = mark;
    return mark;
  }

  bool holds(uint64_t mark) override {
    bool ours = false;
    if (!on_thread([&, this] {
          connection_->roundtrip(options_.answer);
          ours = clipboard_->holds(mark);
        })) {
      return false;
    }
    return ours;
  }

  Status restore(const SavedClipboard& saved) override {
    std::vector<ClipboardFormat> formats = saved.formats;
    if (formats.empty() && saved.text) formats = text_formats(*saved.text);
    if (!on_thread([&, this] {
          clipboard_->offer(formats);
          connection_->roundtrip(options_.answer);
        })) {
      return make_error("the Wayland compositor did not take the clipboard back");
    }
    return {};
  }

  void post_paste_keystroke() override {
    if (options_.keystroke) {
      {
        std::lock_guard lock(delivery_mutex_);
        requests_after_keys_ = 0;
      }
      options_.keystroke();
    } else if (!post_virtual_keys()) {
      return;
    }
    // The target reads the text only after it has seen the shortcut: wait
    // (briefly) for it to ask, so that a paste right behind this one cannot
    // replace the text before it was read. A request is no proof on its
    // own (GTK also reads a new selection as soon as it is offered, and
    // does its paste later from the main loop), so the text also stays at
    // least `hold` after the keys.
    std::unique_lock lock(delivery_mutex_);
    keys_sent_ = Clock::now();
    delivery_cv_.wait_for(lock, options_.delivery_wait, [&] { return requests_after_keys_ > 0; });
  }

 private:
  bool post_virtual_keys() {
    const bool terminal = options_.focused_app_id && is_terminal_window_class(options_.focused_app_id());
    std::this_thread::sleep_until(keyboard_->ready_at());
    if (!on_thread([&, this] {
          {
            // Requests come in on this thread: none can slip in between.
            std::lock_guard lock(delivery_mutex_);
            requests_after_keys_ = 0;
          }
          keyboard_->paste_shortcut(terminal);
          connection_->roundtrip(options_.answer);
        })) {
      log_line("[paste]", "the Wayland compositor did not take the paste shortcut");
      return false;
    }
    return true;
  }

  // Runs fn on the event thread; false when it did not run in time. fn may
  // use the caller's locals: after a timeout the task is cancelled under the
  // lock it runs under, so it never runs late.
  bool on_thread(std::function<void()> fn) {
    struct Gate {
      std::mutex mutex;
      bool cancelled = false;
    };
    auto gate = std::make_shared<Gate>();
    auto status = connection_->call(
        [fn = std::move(fn), gate] {
          std::lock_guard lock(gate->mutex);
          if (!gate->cancelled) fn();
        },
        options_.answer * 2 + std::chrono::milliseconds(500));
    if (!status) {
      std::lock_guard lock(gate->mutex);
      gate->cancelled = true;
      log_line("[paste]", status.error().message);
      return false;
    }
    return clipboard_->usable();
  }

  Read receive(uint64_t serial, const std::string& type, std::string& data, size_t limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Read::TimedOut;
    bool asked = false;
    const int write_end = fds[1];
    on_thread([&, this] { asked = clipboard_->receive(serial, type, write_end); });
    if (!asked) {
      ::close(fds[0]);
      return Read::TimedOut;
    }
    Read read = read_bounded(fds[0], data, limit, options_.per_format);
    ::close(fds[0]);
    return read;
  }

  SavedClipboard save_text_only(uint64_t serial, const std::vector<std::string>& types) {
    SavedClipboard saved;
    for (const char* type : kTextTypes) {
      if (std::find(types.begin(), types.end(), type) == types.end()) continue;
      std::string text;
      if (receive(serial, type, text, options_.max_total_bytes) == Read::Done) saved.text = std::move(text);
      break;
    }
    return saved;
  }

  WaylandPasteOptions options_;
  std::mutex delivery_mutex_;
  std::condition_variable delivery_cv_;
  uint64_t pasted_mark_ = 0;
  int requests_after_keys_ = 0;
  std::optional<Clock::time_point> keys_sent_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<DataControl> clipboard_;
  std::unique_ptr<VirtualKeyboard> keyboard_;
};

}  // namespace

Result<WaylandPasteProtocols> wayland_paste_protocols() {
  auto connection = Connection::open(std::chrono::seconds(2));
  if (!connection) return connection.error();
  return protocols_of(**connection);
}

bool wayland_paste_protocols_offered() {
  auto offered = wayland_paste_protocols();
  return offered && offered->complete();
}

Result<std::shared_ptr<ClipboardBackend>> make_wayland_paste_backend(WaylandPasteOptions options) {
  auto connection = Connection::open(options.answer);
  if (!connection) return connection.error();
  const WaylandPasteProtocols offered = protocols_of(**connection);
  // A keystroke of the caller's needs no virtual keyboard.
  WaylandPasteProtocols needed = offered;
  if (options.keystroke) needed.virtual_keyboard = true;
  if (!needed.complete()) return make_error(missing_text(needed));
  auto clipboard = make_data_control(**connection);
  if (!clipboard) return make_error(missing_text(needed));
  std::unique_ptr<VirtualKeyboard> keyboard;
  if (!options.keystroke) {
    auto created = VirtualKeyboard::create(**connection, options.keymap_settle);
    if (!created) return created.error();
    if (!*created) return make_error(missing_text(needed));
    keyboard = std::move(*created);
  }
  return std::shared_ptr<ClipboardBackend>(std::make_shared<WaylandPaste>(
      std::move(options), std::move(*connection), std::move(clipboard), std::move(keyboard)));
}

void install_wayland_paste(std::function<std::string()> focused_app_id) {
  WaylandPasteOptions options;
  options.focused_app_id = std::move(focused_app_id);
  auto backend = make_wayland_paste_backend(std::move(options));
  if (!backend) {
    log_line("[paste]", backend.error().message);
    return;
  }
  install_paste_backend(std::move(*backend));
}

}  // namespace parloo::desktop
