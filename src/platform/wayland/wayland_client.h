// One Wayland client connection with its own event thread. Every protocol
// object is made and used on that thread (through call()), so requests from
// the compositor — another client reading our clipboard — are answered while
// a caller waits on a pipe of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_interface;

namespace parloo::desktop::wayland {

struct Global {
  uint32_t name = 0;
  std::string interface;
  uint32_t version = 0;
};

class Connection {
 public:
  // Connects to WAYLAND_DISPLAY and reads the globals (no thread yet).
  static Result<std::unique_ptr<Connection>> open(std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::vector<Global>& globals() const { return globals_; }
  std::optional<Global> global(std::string_view interface) const;
  // Binds a global at min(its version, version); nullptr when not offered.
  void* bind(std::string_view interface, const wl_interface* type, uint32_t version);
  wl_display* display() const { return display_; }
  // The first seat, bound at open; nullptr when there is none.
  wl_seat* seat() const { return seat_; }

  // Starts the event thread; from then on objects are used through call().
  void start();
  bool alive() const;
  // Runs fn on the event thread and waits for it at most timeout. fn must own
  // what it uses: after a timeout it may still run later.
  Status call(std::function<void()> fn, std::chrono::milliseconds timeout);
  // Event thread: a round trip bounded in time (a stuck compositor must not
  // stop the thread); false on timeout or a broken connection.
  bool roundtrip(std::chrono::milliseconds timeout);
  // Event thread: writes data to fd (a reader of our clipboard) without
  // blocking the thread; fd is closed when done or after `limit`.
  void serve(int fd, std::shared_ptr<const std::string> data, std::chrono::milliseconds limit);

 private:
  struct Impl;
  Connection();
  void run();
  bool pump(std::chrono::milliseconds timeout);

  std::unique_ptr<Impl> impl_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::vector<Global> globals_;
};

}  // namespace parloo::desktop::wayland
