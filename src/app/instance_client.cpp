/*
 * Carries one request line over a Unix stream socket to the running instance, waits through its
 * keep-alive lines and returns the final reply. The hotkey command sits on top: it parses the
 * arguments, picks the socket path, sends the event and turns each outcome into a message and an
 * exit code. The helpers in wire serve both ends of a connection. Bytes received past the current
 * line stay in the caller's LineSplitter, so successive reads on one connection must share the
 * same one.
 */
#include "app/instance_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ostream>
#include <system_error>

#include "core/jsonio.h"

namespace parloo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSocketName = "com.parloo.app.sock";

using Clock = std::chrono::steady_clock;

// Empty when dir is a directory only this user can enter, else why not.
std::string why_not_private(const fs::path& dir) {
  struct stat st {};
  // lstat examines the entry itself. With stat a link would be followed and the symbolic link test
  // below could not match.
  if (::lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != ::getuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  // Any group or other permission bit is enough to refuse: 0700 leaves 0, while 0750 leaves 050.
  if ((st.st_mode & 077) != 0) return "is open to other users";
  return "";
}

// Whole seconds are shown as such: 60000 ms gives "60 s", 1500 ms gives "1500 ms".
std::string describe_wait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

}  // namespace

namespace wire {

bool fill_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // A path exactly as long as sun_path is refused too, because the copy below includes the
  // terminating NUL.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

void set_send_timeout(int fd, std::chrono::milliseconds wait) {
  // The wait is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A wait of
  // zero would mean no timeout at all.
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(wait.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A stream socket may take only part of the data, so the loop sends the rest until nothing is
// left. MSG_NOSIGNAL turns a peer that hung up into an EPIPE error instead of a SIGPIPE that would
// end the process. On false, errno still holds the reason, which send_to_instance reads.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

LineRead read_line(int fd, LineSplitter& splitter, std::chrono::milliseconds silence, size_t longest,
                   std::optional<Clock::time_point> deadline) {
  char buffer[16384];
  for (;;) {
    // Buffered lines go out before any polling. One recv can bring two lines, and waiting on the
    // socket for the second would stall although it is already here.
    if (auto line = take_line(splitter)) return {LineEnd::Line, std::move(*line), 0};
    // Tested before each receive, so the buffer never grows past longest by more than one
    // 16384-byte read.
    if (longest != 0 && splitter.buffer.size() > longest) return {LineEnd::TooLong, {}, 0};
    auto wait = silence;
    if (deadline) {
      // Rounded up so that a remaining 0.4 ms polls for 1 ms; rounding down would give 0 and
      // report silence before the deadline.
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
    // The peer closed its end. Leftover bytes are handed out as a last line, and the splitter is
    // reset because its buffer was moved from and scanned must match an empty one.
    if (n == 0) {
      if (splitter.buffer.empty()) return {LineEnd::Closed, {}, 0};
      LineRead last{LineEnd::Line, std::move(splitter.buffer), 0};
      splitter = {};
      return last;
    }
    feed_bytes(splitter, std::string_view(buffer, static_cast<size_t>(n)));
  }
}

}  // namespace wire

void feed_bytes(LineSplitter& splitter, std::string_view bytes) { splitter.buffer.append(bytes); }

std::optional<std::string> take_line(LineSplitter& splitter) {
  // With "ab" buffered, scanned becomes 2. After "c\nd" arrives the search starts at 2, finds the
  // newline at 3, returns "abc" and leaves "d".
  size_t end = splitter.buffer.find('\n', splitter.scanned);
  if (end == std::string::npos) {
    splitter.scanned = splitter.buffer.size();
    return std::nullopt;
  }
  std::string line = splitter.buffer.substr(0, end);
  splitter.buffer.erase(0, end + 1);
  // The remaining bytes have not been searched and may already hold another newline.
  splitter.scanned = 0;
  return line;
}

Result<InstanceAnswer> read_instance_answer(std::string_view line) {
  auto parsed = parse_json_strict(line);
  // Exactly one member is required, so a line with both "ok" and "error" is unreadable, and the
  // slice below covers nothing but the result.
  if (parsed && parsed->is_object() && parsed->size() == 1) {
    // The result goes out as the instance wrote it: its key order is the
    // command's own.
    if (parsed->contains("ok") && line.starts_with("{\"ok\":") && line.ends_with("}")) {
      // Drops the 6 characters of the prefix and the closing brace: {"ok":null} has 11 characters,
      // so 4 are kept, "null".
      return InstanceAnswer{true, std::string(line.substr(6, line.size() - 7))};
    }
    if (auto error = parsed->find("error"); error != parsed->end() && error->is_string()) {
      return InstanceAnswer{false, error->get<std::string>()};
    }
  }
  return make_error("the running Parloo gave an unreadable answer");
}

// The event name is put between the quotes unescaped, so it must need no JSON escaping. A negative
// monotonic_ns would be refused by parse_instance_request.
std::string hotkey_request_line(BindEvent event, int64_t monotonic_ns) {
  return std::string("{\"hotkey\":\"") + bind_event_name(event) + "\",\"monotonic_ns\":" +
         std::to_string(monotonic_ns) + "}";
}

Result<fs::path> instance_socket_path(const EnvLookup& env) {
  // An unset, relative or non-private runtime directory is no error here; the choice falls through
  // to the temporary directory.
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute() &&
                                                why_not_private(*runtime).empty()) {
    return fs::path(*runtime) / kSocketName;
  }
  fs::path base = "/tmp";
  if (auto tmpdir = env("TMPDIR"); tmpdir && fs::path(*tmpdir).is_absolute()) base = *tmpdir;
  fs::path dir = base / ("parloo-" + std::to_string(::getuid()));
  // EEXIST is accepted because an earlier run may have made the directory. It says nothing about
  // owner or mode, hence the check that follows.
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
  // The whole text must be a number that fits an int: "1500" passes, while "1500ms", "", "0" and
  // "-5" fall back to the default.
  if (error != std::errc() || end != text->data() + text->size() || value <= 0) {
    log_line("[instance]", "ignoring PARLOO_INSTANCE_SILENCE_MS=\"" + *text +
                               "\": not a positive number of milliseconds");
    return kInstanceSilenceLimit;
  }
  return std::chrono::milliseconds(value);
}

Result<std::optional<std::string>> send_to_instance(const fs::path& socket, const std::string& request,
                                                    std::chrono::milliseconds silence_limit) {
  using wire::LineEnd;
  sockaddr_un address{};
  if (!wire::fill_address(socket, address)) return make_error("the socket path is too long: " + socket.string());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(std::string("could not create a socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved at once, since close may overwrite errno.
    int error = errno;
    ::close(fd);
    // Nothing there, or a file left over from an ended run.
    if (error == ENOENT || error == ECONNREFUSED) return std::optional<std::string>();
    return make_error("could not reach the running Parloo at " + socket.string() + ": " + std::strerror(error));
  }
  wire::set_send_timeout(fd, silence_limit);
  bool sent = wire::write_all(fd, request + "\n");
  int send_error = errno;
  // Even when sending failed the instance may have answered: a refusal
  // (request too long, too many callers) comes before it stops reading.
  LineSplitter splitter;
  // Each read starts a new silence period, so a long command is waited for as long as keep-alive
  // lines keep coming.
  for (;;) {
    wire::LineRead read = wire::read_line(fd, splitter, silence_limit, 0);
    if (read.end == LineEnd::Line && read.line == kInstanceKeepAlive) continue;
    ::close(fd);
    switch (read.end) {
      // This may be a line cut short when the instance ended mid-reply; read_instance_answer then
      // rejects it as incomplete JSON.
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
      // TooLong cannot occur with a limit of 0; it is listed to complete the switch.
      case LineEnd::TooLong:
      case LineEnd::Failed: break;
    }
    return make_error(std::string("lost the connection to the running Parloo: ") + std::strerror(read.error));
  }
}

std::optional<BindEvent> hotkey_command_event(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "hotkey") return std::nullopt;
  return parse_bind_event(args[1]);
}

int run_hotkey_command(const std::vector<std::string>& args, int64_t started_ns, std::ostream& err) {
  std::optional<BindEvent> event = hotkey_command_event(args);
  if (!event) {
    err << "parloo: usage: parloo hotkey press|release|cancel|toggle\n";
    return 2;
  }
  auto socket = instance_socket_path();
  if (!socket) {
    err << "parloo: cannot reach Parloo: " << socket.error().message << "\n";
    return 1;
  }
  // Three outcomes are told apart below: an error means the exchange failed, an empty optional
  // means nobody listens, and a line still has to be read as success or as the instance's own
  // error.
  auto reply = send_to_instance(*socket, hotkey_request_line(*event, started_ns), instance_silence_limit());
  if (!reply) {
    err << "parloo: " << reply.error().message << "\n";
    return 1;
  }
  // A key bind never starts the application: a press that started one would
  // arrive long after the user let go.
  if (!*reply) {
    err << "parloo: Parloo is not running; start it first (parloo), then the key binds reach it\n";
    return 1;
  }
  auto answer = read_instance_answer(**reply);
  if (!answer) {
    err << "parloo: " << answer.error().message << "\n";
    return 1;
  }
  if (!answer->ok) {
    err << "parloo: " << answer->text << "\n";
    return 1;
  }
  return 0;
}

}  // namespace parloo
