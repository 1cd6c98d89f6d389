#include "platform/app.h"

#include <iostream>
#include <thread>

#include "app_state.h"
#include "clipboard.h"
#include "controller.h"
#include "datadir.h"
#include "instance.h"
#include "local_stt.h"
#include "recording.h"
#include "session.h"
#include "platform/desktop.h"
#include "platform/desktop_apps.h"
#include "platform/wayland/focused_app.h"
#include "platform/wayland/wayland_paste.h"
#include "stt.h"
#include "usage.h"

namespace parloo::desktop {

namespace {

int build_failure(const std::string& message) {
  std::cerr << "error while building Parloo: " << message << std::endl;
  return 1;
}

// Whether a dictation could be recognised right now.
bool recogniser_ready(const Settings& settings) {
  bool cloud = settings.stt_provider == Provider::Sarvam &&
               !trim_white_space(settings.sarvam_api_key).empty() && usage_status().available;
  return cloud || is_model_downloaded(effective_local_model(settings));
}

}  // namespace

PlatformServices desktop_services() {
  PlatformServices services = linux_services();
  services.app_names = [](const std::vector<std::string>& classes) { return application_names(classes); };
  return services;
}

namespace {

ControllerPorts controller_ports(const AppHandle& app, std::shared_ptr<Shell> shell, bool wayland) {
  ControllerPorts ports;
  ports.start_capture = [](ChunkSink sink) { return start_microphone(std::move(sink)); };
  ports.start_live = [app](const Settings& settings) { return start_live_session(app, settings); };
  ports.cloud_usable = [](const Settings& settings) { return cloud_usable(settings); };
  ports.warm_up = [app] { (void)warm_up(app.state().http); };
  ports.recognize = [app](const Settings& settings, std::vector<float> samples) {
    return recognize(app.state().http, settings, std::move(samples));
  };
  ports.paste = [](const std::string& text) { return paste(text); };
  if (wayland) {
    ports.target_app_name = [] { return wayland::focused_app_id(); };
  } else {
    ports.target_app_name = [] { return active_window_class(); };
  }
  ports.place_overlay = [shell] { shell->place_overlay(); };
  return ports;
}

}  // namespace

int run_app(int argc, char** argv, const AppOptions& options) {
  // One instance per user: a second start shows the first one's window.
  std::unique_ptr<InstanceServer> instance;
  if (auto socket = instance_socket_path(); !socket) {
    log_line("[app]", "running without the single-instance check: " + socket.error().message);
  } else if (auto claimed = InstanceServer::claim(*socket); !claimed) {
    log_line("[app]", "running without the single-instance check: " + claimed.error().message);
  } else if (!*claimed) {
    if (auto shown = send_to_instance(*socket, "{\"show\":true}"); shown && *shown) return 0;
    return build_failure("another Parloo is starting; try again in a moment");
  } else {
    instance = std::move(*claimed);
  }

  const SessionChoice session = choose_session();
  const bool wayland = session.kind == SessionKind::Wayland;
  log_line("[platform]", describe_session(session));
  if (wayland && !instance) {
    log_line("[hotkey]", "without the single-instance socket no compositor bind can reach this Parloo; "
                         "the hotkey is off until it is restarted");
  }

  if (auto status = init_gtk(&argc, &argv, session.kind); !status) {
    std::cerr << status.error().message << "; parloo call and parloo transcribe work without one" << std::endl;
    return 1;
  }

  auto dir = app_data_dir();
  if (!dir) return build_failure(dir.error().message);
  silence_library_logs();
  LoadedApp loaded = load_app_state(*dir);
  Settings settings = loaded.state->settings_copy();
  // On Wayland a bind is known only once it has been used, so it cannot
  // decide at start-up.
  bool show_main = !loaded.settings_from_file || !settings.onboarded || !recogniser_ready(settings) ||
                   (!wayland && !get_permissions().input_monitoring);
  apply_preload_rule(settings);
  loaded.state->platform = desktop_services();

  ShellOptions shell_options;
  shell_options.allow_automation = options.allow_automation;
  if (options.allow_automation) shell_options.languages = {"en-US"};
  shell_options.wayland = wayland;
  auto created = Shell::create(std::move(shell_options));
  if (!created) return build_failure(created.error().message);
  std::shared_ptr<Shell> shell = *created;
  AppHandle app(loaded.state, shell->event_emitter());
  shell->set_app(app);
  if (auto windows = shell->create_windows(); !windows) return build_failure(windows.error().message);

  // Wayland compositors take the icon from the desktop entry named by the
  // app id; the default icon serves X11 window managers.
  if (!wayland) set_default_window_icon();
  auto tray = Tray::create({[shell] { shell->show_main_window(); }, [shell] { shell->quit(0); }});
  if (!tray) log_line("[tray]", tray.error().message);
  shell->place_overlay();
  // Under Wayland the paste goes through the compositor's data-control and
  // virtual-keyboard protocols, which reach native and Xwayland windows alike.
  if (wayland) {
    install_wayland_paste([] { return wayland::focused_app_id(); });
  } else {
    install_x11_paste();
  }

  HotkeyChannel channel = make_hotkey_channel();
  // Compositor binds ("parloo hotkey ...") reach the instance in either
  // session, through a state machine of their own.
  auto binds = std::make_shared<HotkeyStateMachine>(channel.sender, x11_hotkey_table());
  // Under Wayland an X11 listener would hear only keys typed into Xwayland
  // windows; the binds are the key source there.
  if (!wayland) start_key_listener_or_log(std::move(channel.sender));
  channel.sender = {};
  std::thread(run_controller, app, std::move(channel.receiver), controller_ports(app, shell, wayland)).detach();

  if (instance) {
    instance->serve([app, shell, binds](const std::string& request) {
      return answer_instance_request(app, request, [shell] { shell->show_main_window(); },
                                     [binds, app](BindEvent event, std::chrono::steady_clock::time_point at) {
                                       if (!compositor_bind_seen()) {
                                         note_compositor_bind();
                                         // The status card and Settings stop asking for the bind.
                                         app.emit("permissions-changed", "", "{}");
                                       }
                                       binds->handle_bind(event, at);
                                     });
    });
  }

  if (show_main) shell->show_main_window();
  int code = shell->run();
  unload();
  return code;
}

}  // namespace parloo::desktop
