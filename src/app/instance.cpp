#include "app/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "storage/app_state.h"
#include "app/commands.h"
#include "core/files.h"

namespace parloo {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using wire::LineEnd;
using wire::LineRead;
using wire::read_line;
using wire::set_send_timeout;
using wire::write_all;

// A key event's line is short; anything longer in a reserved place is not one.
constexpr size_t kLongestKeyRequest = 4096;
// Bounds a final reply to a caller that stopped reading.
constexpr std::chrono::seconds kReplySendWait = std::chrono::seconds(30);

std::string reply_error(const std::string& message) { return "{\"error\":" + json_quote(message) + "}"; }

std::string busy_text() {
  return "the running Parloo is busy with " + std::to_string(kMostInstanceConnections) +
         " other requests; try again in a moment";
}

// Runs the handler while a second thread tells the caller every
// keep_alive_every that the request is still being worked on. In a place
// reserved for key events (keys_only) anything else is refused as busy.
void answer_connection(int client, const InstanceServer::Handler& handler,
                       std::chrono::milliseconds keep_alive_every, std::chrono::milliseconds request_wait,
                       bool keys_only) {
  LineSplitter splitter;
  const size_t longest = keys_only ? kLongestKeyRequest : kLongestInstanceRequest;
  LineRead request = read_line(client, splitter, request_wait, longest, Clock::now() + request_wait);
  if (request.end == LineEnd::TooLong) {
    write_all(client, reply_error(keys_only ? busy_text() : "the request is longer than 1 MiB") + "\n");
    return;
  }
  if (request.end != LineEnd::Line) return;
  if (keys_only) {
    auto parsed = parse_instance_request(request.line);
    if (!parsed || parsed->kind != InstanceRequest::Kind::Hotkey) {
      write_all(client, reply_error(busy_text()) + "\n");
      return;
    }
  }

  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;
  std::thread keep_alive([&] {
    const std::string line = std::string(kInstanceKeepAlive) + "\n";
    for (;;) {
      std::unique_lock lock(mutex);
      if (finished_changed.wait_for(lock, keep_alive_every, [&] { return finished; })) return;
      lock.unlock();
      if (!write_all(client, line)) return;
    }
  });
  std::string reply;
  try {
    reply = handler(request.line);
  } catch (const std::exception& error) {
    // Keeps one faulty command from ending the whole application.
    reply = reply_error(std::string("the command failed: ") + error.what());
  }
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  finished_changed.notify_one();
  keep_alive.join();
  write_all(client, reply + "\n");
}

// Best effort: the refused caller reads this instead of a bare hang-up.
void refuse(int client, const std::string& message) {
  std::string line = reply_error(message) + "\n";
  (void)::send(client, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(client);
}

}  // namespace

Result<InstanceRequest> parse_instance_request(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return make_error("the request is not a JSON object");
  InstanceRequest request;
  if (parsed->contains("ping")) return request;
  if (parsed->contains("show")) {
    request.kind = InstanceRequest::Kind::Show;
    return request;
  }
  if (auto hotkey = parsed->find("hotkey"); hotkey != parsed->end()) {
    auto event = hotkey->is_string() ? parse_bind_event(hotkey->get<std::string>()) : std::nullopt;
    if (!event) return make_error("unknown hotkey event " + hotkey->dump() + " (press, release, cancel or toggle)");
    request.kind = InstanceRequest::Kind::Hotkey;
    request.bind = *event;
    if (auto at = parsed->find("monotonic_ns"); at != parsed->end()) {
      bool fits = at->is_number_unsigned() ? at->get<uint64_t>() <= uint64_t(INT64_MAX)
                                           : at->is_number_integer() && at->get<int64_t>() >= 0;
      if (!fits) {
        return make_error("\"monotonic_ns\" must be a non-negative whole number of nanoseconds");
      }
      request.monotonic_ns = at->get<int64_t>();
    }
    return request;
  }
  auto name = parsed->find("call");
  if (name == parsed->end() || !name->is_string()) return make_error("the request names no command");
  request.kind = InstanceRequest::Kind::Call;
  request.command = name->get<std::string>();
  if (auto args = parsed->find("args"); args != parsed->end()) request.args = *args;
  return request;
}

struct InstanceServer::Impl {
  fs::path path;
  int fd = -1;
  FileLock lock;  // held for the server's life; released after the socket is gone
  int wake[2] = {-1, -1};
  std::thread thread;
};

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<InstanceServer>> InstanceServer::claim(const fs::path& socket) {
  sockaddr_un address{};
  if (!wire::fill_address(socket, address)) return make_error("the socket path is too long: " + socket.string());
  // The lock, not a probe of the socket, decides: two starts at the same
  // moment cannot both take the socket over.
  auto lock = FileLock::try_acquire(socket);
  if (!lock) return lock.error();
  if (!*lock) return std::unique_ptr<InstanceServer>();
  auto fail = [&](const std::string& what, int fd, int error) -> Error {
    if (fd >= 0) ::close(fd);
    return make_error(what + ": " + std::strerror(error));
  };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("could not create a socket", -1, errno);
  // No instance holds the lock: whatever is there is left over from an ended run.
  ::unlink(socket.c_str());
  ::mode_t old_mask = ::umask(077);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0) return fail("could not bind " + socket.string(), fd, bind_error);
  if (::listen(fd, 16) != 0) {
    int error = errno;
    ::unlink(socket.c_str());
    return fail("could not listen on " + socket.string(), fd, error);
  }
  auto impl = std::make_unique<Impl>();
  impl->path = socket;
  impl->fd = fd;
  impl->lock = std::move(**lock);
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
    int error = errno;
    ::unlink(socket.c_str());
    return fail("could not create a pipe", fd, error);
  }
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(impl)));
}

