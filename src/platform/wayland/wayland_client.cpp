#include "platform/wayland/wayland_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace parloo::desktop::wayland {

using Clock = std::chrono::steady_clock;

namespace {

void on_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  static_cast<std::vector<Global>*>(data)->push_back({name, interface, version});
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_sync_done(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kSyncListener = {on_sync_done};

struct Write {
  int fd = -1;
  std::shared_ptr<const std::string> data;
  size_t offset = 0;
  Clock::time_point deadline;
};

}  // namespace

struct Connection::Impl {
  std::thread thread;
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> alive{true};
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  std::vector<Write> writes;  // event thread only
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<Connection>> Connection::open(std::chrono::milliseconds timeout) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  std::unique_ptr<Connection> connection(new Connection());
  connection->display_ = wl_display_connect(nullptr);
  if (!connection->display_) {
    return make_error(std::string("cannot reach the Wayland compositor (WAYLAND_DISPLAY=") + (name ? name : "") +
                      ")");
  }
  connection->impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  connection->registry_ = wl_display_get_registry(connection->display_);
  wl_registry_add_listener(connection->registry_, &kRegistryListener, &connection->globals_);
  if (!connection->roundtrip(timeout)) return make_error("the Wayland compositor did not answer");
  connection->seat_ = static_cast<wl_seat*>(connection->bind("wl_seat", &wl_seat_interface, 1));
  if (!connection->roundtrip(timeout)) return make_error("the Wayland compositor did not answer");
  return connection;
}

Connection::~Connection() {
  if (impl_->thread.joinable()) {
    impl_->stop = true;
    uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
    impl_->thread.join();
  }
  for (auto& write : impl_->writes) ::close(write.fd);
  if (seat_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_));
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

std::optional<Global> Connection::global(std::string_view interface) const {
  for (const auto& global : globals_) {
    if (global.interface == interface) return global;
  }
  return std::nullopt;
}

void* Connection::bind(std::string_view interface, const wl_interface* type, uint32_t version) {
  auto found = global(interface);
  if (!found) return nullptr;
  return wl_registry_bind(registry_, found->name, type, std::min(found->version, version));
}

bool Connection::alive() const { return impl_->alive; }

void Connection::start() {
  impl_->thread = std::thread([this] { run(); });
}

Status Connection::call(std::function<void()> fn, std::chrono::milliseconds timeout) {
  if (!alive()) return make_error("the connection to the Wayland compositor is closed");
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->tasks.push_back([fn = std::move(fn), done] {
      fn();
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->cv.notify_all();
    });
  }
  uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
  std::unique_lock lock(done->mutex);
  if (!done->cv.wait_for(lock, timeout, [&] { return done->done; })) {
    return make_error(alive() ? "the Wayland compositor did not answer in time"
                              : "the connection to the Wayland compositor is closed");
  }
  return {};
}

// Reads and dispatches what the compositor sent within timeout; false when
// the connection broke.
bool Connection::pump(std::chrono::milliseconds timeout) {
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) return false;
  }
  if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(display_);
    return false;
  }
  pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(std::max<int64_t>(timeout.count(), 0))) > 0) {
    if (wl_display_read_events(display_) < 0) return false;
  } else {
    wl_display_cancel_read(display_);
  }
  return wl_display_dispatch_pending(display_) >= 0;
}

bool Connection::roundtrip(std::chrono::milliseconds timeout) {
  bool done = false;
  wl_callback* callback = wl_display_sync(display_);
  wl_callback_add_listener(callback, &kSyncListener, &done);
  const auto deadline = Clock::now() + timeout;
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !pump(left)) break;
  }
  // Destroyed either way: a late answer must not write to `done`.
  wl_callback_destroy(callback);
  if (wl_display_get_error(display_) != 0) impl_->alive = false;
  return done;
}

void Connection::serve(int fd, std::shared_ptr<const std::string> data, std::chrono::milliseconds limit) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  impl_->writes.push_back({fd, std::move(data), 0, Clock::now() + limit});
}

void Connection::run() {
  while (!impl_->stop) {
    bool broken = false;
    while (!broken && wl_display_prepare_read(display_) != 0) {
      broken = wl_display_dispatch_pending(display_) < 0;
    }
    if (broken) break;
    wl_display_flush(display_);
    std::vector<pollfd> fds{{wl_display_get_fd(display_), POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
    int timeout = -1;
    const auto now = Clock::now();
    for (const auto& write : impl_->writes) {
      fds.push_back({write.fd, POLLOUT, 0});
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(write.deadline - now).count() + 1;
      timeout = timeout < 0 ? static_cast<int>(std::max<int64_t>(left, 0))
                            : std::min(timeout, static_cast<int>(std::max<int64_t>(left, 0)));
    }
    // Dispatching below can add writes (a send event): they wait for the next poll.
    const size_t polled = impl_->writes.size();
    ::poll(fds.data(), fds.size(), timeout);
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(display_) < 0) break;
    } else {
      wl_display_cancel_read(display_);
    }
    if (wl_display_dispatch_pending(display_) < 0) break;

    // Our sources' readers: a chunk each time one can take it.
    std::vector<Write> left;
    const auto after = Clock::now();
    for (size_t i = 0; i < impl_->writes.size(); ++i) {
      Write& write = impl_->writes[i];
      if (i < polled && (fds[i + 2].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = ::write(write.fd, write.data->data() + write.offset, write.data->size() - write.offset);
        if (n > 0) write.offset += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) write.offset = write.data->size();  // reader gone
      }
      if (write.offset >= write.data->size() || after >= write.deadline) {
        ::close(write.fd);
      } else {
        left.push_back(write);
      }
    }
    impl_->writes = std::move(left);

    if (fds[1].revents & POLLIN) {
      uint64_t count;
      (void)!::read(impl_->wake_fd, &count, sizeof count);
    }
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(impl_->mutex);
      tasks.swap(impl_->tasks);
    }
    for (auto& task : tasks) task();
    if (wl_display_get_error(display_) != 0) break;
  }
  if (wl_display_get_error(display_) != 0 && !impl_->stop) {
    log_line("[paste]", "the connection to the Wayland compositor broke; paste is off until Parloo restarts");
  }
  impl_->alive = false;
  // Callers waiting on tasks give up on their own timeouts.
}

}  // namespace parloo::desktop::wayland
