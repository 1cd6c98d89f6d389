// The desktop test harness (desktop_harness.h). Long on purpose: the private
// X server, session bus, processes and key sender are one fixture every
// desktop test shares.
#include "desktop_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#undef Status
#undef Bool

namespace parloo::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The predicate runs before the clock is checked, so a zero timeout still gives it one try. The
// deadline is checked between tries, so a slow predicate can run past it.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---- Child ----

namespace {

// Starts argv with the environment; extra_fd (if >= 0) becomes fd 3. The
// program gets its own process group (stop() ends what it started too) and
// is killed if this process dies without cleaning up.
int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          int stdin_fd, int stdout_fd, int stderr_fd, int extra_fd) {
  // All allocation is done before fork, since the child may not allocate between fork and exec
  // when this process has other threads.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken once env_strings is complete, because growing the vector could move the
  // strings they point into.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("could not start " + argv[0]);
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that dies after the prctl call. If it died between fork and
    // prctl, the child already has another parent, which this comparison with the pid taken before
    // fork detects.
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    // Copies made by dup2 do not inherit close-on-exec, so the program gets these descriptors
    // while the O_CLOEXEC originals close at exec.
    dup2(stdin_fd, 0);
    dup2(stdout_fd, 1);
    dup2(stderr_fd, 2);
    if (extra_fd >= 0) dup2(extra_fd, 3);
    // Returns only on failure. The parent then sees exit code 127, as a shell reports for a
    // command it cannot find.
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Set from both sides, so the group exists whichever process runs first and stop() can signal it
  // at once. If the child has already reached exec this call fails, but by then the child has made
  // the group itself.
  setpgid(pid, pid);
  return pid;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& stderr_log) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int err = stderr_log.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                               : open(stderr_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = spawn(argv, env, in[0], out[1], err, -1);
  // The child's ends must be closed here. With out[1] still open in this process, reading would
  // not reach end of file when the program exits.
  close(in[0]);
  close(out[1]);
  close(err);
  in_fd_ = in[1];
  out_fd_ = out[0];
}

Child::~Child() { stop(); }

// The member initializers have already set up an empty Child, so the stop() inside the assignment
// finds no process and no pipes to end.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    // The source is left with -1 everywhere, so its destructor neither signals the process nor
    // closes the pipes that now belong here.
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    buffer_ = std::move(other.buffer_);
    lines_ = std::move(other.lines_);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

// A zero timeout makes wait_exit() ask once without blocking. If the program has ended, this also
// reaps it and stores its exit code.
bool Child::running() { return pid_ > 0 && !wait_exit(0ms); }