void InstanceServer::serve(Handler handler, std::chrono::milliseconds keep_alive_every,
                           std::chrono::milliseconds request_wait) {
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl, handler = std::move(handler), keep_alive_every, request_wait] {
    // Shared with the connection threads, which may outlive the server.
    auto active = std::make_shared<std::atomic<int>>(0);
    auto reserved = std::make_shared<std::atomic<int>>(0);
    for (;;) {
      pollfd waiting[2] = {{impl->fd, POLLIN, 0}, {impl->wake[0], POLLIN, 0}};
      if (::poll(waiting, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waiting[1].revents) return;
      int client = ::accept4(impl->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ucred peer{};
      socklen_t length = sizeof peer;
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
        ::close(client);
        continue;
      }
      // Callers that connect and never send hold a thread for the request
      // wait each; a bound keeps them from piling up. When every place is
      // taken, a few more are kept for key events alone.
      const bool keys_only = active->load() >= kMostInstanceConnections;
      if (keys_only && reserved->load() >= kReservedKeyConnections) {
        refuse(client, busy_text());
        continue;
      }
      set_send_timeout(client, kReplySendWait);
      auto places = keys_only ? reserved : active;
      places->fetch_add(1);
      const auto wait = keys_only ? std::min(request_wait, kInstanceKeyRequestWait) : request_wait;
      // Each connection on its own thread: a slow command must not hold up
      // the next caller.
      try {
        std::thread([client, handler, keep_alive_every, wait, keys_only, places] {
          answer_connection(client, handler, keep_alive_every, wait, keys_only);
          ::close(client);
          places->fetch_sub(1);
        }).detach();
      } catch (const std::system_error& error) {
        places->fetch_sub(1);
        refuse(client, std::string("the running Parloo could not take the request: ") + error.what());
      }
    }
  });
}

InstanceServer::~InstanceServer() {
  if (impl_->wake[1] >= 0) {
    (void)!::write(impl_->wake[1], "x", 1);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->fd);
  ::unlink(impl_->path.c_str());
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::string answer_instance_request(const AppHandle& app, const std::string& request,
                                    const std::function<void()>& show_main_window, const BindSink& on_bind) {
  auto parsed = parse_instance_request(request);
  if (!parsed) return reply_error(parsed.error().message);
  switch (parsed->kind) {
    case InstanceRequest::Kind::Ping: return "{\"ok\":null}";
    case InstanceRequest::Kind::Show:
      if (show_main_window) show_main_window();
      return "{\"ok\":null}";
    case InstanceRequest::Kind::Hotkey: {
      if (!on_bind) return reply_error("this Parloo takes no hotkey events");
      // The monotonic clock first: the steady reading after it can only make
      // the event's instant a little late, never earlier than it happened.
      const int64_t monotonic_now = monotonic_now_ns();
      const auto steady_now = std::chrono::steady_clock::now();
      auto at = parsed->monotonic_ns ? steady_from_monotonic(*parsed->monotonic_ns, monotonic_now, steady_now)
                                     : steady_now;
      on_bind(parsed->bind, at);
      return "{\"ok\":null}";
    }
    case InstanceRequest::Kind::Call: break;
  }
  auto result = run_command(app, parsed->command, parsed->args);
  if (!result) return reply_error(result.error().message);
  // The pages hold a copy of the settings; a save from outside replaces it.
  if (parsed->command == "save_settings") app.emit("settings-changed", "main", "null");
  return "{\"ok\":" + *result + "}";
}

}  // namespace parloo
