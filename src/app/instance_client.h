// The caller's side of the running instance's socket (wire: instance.h), and
// `parloo hotkey`. Kept apart from the server and the commands, with no
// library beyond the C++ runtime, so that the small program a compositor's
// key bind starts on every press (src/parloo_main.cpp) links this alone.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/datadir.h"
#include "core/error.h"
#include "keys/hotkey.h"

namespace parloo {

inline constexpr std::string_view kInstanceKeepAlive = "{\"wait\":true}";
inline constexpr std::chrono::milliseconds kInstanceSilenceLimit = std::chrono::seconds(60);

// $XDG_RUNTIME_DIR/com.parloo.app.sock when that directory is the user's own
// and private, else ${TMPDIR:-/tmp}/parloo-<uid>/com.parloo.app.sock in a
// directory made private to the user. Errors when that directory is someone
// else's, a link or open to others.
Result<std::filesystem::path> instance_socket_path(const EnvLookup& env = process_env);

// How long a client waits for any byte from the instance: 60 s, or
// PARLOO_INSTANCE_SILENCE_MS milliseconds (a testing aid).
std::chrono::milliseconds instance_silence_limit(const EnvLookup& env = process_env);

// Sends one request line and returns the final reply line, however long,
// skipping keep-alive lines. nullopt only when no instance listens (no socket
// file, or nobody accepts on it): the one case where the caller may do the
// work itself. Any failure after connecting is an error, because the request
// may have run; so is an instance silent for longer than silence_limit.
Result<std::optional<std::string>> send_to_instance(const std::filesystem::path& socket,
                                                    const std::string& request,
                                                    std::chrono::milliseconds silence_limit = kInstanceSilenceLimit);

// Splits a byte stream into lines without rescanning what was already seen.
struct LineSplitter {
  std::string buffer;
  size_t scanned = 0;  // bytes at the front of buffer known to hold no newline
};
void feed_bytes(LineSplitter& splitter, std::string_view bytes);
// The next complete line without its newline, or nullopt until one arrives.
std::optional<std::string> take_line(LineSplitter& splitter);

// A final reply line taken apart: the result's JSON text exactly as the
// instance wrote it (ok), or the error text. An error when the line is neither.
struct InstanceAnswer {
  bool ok = false;
  std::string text;
};
Result<InstanceAnswer> read_instance_answer(std::string_view line);

// The request line of `parloo hotkey EVENT` started at monotonic_ns.
std::string hotkey_request_line(BindEvent event, int64_t monotonic_ns);

// The event of "hotkey press|release|cancel|toggle" (args without the
// program name); nullopt for anything else, a usage error.
std::optional<BindEvent> hotkey_command_event(const std::vector<std::string>& args);

// "hotkey press|release|cancel|toggle": hands the event to the running instance,
// stamped with started_ns (CLOCK_MONOTONIC when the command started), and
// prints nothing on success. Exit 1 when no instance runs, 2 on bad usage.
int run_hotkey_command(const std::vector<std::string>& args, int64_t started_ns, std::ostream& err);

// Socket plumbing the instance's server shares with the client.
namespace wire {

// False when the path does not fit a Unix socket address.
bool fill_address(const std::filesystem::path& path, sockaddr_un& address);
void set_send_timeout(int fd, std::chrono::milliseconds wait);
bool write_all(int fd, std::string_view data);

enum class LineEnd { Line, Closed, Silent, TooLong, Failed };

struct LineRead {
  LineEnd end = LineEnd::Failed;
  std::string line;
  int error = 0;
};

// Reads until a whole line is there. A last line without its newline counts
// as a line. longest 0: no limit. Silent after `silence` without a byte, or
// at the deadline however the bytes trickle in.
LineRead read_line(int fd, LineSplitter& splitter, std::chrono::milliseconds silence, size_t longest,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace wire

}  // namespace parloo
