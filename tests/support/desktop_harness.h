// Desktop test harness: a private X server (Xvfb), session bus, temporary
// home, optional window manager and compositor, child processes with line
// I/O, an XTest key and pointer sender, screenshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace parloo::testing {

using namespace std::chrono_literals;

// Polls pred every 10 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A started program with its standard input and output as pipes.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& stderr_log = "");
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  // Takes over a started process (no pipes) so it is stopped with the Child.
  static Child adopt(int pid);

  int pid() const { return pid_; }
  bool running();
  // The next line of standard output (without the newline), or nullopt on
  // timeout or end of output. Lines read are kept in lines().
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads lines until one starts with prefix; returns it.
  std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout);
  void write_line(const std::string& line);
  void write(const std::string& data);
  void close_input();
  // Everything the program writes until it ends (at most timeout).
  std::string read_all(std::chrono::milliseconds timeout);
  // Exit code after waiting at most timeout; nullopt if still running.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after a grace period.
  void stop();
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::optional<int> exit_code_;
};

struct SessionOptions {
  int width = 1280;
  int height = 800;
  bool window_manager = false;  // openbox
  bool compositor = false;      // xcompmgr -n
};

// One private desktop. Sets DISPLAY, the session bus address, HOME and the XDG
// directories in this process too (in-process X clients use them).
class DesktopSession {
 public:
  explicit DesktopSession(SessionOptions options = {});
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& display() const { return display_; }
  const std::filesystem::path& home() const { return temp_.path(); }
  // The environment for programs started in this session.
  std::map<std::string, std::string> env() const { return env_; }

  void start_compositor();
  void stop_compositor();

  Child start(const std::vector<std::string>& argv, const std::string& log_name);

 private:
  TempDir temp_;
  SessionOptions options_;
  std::string display_;
  std::map<std::string, std::string> env_;
  Child xvfb_;
  Child bus_;
  Child window_manager_;
  Child compositor_;
};

std::string helper_path(const std::string& name);

// XTest input on its own display connection.
class InputSender {
 public:
  InputSender();
  ~InputSender();
  InputSender(const InputSender&) = delete;
  InputSender& operator=(const InputSender&) = delete;

  // Keys by keysym name ("Control_R", "a", "Shift_L"); exact events, no
  // auto-repeat.
  void key(const std::string& keysym, bool press);
  void tap(const std::string& keysym, std::chrono::milliseconds held);
  void move(int x, int y);
  void click(int x, int y);
  void sync();
  // Focuses a window and waits until the server reports it has the focus.
  bool focus(unsigned long window);
  unsigned long focused_window();

 private:
  void* display_ = nullptr;
};

// Top-level windows by title (WM_NAME / _NET_WM_NAME), searched recursively.
std::optional<unsigned long> find_window(const std::string& title);

// Sends WM_DELETE_WINDOW, as a window manager's close button does.
void request_close(unsigned long window);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
};
Geometry window_geometry(unsigned long window);

// Counts how often the top-level windows present now change their shape
// (X Shape extension notifications), from its creation on.
class ShapeWatch {
 public:
  ShapeWatch();
  ~ShapeWatch();
  ShapeWatch(const ShapeWatch&) = delete;
  ShapeWatch& operator=(const ShapeWatch&) = delete;
  // Shape changes seen so far (waits for the server to have sent them).
  int changes();

 private:
  void* display_ = nullptr;
  int event_base_ = 0;
  int seen_ = 0;
};

// The root window as 0xRRGGBB pixels.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  bool save_png(const std::filesystem::path& path) const;
};
Screenshot take_screenshot();

// Where desktop tests keep their screenshots (build/tests/artifacts).
std::filesystem::path artifact_dir();

// Resident memory (PSS, kB) of a process and its descendants.
long pss_kb_of_tree(int pid);

}  // namespace parloo::testing
