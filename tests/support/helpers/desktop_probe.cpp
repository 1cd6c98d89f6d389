// The desktop shell as start-up builds it, for the desktop tests: windows,
// bridge, tray, paste. Reads commands on standard input, one a line:
//   emit EVENT WINDOW PAYLOAD   (WINDOW "-" for every window; from a thread)
//   show | hide | place | overlay 0|1 | quit CODE
//   paste "json string"        (prints "PASTED ok" or "PASTED error <text>")
// Prints "READY" when its main loop runs, "REPORT <json>" for each "report"
// command of a page, and page titles ("[page main] title: ...").
// Options: --pages test|real, --tray, --paste, --show (the main window at
// once, as a first start does).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "app/start_up.h"
#include "paste/clipboard.h"
#include "app/commands.h"
#include "platform/desktop.h"
#include "core/runtime.h"
#include "support.h"

using namespace parloo;
using namespace parloo::desktop;

// Under LeakSanitizer: what the font and script libraries keep for the
// process's lifetime is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  // Each line is a pattern that LeakSanitizer matches against the allocation stack of a leak, so a
  // leak with neither library on its stack is still reported.
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

namespace {

void print_line(const std::string& line) {
  // One call writes text and newline together, so lines printed from several threads do not mix.
  // The flush is needed because stdout to a pipe is block-buffered, and a waiting test would see
  // nothing.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Lives on main's stack and reaches on_input by address, so it must outlast the main loop. Threads
// take copies of app instead. input holds bytes read but not yet ended by a newline.
struct Probe {
  std::shared_ptr<Shell> shell;
  AppHandle app;
  std::unique_ptr<Tray> tray;
  std::string input;
};

void run_line(Probe& probe, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "emit") {
    std::string event, window, payload;
    in >> event >> window;
    // The payload is the rest of the line less one leading space, so it may hold spaces: "emit
    // done - {"a": 1}" gives event "done", every window, and payload {"a": 1}.
    std::getline(in, payload);
    if (!payload.empty() && payload[0] == ' ') payload.erase(0, 1);
    if (window == "-") window.clear();
    // Events come from other threads in the program.
    std::thread([app = probe.app, event, window, payload] { app.emit(event, window, payload); }).detach();
  } else if (verb == "show") {
    probe.shell->show_main_window();
  } else if (verb == "hide") {
    probe.shell->hide_main_window();
  } else if (verb == "place") {
    probe.shell->place_overlay();
  } else if (verb == "overlay") {
    // A bare "overlay" leaves this at 1 and shows it; a word that is no number reads as 0 and
    // hides it.
    int shown = 1;
    in >> shown;
    probe.shell->set_overlay_shown(shown != 0);
  } else if (verb == "quit") {
    int code = 0;
    in >> code;
    probe.shell->quit(code);
  } else if (verb == "paste") {
    std::string rest;
    std::getline(in, rest);
    // A JSON string lets text with newlines travel as one command line.
    auto text = parse_json_strict(rest);
    if (!text || !text->is_string()) return print_line("PASTED error bad text");
    (void)spawn_blocking([text = text->get<std::string>()](const CancelToken&) {
      auto status = paste(text);
      print_line(status ? "PASTED ok" : "PASTED error " + status.error().message);
      return true;
    });
  }
}

// Runs on the main loop whenever input is ready. One call reads at most one buffer, then runs
// every whole line gathered so far.
gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  // Tested before reading, so the test must keep the pipe open until its last command has been
  // taken.
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    // The test went away: end like a quit.
    probe->shell->quit(0);
    return G_SOURCE_REMOVE;
  }
  char buffer[4096];
  gsize read = 0;
  GIOStatus status = g_io_channel_read_chars(channel, buffer, sizeof buffer, &read, nullptr);
  // Input redirected from a file ends this way, without a hang-up.
  if (status == G_IO_STATUS_EOF) {
    probe->shell->quit(0);
    return G_SOURCE_REMOVE;
  }
  probe->input.append(buffer, read);
  size_t newline;
  // Reads need not end at a newline: "show\nhi" runs show and keeps "hi" until "de\n" completes
  // it.
  while ((newline = probe->input.find('\n')) != std::string::npos) {
    std::string line = probe->input.substr(0, newline);
    probe->input.erase(0, newline + 1);
    run_line(*probe, line);
  }
  return G_SOURCE_CONTINUE;
}

