#include "platform/x11/x11_paste.h"
#include "platform/x11/active_window.h"
#include "platform/main_thread.h"
#include "platform/x11/x11_errors.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

// Xlib defines Status and Bool as macros; this code means its own.
#undef Status
#undef Bool

namespace parloo::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// Protocol targets that are not content, and side-effect targets that must
// never be requested (DELETE tells the owner to delete its selection).
bool is_protocol_target(std::string_view name) {
  static constexpr std::string_view kSkip[] = {"TARGETS",          "MULTIPLE",        "TIMESTAMP",
                                               "SAVE_TARGETS",     "DELETE",          "INSERT_SELECTION",
                                               "INSERT_PROPERTY",  "_GTK_TEXT_BUFFER_CONTENTS"};
  for (auto skip : kSkip) {
    if (name == skip) return true;
  }
  return false;
}

// A reply from a main-thread callback to a waiting worker; either side may
// give up first.
template <class T>
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  T value{};

  void put(T v) {
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
      done = true;
    }
    cv.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, timeout, [&] { return done; })) return std::nullopt;
    return std::move(value);
  }
};

// Runs fn on the main thread, waiting at most `timeout` for it to start. A
// call the main loop has not started by then is dropped instead of running
// late: a late clipboard write would take the clipboard after its paste had
// failed, with no restore to follow. A call already started is awaited.
template <class F>
auto call_on_main_or_drop(F fn, std::chrono::milliseconds timeout)
    -> std::optional<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  if (on_main_thread()) return fn();
  struct Call {
    std::mutex mutex;
    std::condition_variable cv;
    enum class State { Waiting, Running, Dropped, Done } state = State::Waiting;
    std::optional<T> result;
  };
  auto call = std::make_shared<Call>();
  post_to_main([call, fn = std::move(fn)]() mutable {
    {
      std::lock_guard lock(call->mutex);
      if (call->state == Call::State::Dropped) return;
      call->state = Call::State::Running;
    }
    T value = fn();
    {
      std::lock_guard lock(call->mutex);
      call->result = std::move(value);
      call->state = Call::State::Done;
    }
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mutex);
  if (!call->cv.wait_for(lock, timeout, [&] { return call->state != Call::State::Waiting; })) {
    call->state = Call::State::Dropped;
    return std::nullopt;
  }
  call->cv.wait(lock, [&] { return call->state == Call::State::Done; });
  return std::move(call->result);
}

struct ServedContent {
  uint64_t serial = 0;
  std::vector<ClipboardFormat> formats;
};

class X11Clipboard : public ClipboardBackend, public std::enable_shared_from_this<X11Clipboard> {
 public:
  explicit X11Clipboard(X11ClipboardLimits limits) : limits_(limits) {
    if (on_main_thread()) available_ = gtk_on_x11();
  }

  ~X11Clipboard() override {
    if (keys_display_) XCloseDisplay(keys_display_);
  }

  // Fixed once GTK runs, so asked once (start-up builds the back end on the
  // main thread). A main loop busy for a moment, opening the microphone for
  // instance, must not read as "no clipboard": the wait is the long one and
  // an unanswered question is asked again next time.
  bool available() override {
    std::lock_guard lock(available_mutex_);
    if (!available_) available_ = call_on_main([] { return gtk_on_x11(); }, limits_.main_loop_wait);
    return available_.value_or(false);
  }

  SavedClipboard save() override {
    SavedClipboard saved;
    // Content this process serves (a restore from an earlier paste) is copied
    // directly.
    auto own = call_on_main([self = shared_from_this()] { return self->owned_copy(); });
    if (own && *own) {
      saved.formats = std::move((*own)->formats);
      return saved;
    }
    auto targets = request_targets();
    if (targets && targets->empty()) return saved;  // nothing on the clipboard
    if (targets) {
      size_t total = 0;
      bool complete = true;
      for (const auto& target : *targets) {
        if (is_protocol_target(target)) continue;
        auto format = request_contents(target);
        if (!format) continue;  // this owner cannot give that format
        total += format->data.size();
        if (total > limits_.max_total_bytes) {
          complete = false;
          break;
        }
        saved.formats.push_back(std::move(*format));
      }
      if (complete && !saved.formats.empty()) return saved;
      saved.formats.clear();
    }
    // The formats could not be kept: keep the text, as a text-only
    // clipboard would.
    auto text = request_text();
    if (text && *text) saved.text = std::move(**text);
    return saved;
  }

  Result<uint64_t> write_text(const std::string& text) override {
    ClipboardFormat utf8{"UTF8_STRING", "UTF8_STRING", 8, text};
    auto serial = call_on_main_or_drop([self = shared_from_this(), utf8] {
      return self->own({utf8}, /*text_targets=*/true);
    }, limits_.main_loop_wait);
    if (!serial) return make_error("the main loop did not answer");
    if (*serial == 0) return make_error("could not take ownership of the CLIPBOARD selection");
    {
      std::lock_guard lock(delivery_mutex_);
      pasted_serial_ = *serial;
    }
    return *serial;
  }

