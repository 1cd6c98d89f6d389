#include "platform/wayland/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/jsonio.h"

namespace parloo::desktop::wayland {

namespace {

constexpr std::string_view kMagic = "i3-ipc";
constexpr size_t kHeaderSize = 14;  // magic, payload length, type (native byte order)

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until fd is ready for `events` or the deadline passes.
Status wait_ready(int fd, short events, Clock::time_point deadline, const char* what) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return make_error(std::string("sway IPC: timed out ") + what);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return make_error(std::string("sway IPC: ") + std::strerror(errno));
  }
}

Status send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (auto ready = wait_ready(fd, POLLOUT, deadline, "sending the request"); !ready) return ready;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return make_error(std::string("sway IPC: sending failed: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status read_exactly(int fd, char* out, size_t size, Clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    if (auto ready = wait_ready(fd, POLLIN, deadline, "waiting for the reply"); !ready) return ready;
    ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n == 0) return make_error("sway IPC: the compositor closed the connection mid-reply");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return make_error(std::string("sway IPC: reading failed: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

bool bool_at(const Json& node, const char* key, bool otherwise) {
  auto it = node.find(key);
  return it != node.end() && it->is_boolean() ? it->get<bool>() : otherwise;
}

// Depth-first through tiled and floating children.
const Json* find_focused(const Json& node, int depth) {
  if (!node.is_object() || depth > 64) return nullptr;
  if (bool_at(node, "focused", false)) return &node;
  for (const char* key : {"nodes", "floating_nodes"}) {
    auto children = node.find(key);
    if (children == node.end() || !children->is_array()) continue;
    for (const auto& child : *children) {
      if (const Json* found = find_focused(child, depth + 1)) return found;
    }
  }
  return nullptr;
}

std::string string_at(const Json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Result<std::string> sway_request(const std::string& socket_path, uint32_t type, std::string_view payload,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
    return make_error("sway IPC: no usable socket path");
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  Fd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (socket.fd < 0) return make_error(std::string("sway IPC: ") + std::strerror(errno));
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return make_error("sway IPC: cannot connect to " + socket_path + ": " + std::strerror(errno));
    }
    if (auto ready = wait_ready(socket.fd, POLLOUT, deadline, "connecting"); !ready) return ready.error();
  }

  std::string request(kMagic);
  uint32_t header[2] = {static_cast<uint32_t>(payload.size()), type};
  request.append(reinterpret_cast<const char*>(header), sizeof header);
  request.append(payload);
  if (auto sent = send_all(socket.fd, request, deadline); !sent) return sent.error();

  char reply_header[kHeaderSize];
  if (auto read = read_exactly(socket.fd, reply_header, kHeaderSize, deadline); !read) return read.error();
  if (std::string_view(reply_header, kMagic.size()) != kMagic) return make_error("sway IPC: not an i3-ipc reply");
  uint32_t reply_fields[2];
  std::memcpy(reply_fields, reply_header + kMagic.size(), sizeof reply_fields);
  if (reply_fields[1] != type) return make_error("sway IPC: the reply is of another type");
  if (reply_fields[0] > kSwayReplyLimit) return make_error("sway IPC: the reply is too large");
  std::string body(reply_fields[0], '\0');
  if (auto read = read_exactly(socket.fd, body.data(), body.size(), deadline); !read) return read.error();
  return body;
}

std::string focused_app_in_sway_tree(std::string_view tree_json) {
  auto tree = parse_json_strict(tree_json);
  if (!tree) return "";
  const Json* focused = find_focused(*tree, 0);
  if (!focused) return "";
  std::string app_id = string_at(*focused, "app_id");
  if (!app_id.empty()) return app_id;
  if (auto props = focused->find("window_properties"); props != focused->end() && props->is_object()) {
    return string_at(*props, "class");
  }
  return "";
}

std::optional<OutputArea> focused_output_in_sway_outputs(std::string_view outputs_json) {
  auto outputs = parse_json_strict(outputs_json);
  if (!outputs || !outputs->is_array()) return std::nullopt;
  for (const auto& output : *outputs) {
    if (!output.is_object() || !bool_at(output, "focused", false) || !bool_at(output, "active", true)) continue;
    auto rect = output.find("rect");
    if (rect == output.end() || !rect->is_object()) continue;
    bool complete = true;
    auto number = [&](const char* key) {
      auto it = rect->find(key);
      if (it == rect->end() || !it->is_number_integer()) {
        complete = false;
        return 0;
      }
      return it->get<int>();
    };
    OutputArea area{number("x"), number("y"), number("width"), number("height")};
    if (!complete || area.width <= 0 || area.height <= 0) continue;
    return area;
  }
  return std::nullopt;
}

namespace {

bool text_binds_hotkey(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    if (!line.starts_with("bindsym") && !line.starts_with("bindcode")) continue;
    const size_t exec = line.find(" exec ");
    if (exec == std::string_view::npos) continue;
    std::string_view command = line.substr(exec + 6);
    const size_t program = command.find("parloo");
    if (program != std::string_view::npos && command.find("hotkey press", program) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool sway_config_binds_hotkey(std::string_view config_json) {
  auto reply = parse_json_strict(config_json);
  if (!reply || !reply->is_object()) return false;
  if (text_binds_hotkey(string_at(*reply, "config"))) return true;
  auto included = reply->find("included_configs");
  if (included == reply->end() || !included->is_array()) return false;
  for (const auto& file : *included) {
    if (file.is_object() && text_binds_hotkey(string_at(file, "variable_substituted_contents"))) return true;
    if (file.is_object() && text_binds_hotkey(string_at(file, "raw_contents"))) return true;
  }
  return false;
}

}  // namespace parloo::desktop::wayland