// Test commands, then the real command table.
CommandHandler probe_commands() {
  // Both lambdas copy the real handler, so they stay valid after this function returns. The test
  // names are compared first and would hide a real command of the same name.
  CommandHandler real = command_table_handler();
  CommandHandler handler;
  handler.asynchronous = [real](std::string_view name) {
    return name == "slow_echo" || real.asynchronous(name);
  };
  handler.run = [real](const AppHandle& app, std::string_view name,
                       const Json& args) -> Result<std::string> {
    if (name == "echo") return args.dump();
    if (name == "fail") return make_error("it failed on purpose");
    if (name == "slow_echo") {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Json out = args;
      // Tells the page which thread ran the command, to check that slow_echo was kept off the main
      // one.
      out["main_thread"] = on_main_thread();
      return out.dump();
    }
    if (name == "report") {
      print_line("REPORT " + args.dump());
      // Results are JSON text, so this is the value null and not a string.
      return std::string("null");
    }
    return real.run(app, name, args);
  };
  return handler;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pages = "test";
  bool with_tray = false, with_paste = false, show = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--pages") && i + 1 < argc) pages = argv[++i];
    else if (!std::strcmp(argv[i], "--tray")) with_tray = true;
    else if (!std::strcmp(argv[i], "--paste")) with_paste = true;
    else if (!std::strcmp(argv[i], "--show")) show = true;
  }
  if (auto status = init_gtk(&argc, &argv); !status) {
    std::cerr << status.error().message << "\n";
    return 1;
  }
  set_default_window_icon();

  ShellOptions options;
  options.console_to_stdout = true;
  options.languages = {"en-US"};
  // Any other value keeps the default pages, assets and commands of ShellOptions.
  if (pages == "test") {
    options.main_page = "bridge_test.html";
    options.overlay_page = "bridge_test_overlay.html";
    auto embedded = embedded_assets();
    options.assets = [embedded](std::string_view path) -> std::optional<std::string> {
      // Embedded files win; the test pages directory is asked only for what they lack. A path
      // holding ".." gets nothing from there.
      if (auto file = embedded(path)) return file;
      auto local = std::filesystem::path(PARLOO_TEST_SOURCE_DIR) / "pages" / std::string(path);
      if (path.find("..") != std::string_view::npos || !std::filesystem::is_regular_file(local)) {
        return std::nullopt;
      }
      return parloo::testing::read_file(local);
    };
    options.commands = probe_commands();
  }
  auto shell = Shell::create(options);
  if (!shell) {
    std::cerr << shell.error().message << "\n";
    return 1;
  }
  Probe probe;
  probe.shell = *shell;
  // GLib takes this directory from XDG_DATA_HOME when set, so a test can give the probe its own
  // state.
  auto data_dir = std::filesystem::path(g_get_user_data_dir()) / "com.parloo.app";
  // The handle needs the shell's emitter and the shell needs the handle, so the shell comes first
  // and learns of the app before any window exists.
  probe.app = AppHandle(load_app_state(data_dir).state, probe.shell->event_emitter());
  probe.shell->set_app(probe.app);
  if (auto status = probe.shell->create_windows(); !status) {
    std::cerr << status.error().message << "\n";
    return 1;
  }
  probe.shell->place_overlay();
  if (with_tray) {
    auto tray = Tray::create({[&] { probe.shell->show_main_window(); },
                              [&] { probe.shell->quit(0); },
                              [&] {
                                // Copied because the detached thread may outlive probe.
                                AppHandle app = probe.app;
                                std::thread([app] {
                                  auto pasted = run_command(app, "paste_last", Json::object());
                                  std::cout << "PASTE_LAST " << (pasted ? *pasted : pasted.error().message)
                                            << std::endl;
                                }).detach();
                              }});
    if (!tray) {
      std::cerr << tray.error().message << "\n";
      return 1;
    }
    probe.tray = std::move(*tray);
  }
  if (with_paste) {
    install_x11_paste();
    probe.app.state().platform.paste_text = [](const std::string& text) { return paste(text); };
  }
  if (show) probe.shell->show_main_window();

  GIOChannel* input = g_io_channel_unix_new(0);
  // No encoding means raw bytes, and GLib allows buffering to be turned off only in that state, so
  // this call comes first.
  g_io_channel_set_encoding(input, nullptr, nullptr);
  // A buffered read would go on trying to fill the 4096 bytes asked for and stall the main loop.
  g_io_channel_set_buffered(input, FALSE);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &probe);
  // An idle callback runs only inside the loop, so READY cannot come before the windows and the
  // input watch exist.
  g_idle_add([](gpointer) -> gboolean { print_line("READY"); return G_SOURCE_REMOVE; }, nullptr);
  int code = probe.shell->run();
  g_io_channel_unref(input);
  // Dropped by hand so that the tray is gone before EXIT is printed.
  probe.tray.reset();
  print_line("EXIT " + std::to_string(code));
  return code;
}