  bool holds(uint64_t mark) override {
    auto held = call_on_main([self = shared_from_this(), mark] {
      return self->served_ && self->served_->serial == mark;
    });
    return held.value_or(false);
  }

  Status restore(const SavedClipboard& saved) override {
    auto ok = call_on_main_or_drop([self = shared_from_this(), saved] {
      if (!saved.formats.empty()) return self->own(saved.formats, false) != 0;
      if (saved.text) {
        return self->own({{"UTF8_STRING", "UTF8_STRING", 8, *saved.text}}, true) != 0;
      }
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_clear(clipboard);
      self->served_.reset();
      return true;
    }, limits_.main_loop_wait);
    if (!ok || !*ok) return make_error("could not restore the clipboard");
    return {};
  }

  void post_paste_keystroke() override;

  bool wait_fetched(uint64_t mark, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(delivery_mutex_);
    return delivery_cv_.wait_for(lock, timeout, [&] { return requested_serial_ >= mark; });
  }

 private:
  // ---- main thread ----

  static bool gtk_on_x11() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display);
  }

  std::shared_ptr<ServedContent> owned_copy() const {
    if (!served_) return nullptr;
    return std::make_shared<ServedContent>(*served_);
  }

  struct Offer {
    std::weak_ptr<X11Clipboard> owner;
    std::shared_ptr<ServedContent> content;
  };

  static void get_func(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    auto* offer = static_cast<Offer*>(data);
    if (info >= offer->content->formats.size()) return;
    if (auto owner = offer->owner.lock()) owner->note_request(offer->content->serial);
    const ClipboardFormat& format = offer->content->formats[info];
    if (format.name == "UTF8_STRING" && format.type == "UTF8_STRING" &&
        offer->content->formats.size() == 1) {
      // Plain text: GTK converts to every text target it advertised.
      gtk_selection_data_set_text(selection, format.data.data(), static_cast<gint>(format.data.size()));
      return;
    }
    int unit = format.unit_bits == 16 || format.unit_bits == 32 ? format.unit_bits : 8;
    gtk_selection_data_set(selection, gdk_atom_intern(format.type.c_str(), FALSE), unit,
                           reinterpret_cast<const guchar*>(format.data.data()),
                           static_cast<gint>(format.data.size()));
  }

  static void clear_func(GtkClipboard*, gpointer data) {
    auto* offer = static_cast<Offer*>(data);
    if (auto owner = offer->owner.lock()) {
      if (owner->served_ == offer->content) owner->served_.reset();
    }
    delete offer;
  }

  // Takes the CLIPBOARD selection with the content; returns its serial, 0 on
  // failure.
  uint64_t own(std::vector<ClipboardFormat> formats, bool text_targets) {
    auto content = std::make_shared<ServedContent>();
    content->serial = ++last_serial_;
    content->formats = std::move(formats);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (text_targets) {
      gtk_target_list_add_text_targets(list, 0);
    } else {
      for (size_t i = 0; i < content->formats.size(); ++i) {
        gtk_target_list_add(list, gdk_atom_intern(content->formats[i].name.c_str(), FALSE), 0,
                            static_cast<guint>(i));
      }
    }
    int count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    auto* offer = new Offer{weak_from_this(), content};
    // Setting new content calls the clear function of the previous one.
    served_ = content;
    gboolean ok = gtk_clipboard_set_with_data(clipboard, entries, static_cast<guint>(count),
                                              get_func, clear_func, offer);
    gtk_target_table_free(entries, count);
    if (!ok) {
      delete offer;
      served_.reset();
      return 0;
    }
    // A clipboard manager, where one runs, may keep it after we exit.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return content->serial;
  }

  // ---- worker side: requests answered on the main thread ----

  std::optional<std::vector<std::string>> request_targets() {
    auto pending = std::make_shared<Pending<std::optional<std::vector<std::string>>>>();
    post_to_main([pending] {
      auto* holder = new std::shared_ptr<Pending<std::optional<std::vector<std::string>>>>(pending);
      gtk_clipboard_request_targets(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
          [](GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
            auto* p = static_cast<std::shared_ptr<Pending<std::optional<std::vector<std::string>>>>*>(data);
            std::vector<std::string> names;
            for (gint i = 0; atoms && i < count; ++i) {
              gchar* name = gdk_atom_name(atoms[i]);
              names.emplace_back(name ? name : "");
              g_free(name);
            }
            (*p)->put(std::move(names));
            delete p;
          },
          holder);
    });
    auto result = pending->wait(limits_.targets);
    if (!result) return std::nullopt;
    return std::move(*result);
  }

  std::optional<ClipboardFormat> request_contents(const std::string& target) {
    auto pending = std::make_shared<Pending<std::optional<ClipboardFormat>>>();
    post_to_main([pending, target] {
      auto* holder = new std::shared_ptr<Pending<std::optional<ClipboardFormat>>>(pending);
      gtk_clipboard_request_contents(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern(target.c_str(), FALSE),
          [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
            auto* p = static_cast<std::shared_ptr<Pending<std::optional<ClipboardFormat>>>*>(data);
            std::optional<ClipboardFormat> format;
            gint length = selection ? gtk_selection_data_get_length(selection) : -1;
            if (length >= 0) {
              format.emplace();
              gchar* target_name = gdk_atom_name(gtk_selection_data_get_target(selection));
              gchar* type_name = gdk_atom_name(gtk_selection_data_get_data_type(selection));
              format->name = target_name ? target_name : "";
              format->type = type_name ? type_name : "";
              g_free(target_name);
              g_free(type_name);
              format->unit_bits = gtk_selection_data_get_format(selection);
              const guchar* bytes = gtk_selection_data_get_data(selection);
              if (bytes) format->data.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
            }
            (*p)->put(std::move(format));
            delete p;
          },
          holder);
    });
    auto result = pending->wait(limits_.per_target);
    if (!result) return std::nullopt;
    return std::move(*result);
  }

  std::optional<std::optional<std::string>> request_text() {
    auto pending = std::make_shared<Pending<std::optional<std::string>>>();
    post_to_main([pending] {
      auto* holder = new std::shared_ptr<Pending<std::optional<std::string>>>(pending);
      gtk_clipboard_request_text(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
          [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* p = static_cast<std::shared_ptr<Pending<std::optional<std::string>>>*>(data);
            (*p)->put(text ? std::optional<std::string>(text) : std::nullopt);
            delete p;
          },
          holder);
    });
    return pending->wait(limits_.per_target);
  }

  // Any thread: the target application has asked for the pasted text.
  void note_request(uint64_t serial) {
    {
      std::lock_guard lock(delivery_mutex_);
      requested_serial_ = std::max(requested_serial_, serial);
    }
    delivery_cv_.notify_all();
  }

  // X11 hands over the selection only when the target asks for it, after it
  // has seen the shortcut: wait (briefly) for that request, so that a paste
  // right behind this one cannot replace the text before it was read.
  void wait_for_delivery() {
    std::unique_lock lock(delivery_mutex_);
    delivery_cv_.wait_for(lock, limits_.delivery_wait,
                          [&] { return requested_serial_ >= pasted_serial_; });
  }

  X11ClipboardLimits limits_;
  std::mutex available_mutex_;
  std::optional<bool> available_;
  std::mutex delivery_mutex_;
  std::condition_variable delivery_cv_;
  uint64_t pasted_serial_ = 0;
  uint64_t requested_serial_ = 0;
  // Main thread only.
  std::shared_ptr<ServedContent> served_;
  uint64_t last_serial_ = 0;
  // The paste worker's own display connection for XTest.
  std::mutex keys_mutex_;
  Display* keys_display_ = nullptr;
};

