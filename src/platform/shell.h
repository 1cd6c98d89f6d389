// The desktop shell on GTK3 + WebKitGTK: the "main" and "overlay" windows
// showing the embedded pages, the command and event bridge, overlay placement
// and the main loop. Built from shell.cpp (the windows' views, the main window,
// the loop), overlay_window.cpp and web_bridge.cpp, which share shell_impl.h.
//
// Order of use at start-up (main thread):
//   init_gtk(&argc, &argv);                       // main_thread.h
//   auto shell = Shell::create(options);          // web context, page scheme
//   AppHandle app(state, shell->event_emitter());  // events reach the pages
//   shell->set_app(app);                          // commands get the handle
//   shell->create_windows();                      // main hidden, overlay shown
//   shell->place_overlay();
//   ... tray, listener, controller ...
//   return shell->run();                          // until quit(code)
//
// Every method may be called from any thread unless it says "main thread";
// work for GTK is handed to the main loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/app_state.h"
#include "core/error.h"
#include "core/jsonio.h"
#include "platform/backends.h"

namespace parloo::desktop {

// Page files by path below assets/ ("index.html", "bridge.js").
using AssetSource = std::function<std::optional<std::string>(std::string_view path)>;
AssetSource embedded_assets();

// Runs one bridge command for a window. The default runs the command table
// (commands.h), asynchronous commands on the task pool.
struct CommandHandler {
  std::function<Result<std::string>(const AppHandle& app, std::string_view name, const Json& args)>
      run;
  std::function<bool(std::string_view name)> asynchronous;
};
CommandHandler command_table_handler();

struct ShellOptions {
  std::string main_page = "index.html";
  std::string overlay_page = "overlay.html";
  AssetSource assets;         // default: embedded_assets()
  CommandHandler commands;    // default: command_table_handler()
  // Lets WebKit's WebDriver drive the main view (tests only; a driver could
  // read the settings and their key).
  bool allow_automation = false;
  // The pages' preferred languages (e.g. {"en-US"}); empty: the system's.
  std::vector<std::string> languages;
  // Page console messages on standard output (tests).
  bool console_to_stdout = false;
  // A native Wayland session: the overlay becomes a layer-shell surface,
  // mapped only while the page shows something.
  bool wayland = false;
};

// The page address scheme: parloo://app/<file>.
inline constexpr const char* kPageScheme = "parloo";
std::string page_address(std::string_view file);

// Where the overlay goes: the first monitor containing the pointer, else the
// first monitor; nullopt when there is none (the overlay stays where it is).
std::optional<ScreenRect> overlay_area_for_pointer(const std::vector<ScreenRect>& monitors, int x, int y);

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  // Main thread, after init_gtk.
  static Result<std::shared_ptr<Shell>> create(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Delivers events to the pages by target window label ("" = every window;
  // "model-download" always goes to every window). Safe from any thread and
  // after the shell is gone (then it does nothing).
  EventEmitter event_emitter();

  // The handle commands receive; set before the windows load their pages.
  void set_app(AppHandle app);

  // Main thread: "main" created hidden, "overlay" created shown.
  Status create_windows();

  // Show, un-minimize and focus the main window.
  void show_main_window();
  void hide_main_window();
  // Any thread: hides the main window when it is the active window, so that
  // a paste asked for from it reaches the application behind it. True when
  // it did.
  bool step_aside_main_window();
  // Move and resize the overlay to the monitor under the pointer (Wayland:
  // the output with the focused window, else the compositor's choice).
  void place_overlay();
  // Map or unmap the overlay window (X11: it stays mapped in normal use;
  // Wayland: it is mapped from a dictation's start until its page is empty).
  void set_overlay_shown(bool shown);

  // Main thread: runs the main loop until quit(); returns the exit code.
  int run();
  // Ends the main loop with the code; without a running loop, ends the
  // process directly.
  void quit(int code);

  struct Impl;

 private:
  explicit Shell(ShellOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parloo::desktop