// Buffered lines are handed out before the pipe or the clock is looked at. If one read brings
// "a\nb\nc", this call returns "a", the next "b", and "c" waits for its newline. A last piece
// without a newline stays in buffer_, where read_all() can pick it up.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      lines_.push_back(line);
      return line;
    }
    // Checked after the newline search, so complete lines received before the end of output are
    // still delivered.
    if (out_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative timeout would make poll wait without limit, so an expired deadline has to leave
    // the loop here.
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_fd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// One deadline covers all the lines, so a talkative program cannot extend the wait. Lines that do
// not match are consumed but remain in lines(). Unlike read_line(), a zero timeout returns nullopt
// even if a matching line is already buffered.
std::optional<std::string> Child::wait_for_line(const std::string& prefix,
                                                std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = read_line(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

void Child::write_line(const std::string& line) {
  // Without an input pipe, as after close_input() or for an adopted process, the line is dropped
  // silently.
  if (in_fd_ < 0) return;
  std::string data = line + "\n";
  (void)!::write(in_fd_, data.data(), data.size());
}

void Child::write(const std::string& data) {
  if (in_fd_ >= 0) (void)!::write(in_fd_, data.data(), data.size());
}

// The program sees end of file on its standard input. Resetting the descriptor turns later writes
// into no-ops and keeps stop() from closing a number that may have been reused.
void Child::close_input() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

// The result begins with whatever read_line() left in the buffer, and none of it is added to
// lines(). A timeout and a normal end look the same to the caller; wait_exit() can tell them
// apart.
std::string Child::read_all(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (out_fd_ >= 0 && Clock::now() < deadline) {
    pollfd fd{out_fd_, POLLIN, 0};
    // Waiting in 50 ms slices lets the loop condition check the deadline even if the program stays
    // silent.
    if (poll(&fd, 1, 50) <= 0) continue;
    char chunk[65536];
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
      break;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  return std::exchange(buffer_, std::string());
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so later calls answer from the stored code. It stays
  // available after stop() has cleared the pid.
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    // The process cannot be waited for, for instance because it is not a child of this one.
    // Storing -1 ends the waiting for later calls too.
    if (r < 0) return exit_code_ = -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Child::stop() {
  if (pid_ > 0 && !exit_code_) {
    // The negative pid addresses the whole process group; the second call reaches the program
    // itself should it have left that group.
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    if (!wait_exit(3s)) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      wait_exit(3s);
    }
  }
  // The group lasts as long as it has a member, even after its leader has been reaped.
  if (pid_ > 0) kill(-pid_, SIGKILL);  // what it started and left behind
  if (in_fd_ >= 0) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
  // With everything back at -1 a second stop() does nothing, so the destructor may follow an
  // explicit call.
  in_fd_ = out_fd_ = -1;
  pid_ = -1;
}

// ---- DesktopSession ----

namespace {

// Starts a server that writes one line (display number or bus address) to
// fd 3; reads until the newline before letting go of the pipe.
std::pair<Child, std::string> start_announcing(std::vector<std::string> argv,
                                               const std::map<std::string, std::string>& env,
                                               const fs::path& log) {
  int announce[2];
  if (pipe2(announce, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int pid = spawn(argv, env, devnull, devnull, err, announce[1]);
  // Without this copy of the write end, a server that dies early ends the pipe at once, and the
  // loop below need not run its full 30 seconds.
  close(announce[1]);
  close(devnull);
  close(err);
  std::string line;
  auto deadline = Clock::now() + 30s;
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd fd{announce[0], POLLIN, 0};
    if (poll(&fd, 1, 200) <= 0) continue;
    char chunk[256];
    ssize_t n = read(announce[0], chunk, sizeof chunk);
    if (n <= 0) break;
    line.append(chunk, static_cast<size_t>(n));
  }
  close(announce[0]);
  auto end = line.find('\n');
  // Reached on timeout and when the pipe ended early. No Child owns the process yet, so it is
  // killed and reaped here before the throw.
  if (end == std::string::npos) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    throw std::runtime_error(argv[0] + " did not start (see " + log.string() + ")");
  }
  // Drops the newline and anything after it: "99\n" becomes "99".
  line.resize(end);
  return {Child::adopt(pid), line};
}

// A variable that is set but empty counts as set and is returned empty.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

}  // namespace

// The pid must belong to a child of this process, or waitpid cannot collect it. With no pipes,
// read_line() returns nullopt at once and writes are ignored.
Child Child::adopt(int pid) {
  Child child;
  child.pid_ = pid;
  return child;
}

// The order matters: the directories come first because the logs and the bus socket live there,
// then the X server, whose number fills DISPLAY, then the bus. Both values must be in the
// environment before the window manager and compositor start.
DesktopSession::DesktopSession(SessionOptions options) : options_(options) {
  fs::path home = temp_.path();
  fs::path runtime = home / "runtime";
  fs::create_directories(runtime);
  // The XDG rules require a runtime directory that its owner alone can access.
  fs::permissions(runtime, fs::perms::owner_all);
  fs::path logs = home / "logs";
  fs::create_directories(logs);
  // Built from nothing rather than copied, so settings of the surrounding desktop do not reach the
  // programs under test.
  env_ = {
      {"PATH", env_or("PATH", "/usr/local/bin:/usr/bin:/bin")},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"XDG_SESSION_TYPE", "x11"},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
      {"LANG", "C.UTF-8"},
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "PARLOO_HARDWARE_ACCELERATION"}) {
    if (const char* value = std::getenv(keep)) env_[keep] = value;
  }
  // With -displayfd the server picks a free display number and writes it to descriptor 3, where
  // spawn() puts the pipe, so parallel sessions do not collide. -noreset keeps the server from
  // resetting when its last client leaves, which the short-lived connections in this harness would
  // otherwise cause.
  std::vector<std::string> xvfb_argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
  xvfb_argv.insert(xvfb_argv.end(), {"-screen", "0",
                                      std::to_string(options.width) + "x" + std::to_string(options.height) + "x24"});
  auto [xvfb, number] = start_announcing(xvfb_argv, env_, logs / "xvfb.log");
  xvfb_ = std::move(xvfb);
  // An announced "99" becomes ":99".
  display_ = ":" + number;
  env_["DISPLAY"] = display_;
  // A session bus that starts no services of its own (the accessibility bus
  // would otherwise be started on demand and outlive the test).
  fs::path bus_config = home / "session-bus.conf";
  write_file(bus_config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:dir=" + runtime.string() + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");
  auto [bus, address] = start_announcing(
      {"dbus-daemon", "--config-file=" + bus_config.string(), "--nofork", "--nopidfile",
       "--print-address=3"},
      env_, logs / "dbus.log");
  bus_ = std::move(bus);
  env_["DBUS_SESSION_BUS_ADDRESS"] = address;
  // This process's own X and bus clients use the same session.
  for (const auto& [key, value] : env_) setenv(key.c_str(), value.c_str(), 1);
  // An inherited value could lead toolkits in this process to the surrounding desktop instead of
  // the private X server.
  unsetenv("WAYLAND_DISPLAY");
  if (options.window_manager) {
    window_manager_ = start({"openbox", "--sm-disable"}, "openbox.log");
    // Openbox announces itself through _NET_SUPPORTING_WM_CHECK.
    wait_until([] {
      // The null name means DISPLAY, which was set in this process just above.
      Display* d = XOpenDisplay(nullptr);
      if (!d) return false;
      Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
      Atom type;
      int format;
      unsigned long count = 0, left;
      unsigned char* data = nullptr;
      // count stays 0 if the property is absent or is not of type WINDOW, so the wait ends only
      // once a window id has been published.
      XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &left, &data);
      if (data) XFree(data);
      XCloseDisplay(d);
      return count == 1;
    }, 10s);
  }
  if (options.compositor) start_compositor();
}

// Clients stop before the server they are connected to. Stopping a Child that was not started does
// nothing, so the optional programs need no check. temp_ is declared before the processes and is
// therefore destroyed after them.
DesktopSession::~DesktopSession() {
  compositor_.stop();
  window_manager_.stop();
  bus_.stop();
  xvfb_.stop();
}

namespace {
// A compositing manager owns a selection named after its screen, _NET_WM_CM_S0 for screen 0. The
// server drops the ownership when that client disconnects, so the same test serves for starting
// and for stopping.
bool composite_manager_running() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Atom selection = XInternAtom(d, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(d))).c_str(), False);
  bool owned = XGetSelectionOwner(d, selection) != None;
  XCloseDisplay(d);
  return owned;
}
}  // namespace