bool modifier_held(Display* display) {
  static constexpr KeySym kModifiers[] = {XK_Shift_L,   XK_Shift_R,   XK_Control_L, XK_Control_R,
                                          XK_Alt_L,     XK_Alt_R,     XK_Meta_L,    XK_Meta_R,
                                          XK_Super_L,   XK_Super_R,   XK_Hyper_L,   XK_Hyper_R,
                                          XK_ISO_Level3_Shift, XK_Mode_switch};
  char keys[32];
  XQueryKeymap(display, keys);
  for (KeySym sym : kModifiers) {
    KeyCode code = XKeysymToKeycode(display, sym);
    if (code && (keys[code / 8] & (1 << (code % 8)))) return true;
  }
  return false;
}

void X11Clipboard::post_paste_keystroke() {
  std::lock_guard lock(keys_mutex_);
  if (!keys_display_) {
    keys_display_ = XOpenDisplay(nullptr);
    if (keys_display_) keep_x_errors(keys_display_);
  }
  Display* display = keys_display_;
  if (!display) return;
  int event, error, major, minor;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) return;

  // A modifier the user still holds would join the shortcut (X keeps one key
  // state for all keyboards, so it cannot be taken out of our events): give
  // the user a moment to let go.
  auto deadline = Clock::now() + limits_.modifier_release_wait;
  while (modifier_held(display) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  bool terminal = is_terminal_window_class(active_window_class_on(display));
  KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  KeyCode v = XKeysymToKeycode(display, XK_v);
  if (!control || !v || (terminal && !shift)) return;
  XTestFakeKeyEvent(display, control, True, CurrentTime);
  if (terminal) XTestFakeKeyEvent(display, shift, True, CurrentTime);
  XTestFakeKeyEvent(display, v, True, CurrentTime);
  XTestFakeKeyEvent(display, v, False, CurrentTime);
  if (terminal) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  XTestFakeKeyEvent(display, control, False, CurrentTime);
  XSync(display, False);
  wait_for_delivery();
}

}  // namespace

std::shared_ptr<ClipboardBackend> make_x11_clipboard_backend(X11ClipboardLimits limits) {
  return std::make_shared<X11Clipboard>(limits);
}

void install_x11_paste() { install_paste_backend(make_x11_clipboard_backend()); }

}  // namespace parloo::desktop
