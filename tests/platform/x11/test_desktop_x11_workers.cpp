// X11 work done off the GTK main thread, in one process with GTK running on
// a private display: errors on a worker's own connection, and clipboard
// calls the main loop does not answer in time.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <optional>
#include <thread>

#include "desktop_harness.h"
#include "platform/main_thread.h"
#include "platform/x11/x11_paste.h"
#include "platform/x11/x11_errors.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <gdk/gdkx.h>

using namespace parloo;
using namespace parloo::desktop;
using namespace parloo::testing;

namespace {

// A window id no client created.
constexpr Window kNoSuchWindow = 0x3fffff7;

class MainLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session = new DesktopSession();
    int argc = 1;
    char name[] = "test_desktop_x11_workers";
    char* args[] = {name, nullptr};
    char** argv = args;
    ASSERT_TRUE(init_gtk(&argc, &argv).ok());
  }
  // GTK stays initialised on this display until the process ends.

  // Runs the main loop until the worker has finished.
  template <class F>
  static void run_worker_with_main_loop(F work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
      g_main_context_wakeup(nullptr);
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    worker.join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  static std::optional<std::string> clipboard_text() {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!text) return std::nullopt;
    std::string out = text;
    g_free(text);
    return out;
  }

  static Display* gdk_xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

  static inline DesktopSession* session = nullptr;
};

int probe_handler(Display*, XErrorEvent*) { return 0; }

XErrorHandler current_error_handler() {
  XErrorHandler current = XSetErrorHandler(probe_handler);
  XSetErrorHandler(current);
  return current;
}

// An error on the worker's own connection, and whether it reported one.
int worker_request(bool bad) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return -1;
  keep_x_errors(display);
  XMapWindow(display, bad ? kNoSuchWindow : DefaultRootWindow(display));
  int code = take_x_error(display);
  XCloseDisplay(display);
  return code;
}

}  // namespace

// GDK's error trap on the main thread and a worker's errors on its own
// connection each see only their own error, and the process-wide handler is
// the same afterwards.
TEST_F(MainLoop, WorkerAndGdkErrorTrapsSeeOnlyTheirOwnErrors) {
  GdkDisplay* gdk = gdk_display_get_default();
  XErrorHandler before = current_error_handler();

  // The worker's error while GDK's trap is pushed.
  gdk_x11_display_error_trap_push(gdk);
  int worker_code = -1;
  std::thread([&] { worker_code = worker_request(true); }).join();
  EXPECT_EQ(worker_code, BadWindow);
  EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk), 0) << "GDK's trap saw the worker's error";

  // GDK's error while the worker runs a clean request.
  gdk_x11_display_error_trap_push(gdk);
  XMapWindow(gdk_xdisplay(), kNoSuchWindow);
  std::thread([&] { worker_code = worker_request(false); }).join();
  EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk), BadWindow);
  EXPECT_EQ(worker_code, 0) << "the worker saw GDK's error";

  // A worker error with no GDK trap pushed does not end the program, and
  // errors are reported once.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  keep_x_errors(display);
  XWindowAttributes attributes;
  EXPECT_EQ(XGetWindowAttributes(display, kNoSuchWindow, &attributes), 0);
  EXPECT_EQ(take_x_error(display), BadWindow);
  EXPECT_EQ(take_x_error(display), 0);
  XCloseDisplay(display);

  EXPECT_EQ(current_error_handler(), before);
}

// A clipboard write the busy main loop did not start in time fails and is
// dropped: it must not take the clipboard later with no restore to follow.
// Whether a clipboard is there is known without the main loop.
TEST_F(MainLoop, AWriteTheMainLoopDidNotStartInTimeNeverHappens) {
  X11ClipboardLimits limits;
  limits.main_loop_wait = std::chrono::milliseconds(200);
  auto backend = make_x11_clipboard_backend(limits);

  // The user's text, owned by another client.
  write_file(session->home() / "copied", "X");
  Child copier = session->start(
      {"xclip", "-quiet", "-selection", "clipboard", "-i", (session->home() / "copied").string()}, "xclip.log");
  ASSERT_TRUE(wait_until([] { return clipboard_text() == "X"; }, std::chrono::seconds(10)));

  // The main loop is busy (this thread waits for the worker without running it).
  bool usable = false;
  Result<uint64_t> written = make_error("not run");
  std::thread([&] {
    usable = backend->available();
    written = backend->write_text("late");
  }).join();
  EXPECT_TRUE(usable);
  ASSERT_FALSE(written.ok());
  // The main loop runs again: the dropped write stays dropped.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(clipboard_text(), "X");

  // With the main loop running, the same back end takes the clipboard.
  run_worker_with_main_loop([&] { written = backend->write_text("now"); });
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(clipboard_text(), "now");
}