void DesktopSession::start_compositor() {
  compositor_ = start({"xcompmgr", "-n"}, "xcompmgr.log");
  wait_until(composite_manager_running, 10s);
}

void DesktopSession::stop_compositor() {
  compositor_.stop();
  // The process may be gone a moment before the server has noticed the closed connection and
  // released the selection.
  wait_until([] { return !composite_manager_running(); }, 10s);
}

// The log is opened for appending, so programs started under the same log_name share one file.
Child DesktopSession::start(const std::vector<std::string>& argv, const std::string& log_name) {
  return Child(argv, env_, home() / "logs" / log_name);
}

std::string helper_path(const std::string& name) { return std::string(PARLOO_TEST_HELPERS) + "/" + name; }

// ---- input ----

InputSender::InputSender() {
  // Uses DISPLAY, so a DesktopSession has to exist before the sender is made.
  display_ = XOpenDisplay(nullptr);
  if (!display_) throw std::runtime_error("no display for XTest");
}

InputSender::~InputSender() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void InputSender::key(const std::string& keysym, bool press) {
  auto* d = static_cast<Display*>(display_);
  KeySym sym = XStringToKeysym(keysym.c_str());
  KeyCode code = XKeysymToKeycode(d, sym);
  // An unknown name yields no keysym, and that in turn yields keycode 0, so this one check covers
  // both a misspelt name and a key the keyboard lacks.
  if (!code) throw std::runtime_error("no key for " + keysym);
  XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime);
  // Waits until the server has processed the event, so requests made afterwards on other
  // connections come after it.
  XSync(d, False);
}

