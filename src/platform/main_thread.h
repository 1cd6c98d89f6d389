// The GTK main thread: start-up of GTK on the session's back end and the hand-over
// of work from other threads. GTK, GDK and WebKit are touched only there.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/error.h"
#include "app/session.h"

namespace parloo::desktop {

// Initialises GTK and makes the calling thread the main thread: on the X11
// back end in an X11 session, natively on Wayland in a Wayland session (never
// through Xwayland). Fails with one clear message when no display can be
// opened.
Status init_gtk(int* argc, char*** argv, SessionKind session = SessionKind::X11);

// True on the thread that called init_gtk.
bool on_main_thread();

// Runs fn on the main thread at its next turn (FIFO with other posts); never
// runs it inline, even when called from the main thread.
void post_to_main(std::function<void()> fn);

// Runs fn on the main thread and waits for its result, at most `timeout`
// (nullopt when it did not run in time: the main loop is not running or is
// stuck). Called from the main thread, runs fn inline.
template <class F>
auto call_on_main(F fn, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    -> std::optional<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post_to_main([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace parloo::desktop
