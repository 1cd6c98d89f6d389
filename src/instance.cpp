#include "instance.h"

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

#include "app_state.h"
#include "commands.h"
#include "files.h"

namespace parloo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSocketName = "com.parloo.app.sock";
// A key event's line is short; anything longer in a reserved place is not one.
constexpr size_t kLongestKeyRequest = 4096;
// Bounds a final reply to a caller that stopped reading.
constexpr std::chrono::seconds kReplySendWait = std::chrono::seconds(30);

// Empty when dir is a directory only this user can enter, else why not.
std::string why_not_private(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != ::getuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 077) != 0) return "is open to other users";
  return "";
}

bool fill_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

void set_send_timeout(int fd, std::chrono::milliseconds wait) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(wait.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class LineEnd { Line, Closed, Silent, TooLong, Failed };

struct LineRead {
  LineEnd end = LineEnd::Failed;
  std::string line;
  int error = 0;
};

using Clock = std::chrono::steady_clock;

// Reads until a whole line is there. A last line without its newline counts
// as a line. longest 0: no limit. Silent after `silence` without a byte, or
// at the deadline however the bytes trickle in.
LineRead read_line(int fd, LineSplitter& splitter, std::chrono::milliseconds silence, size_t longest,
                   std::optional<Clock::time_point> deadline = std::nullopt) {
  char buffer[16384];
  for (;;) {
    if (auto line = take_line(splitter)) return {LineEnd::Line, std::move(*line), 0};
    if (longest != 0 && splitter.buffer.size() > longest) return {LineEnd::TooLong, {}, 0};
    auto wait = silence;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left <= std::chrono::milliseconds::zero()) return {LineEnd::Silent, {}, 0};
      wait = std::min(wait, left);
    }
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {LineEnd::Failed, {}, errno};
    if (ready == 0 && !deadline) return {LineEnd::Silent, {}, 0};
    if (ready == 0) continue;  // the deadline is checked above
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {LineEnd::Failed, {}, errno};
    if (n == 0) {
      if (splitter.buffer.empty()) return {LineEnd::Closed, {}, 0};
      LineRead last{LineEnd::Line, std::move(splitter.buffer), 0};
      splitter = {};
      return last;
    }
    feed_bytes(splitter, std::string_view(buffer, static_cast<size_t>(n)));
  }
}

std::string reply_error(const std::string& message) { return "{\"error\":" + json_quote(message) + "}"; }

std::string describe_wait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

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

void feed_bytes(LineSplitter& splitter, std::string_view bytes) { splitter.buffer.append(bytes); }

std::optional<std::string> take_line(LineSplitter& splitter) {
  size_t end = splitter.buffer.find('\n', splitter.scanned);
  if (end == std::string::npos) {
    splitter.scanned = splitter.buffer.size();
    return std::nullopt;
  }
  std::string line = splitter.buffer.substr(0, end);
  splitter.buffer.erase(0, end + 1);
  splitter.scanned = 0;
  return line;
}

Result<InstanceAnswer> read_instance_answer(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (parsed && parsed->is_object() && parsed->size() == 1) {
    // The result goes out as the instance wrote it: its key order is the
    // command's own.
    if (parsed->contains("ok") && line.starts_with("{\"ok\":") && line.ends_with("}")) {
      return InstanceAnswer{true, std::string(line.substr(6, line.size() - 7))};
    }
    if (auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
      return InstanceAnswer{false, error->get<std::string>()};
    }
  }
  return make_error("the running Parloo gave an unreadable answer");
}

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

std::string hotkey_request_line(BindEvent event, int64_t monotonic_ns) {
  return std::string("{\"hotkey\":\"") + bind_event_name(event) + "\",\"monotonic_ns\":" +
         std::to_string(monotonic_ns) + "}";
}

Result<fs::path> instance_socket_path(const EnvLookup& env) {
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute() &&
                                                why_not_private(*runtime).empty()) {
    return fs::path(*runtime) / kSocketName;
  }
  fs::path base = "/tmp";
  if (auto tmpdir = env("TMPDIR"); tmpdir && fs::path(*tmpdir).is_absolute()) base = *tmpdir;
  fs::path dir = base / ("parloo-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error(std::string("could not create ") + dir.string() + ": " + std::strerror(errno));
  }
  // Someone else's directory (or a link) there must not be used.
  if (auto why = why_not_private(dir); !why.empty()) {
    return make_error(dir.string() + " " + why + ", so it cannot hold Parloo's socket; set XDG_RUNTIME_DIR "
                      "to a directory of yours that only you can enter");
  }
  return dir / kSocketName;
}

std::chrono::milliseconds instance_silence_limit(const EnvLookup& env) {
  auto text = env("PARLOO_INSTANCE_SILENCE_MS");
  if (!text) return kInstanceSilenceLimit;
  int value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value <= 0) {
    log_line("[instance]", "ignoring PARLOO_INSTANCE_SILENCE_MS=\"" + *text +
                               "\": not a positive number of milliseconds");
    return kInstanceSilenceLimit;
  }
  return std::chrono::milliseconds(value);
}

Result<std::optional<std::string>> send_to_instance(const fs::path& socket, const std::string& request,
                                                    std::chrono::milliseconds silence_limit) {
  sockaddr_un address{};
  if (!fill_address(socket, address)) return make_error("the socket path is too long: " + socket.string());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(std::string("could not create a socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    // Nothing there, or a file left over from an ended run.
    if (error == ENOENT || error == ECONNREFUSED) return std::optional<std::string>();
    return make_error("could not reach the running Parloo at " + socket.string() + ": " + std::strerror(error));
  }
  set_send_timeout(fd, silence_limit);
  bool sent = write_all(fd, request + "\n");
  int send_error = errno;
  // Even when sending failed the instance may have answered: a refusal
  // (request too long, too many callers) comes before it stops reading.
  LineSplitter splitter;
  for (;;) {
    LineRead read = read_line(fd, splitter, silence_limit, 0);
    if (read.end == LineEnd::Line && read.line == kInstanceKeepAlive) continue;
    ::close(fd);
    switch (read.end) {
      case LineEnd::Line: return std::optional<std::string>(std::move(read.line));
      case LineEnd::Closed:
        if (!sent) {
          return make_error(std::string("could not send the request to the running Parloo: ") +
                            std::strerror(send_error));
        }
        return make_error("the running Parloo closed the connection without answering");
      case LineEnd::Silent:
        return make_error("the running Parloo sent nothing for " + describe_wait(silence_limit) +
                          "; the command may still be running there");
      case LineEnd::TooLong:
      case LineEnd::Failed: break;
    }
    return make_error(std::string("lost the connection to the running Parloo: ") + std::strerror(read.error));
  }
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
  if (!fill_address(socket, address)) return make_error("the socket path is too long: " + socket.string());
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