void InputSender::tap(const std::string& keysym, std::chrono::milliseconds held) {
  key(keysym, true);
  std::this_thread::sleep_for(held);
  key(keysym, false);
}

void InputSender::move(int x, int y) {
  auto* d = static_cast<Display*>(display_);
  // The -1 stands for the screen the pointer is on; x and y are root window coordinates.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
}

// The click goes to whatever lies under the point, so a covered window has to be raised first, for
// instance with focus().
void InputSender::click(int x, int y) {
  auto* d = static_cast<Display*>(display_);
  move(x, y);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

void InputSender::sync() { XSync(static_cast<Display*>(display_), False); }

unsigned long InputSender::focused_window() {
  auto* d = static_cast<Display*>(display_);
  Window focus = None;
  int revert;
  // The server may also answer None or PointerRoot, which are not real windows.
  XGetInputFocus(d, &focus, &revert);
  return focus;
}

bool InputSender::focus(unsigned long window) {
  auto* d = static_cast<Display*>(display_);
  // The request is repeated on each try, so another client taking the focus in between does not
  // end the wait. The window must already be viewable, as X refuses the focus to any other.
  return wait_until([&] {
    XRaiseWindow(d, window);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    return focused_window() == window;
  }, 10s);
}

// ---- windows ----

namespace {

std::string window_title(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, left;
  unsigned char* data = nullptr;
  std::string title;
  // The length counts 32-bit units, so up to 4096 bytes of title are read. A missing property
  // leaves data null, and the older WM_NAME is tried instead.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &left,
                         &data) == Success && data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes attributes;
  // IsViewable requires all ancestors to be mapped too, so a mapped window inside a hidden parent
  // does not count.
  return XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable;
}

// Searches depth first, testing a window before its children. The root is depth 0; windows at
// depth 5 are still compared, but their children are not visited. Going below the top level is
// needed because a window manager may put program windows inside frames.
Window search(Display* d, Window w, const std::string& title, int depth, bool viewable_only) {
  if (window_title(d, w) == title && (!viewable_only || viewable(d, w))) return w;
  if (depth > 4) return None;
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return None;
  Window found = None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    found = search(d, children[i], title, depth + 1, viewable_only);
  }
  if (children) XFree(children);
  return found;
}

// A window can vanish between being listed and being queried. Xlib's default handler would end the
// whole process over that; with this one the query just reports failure.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<unsigned long> find_window(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  // The handler applies to the whole process, not to one connection, so the previous one is put
  // back before returning.
  auto previous = XSetErrorHandler(ignore_errors);
  // A shown window first: the tray's fallback icon window, never mapped
  // without a tray host, can carry the program's title too.
  Window w = search(d, DefaultRootWindow(d), title, 0, true);
  if (w == None) w = search(d, DefaultRootWindow(d), title, 0, false);
  // Brings in errors still on their way while ignore_errors is installed.
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  if (w == None) return std::nullopt;
  return w;
}

void request_close(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window. Nothing here waits for the window to close, and the program may decline.
  XSendEvent(d, window, False, NoEventMask, &event);
  XSync(d, False);
  XCloseDisplay(d);
}

Geometry window_geometry(unsigned long window) {
  Geometry g;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return g;
  auto previous = XSetErrorHandler(ignore_errors);
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(d, window, &attrs)) {
    Window child;
    // The position in attrs is relative to the parent, which may be a window manager's frame.
    // Translating the window's own origin gives root coordinates: a window at 5,20 in a borderless
    // frame at 100,100 yields 105,120.
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
    g.width = attrs.width;
    g.height = attrs.height;
    g.mapped = attrs.map_state == IsViewable;
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return g;
}

