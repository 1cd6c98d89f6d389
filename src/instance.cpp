#include "instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app_state.h"
#include "commands.h"
#include "jsonio.h"

namespace parloo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSocketName = "com.parloo.app.sock";
constexpr size_t kLongestRequest = 1 << 20;
constexpr int kReplyTimeoutMs = 120000;  // a model download answers when done

// A directory only this user can enter.
bool private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool fill_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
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

// Reads up to the first newline (not included); nullopt on error, timeout
// or an over-long line.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  char buffer[4096];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    line.append(buffer, static_cast<size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    if (line.size() > kLongestRequest) return std::nullopt;
  }
}

std::string reply_error(const std::string& message) { return "{\"error\":" + json_quote(message) + "}"; }

}  // namespace

Result<fs::path> instance_socket_path(const EnvLookup& env) {
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute() &&
                                                private_dir(*runtime)) {
    return fs::path(*runtime) / kSocketName;
  }
  fs::path dir = fs::path("/tmp") / ("parloo-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error(std::string("could not create ") + dir.string() + ": " + std::strerror(errno));
  }
  // Someone else's directory (or a link) there must not be used.
  if (!private_dir(dir)) return make_error(dir.string() + " is not a private directory of this user");
  return dir / kSocketName;
}

std::optional<std::string> send_to_instance(const fs::path& socket, const std::string& request) {
  sockaddr_un address{};
  if (!fill_address(socket, address)) return std::nullopt;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !write_all(fd, request + "\n")) {
    ::close(fd);
    return std::nullopt;
  }
  auto reply = read_line(fd, kReplyTimeoutMs);
  ::close(fd);
  return reply;
}

struct InstanceServer::Impl {
  fs::path path;
  int fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
};

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<InstanceServer>> InstanceServer::claim(const fs::path& socket) {
  sockaddr_un address{};
  if (!fill_address(socket, address)) return make_error("the socket path is too long: " + socket.string());
  if (send_to_instance(socket, "{\"ping\":true}")) return std::unique_ptr<InstanceServer>();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(std::string("could not create a socket: ") + std::strerror(errno));
  // Nobody answered: whatever is there is left over from an ended run.
  ::unlink(socket.c_str());
  ::mode_t old_mask = ::umask(077);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    // Another start won the race.
    if (bind_error == EADDRINUSE) return std::unique_ptr<InstanceServer>();
    return make_error(std::string("could not bind ") + socket.string() + ": " + std::strerror(bind_error));
  }
  if (::listen(fd, 16) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(socket.c_str());
    return make_error(std::string("could not listen on ") + socket.string() + ": " + std::strerror(error));
  }
  auto impl = std::make_unique<Impl>();
  impl->path = socket;
  impl->fd = fd;
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return make_error(std::string("could not create a pipe: ") + std::strerror(errno));
  }
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(impl)));
}

void InstanceServer::serve(Handler handler) {
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl, handler = std::move(handler)] {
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
      // Each connection on its own thread: a slow command must not hold up
      // the next caller.
      std::thread([client, handler] {
        if (auto request = read_line(client, 10000)) write_all(client, handler(*request) + "\n");
        ::close(client);
      }).detach();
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
                                    const std::function<void()>& show_main_window) {
  auto parsed = parse_json_strict(request);
  if (!parsed || !parsed->is_object()) return reply_error("the request is not a JSON object");
  if (parsed->contains("ping")) return "{\"ok\":null}";
  if (parsed->contains("show")) {
    if (show_main_window) show_main_window();
    return "{\"ok\":null}";
  }
  auto name = parsed->find("call");
  if (name == parsed->end() || !name->is_string()) return reply_error("the request names no command");
  Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
  auto result = run_command(app, name->get<std::string>(), args);
  if (!result) return reply_error(result.error().message);
  return "{\"ok\":" + *result + "}";
}

}  // namespace parloo