// ---- shape changes ----

ShapeWatch::ShapeWatch() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  display_ = d;
  int error_base = 0;
  // Without the extension no events are selected, and changes() keeps returning 0.
  if (!XShapeQueryExtension(d, &event_base_, &error_base)) return;
  auto previous = XSetErrorHandler(ignore_errors);
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  // These are the direct children of the root. Under a window manager that adds frames, the frames
  // are watched and not the program windows inside them.
  if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) XShapeSelectInput(d, children[i], ShapeNotifyMask);
    if (children) XFree(children);
  }
  // Once this returns the server has the selections in place, so a shape change made after
  // construction is counted.
  XSync(d, False);
  XSetErrorHandler(previous);
}

ShapeWatch::~ShapeWatch() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

int ShapeWatch::changes() {
  auto* d = static_cast<Display*>(display_);
  if (!d) return seen_;
  // False keeps the queued events; True would discard the very notifications counted below.
  XSync(d, False);
  while (XPending(d)) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == event_base_ + ShapeNotify) ++seen_;
  }
  // The count is a running total, so a test compares two calls: 2 before and 5 after means 3
  // changes.
  return seen_;
}

// ---- screenshots ----

Screenshot take_screenshot() {
  Screenshot shot;
  Display* d = XOpenDisplay(nullptr);
  // On failure the shot keeps width 0, which save_png() turns into false.
  if (!d) return shot;
  Window root = DefaultRootWindow(d);
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, root, &attrs);
  XImage* image = XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (image) {
    shot.width = attrs.width;
    shot.height = attrs.height;
    shot.pixels.resize(static_cast<size_t>(shot.width) * shot.height);
    for (int y = 0; y < shot.height; ++y) {
      for (int x = 0; x < shot.width; ++x) {
        // Pixels are stored row by row: at width 1280, the pixel at x 3, y 2 has index 2 * 1280 +
        // 3 = 2563. The mask keeps the 24 colour bits.
        shot.pixels[static_cast<size_t>(y) * shot.width + x] =
            static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF);
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return shot;
}

bool Screenshot::save_png(const fs::path& path) const {
  if (width == 0) return false;
  fs::create_directories(path.parent_path());
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  // Rows may be padded, so the stride and not width * 3 leads to the next row: 3 pixels take 9
  // bytes, but the stride is 12.
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* out = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t p = at(x, y);
      guchar* px = out + y * stride + x * 3;
      // PNG output needs the bytes in red, green, blue order: 0x336699 becomes 0x33, 0x66, 0x99.
      px[0] = (p >> 16) & 0xFF;
      px[1] = (p >> 8) & 0xFF;
      px[2] = p & 0xFF;
    }
  }
  gboolean ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok;
}

fs::path artifact_dir() { return fs::path(PARLOO_TEST_HELPERS) / "artifacts"; }

// ---- memory ----

namespace {
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain spaces and parentheses, so the
    // last one marks its end. From "42 (a) b) S 7" the rest is "S 7", which gives state S and
    // parent 7. A process that has just ended leaves an empty line and is skipped.
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 2));
    char state;
    int parent;
    rest >> state >> parent;
    if (parent == pid) out.push_back(std::stoi(name));
  }
  return out;
}

long pss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value;
  std::string unit;
  while (in >> key) {
    // The whole word must match, so related entries such as "Pss_Anon:" are passed over.
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    std::getline(in, unit);
  }
  // A process that is gone or may not be read adds nothing to the sum.
  return 0;
}
}  // namespace

// PSS splits shared pages among the processes mapping them, so adding up the tree does not count
// them twice. Processes are read one after another, not at one instant, and a descendant whose
// parent has exited is no longer found under this pid.
long pss_kb_of_tree(int pid) {
  long total = pss_kb(pid);
  for (int child : children_of(pid)) total += pss_kb_of_tree(child);
  return total;
}

}  // namespace parloo::testing
