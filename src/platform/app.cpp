#include "platform/app.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/start_up.h"
#include "paste/clipboard.h"
#include "app/commands.h"
#include "app/controller.h"
#include "storage/datadir.h"
#include "app/instance.h"
#include "core/jsonio.h"
#include "recognition/local_stt.h"
#include "app/recording.h"
#include "app/session.h"
#include "platform/backends.h"
#include "platform/desktop.h"
#include "platform/desktop_apps.h"
#include "platform/gnome_shortcut.h"
#include "platform/portal/global_shortcuts.h"
#include "platform/portal/portal_bus.h"
#include "platform/portal/remote_desktop.h"
#include "platform/wayland/wayland_paste.h"
#include "recognition/stt.h"
#include "recognition/model_catalogue.h"
#include "recognition/model_files.h"
#include "core/text.h"
#include "storage/usage.h"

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

namespace {

// The portal parts of this run; empty outside portal sessions.
struct PortalParts {
  std::shared_ptr<portal::PortalBus> bus;
  std::shared_ptr<portal::GlobalShortcuts> shortcuts;
  std::shared_ptr<portal::RemoteDesktop> keyboard;
  bool portal_clipboard = false;  // a clipboard route exists beside the keystroke
  std::string trigger;            // the portal_shortcut setting, in the portal's notation
  std::string toggle_error;       // why adding GNOME's shortcut failed, last time
  std::function<void()> changed;  // tells the pages the grants changed
};
std::mutex portal_mutex;
// Never destroyed: the portal thread may be waiting on the desktop (a
// confirmation dialog) when the program ends, and nothing needs closing.
PortalParts& portal_parts = *new PortalParts;

PortalParts current_portal_parts() {
  std::lock_guard lock(portal_mutex);
  return portal_parts;
}

std::function<void()> portal_changed() { return current_portal_parts().changed; }

// "gnome" or "kde" from XDG_CURRENT_DESKTOP ("ubuntu:GNOME"), else "".
std::string desktop_family() {
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  std::string names = value ? value : "";
  for (char& c : names) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(':', start);
    if (end == std::string::npos) end = names.size();
    const std::string name = names.substr(start, end - start);
    if (name == "gnome" || name == "kde") return name;
    start = end + 1;
  }
  return "";
}

const char* grant_name(portal::GrantState::Kind kind) {
  switch (kind) {
    case portal::GrantState::Kind::Pending: return "pending";
    case portal::GrantState::Kind::Granted: return "granted";
    case portal::GrantState::Kind::Refused: return "refused";
    case portal::GrantState::Kind::Failed: return "failed";
    case portal::GrantState::Kind::Unbound: return "unbound";
  }
  return "failed";
}

std::string portal_permissions_json(const PermissionStatus& base) {
  PortalParts parts = current_portal_parts();
  PermissionStatus status = base;
  Json portal = Json::object();
  if (parts.shortcuts) {
    auto state = parts.shortcuts->state();
    portal["shortcut"] = grant_name(state.kind);
    portal["shortcut_detail"] = state.detail;
    portal["shortcut_other"] = state.other_trigger;
    if (state.kind == portal::GrantState::Kind::Granted) status.input_monitoring = true;
  } else {
    portal["shortcut"] = "unavailable";
    // GNOME before 48: a custom keyboard shortcut running "parloo hotkey toggle".
    const GnomeShortcut toggle = gnome_toggle_shortcut();
    portal["toggle_shortcut"] = toggle == GnomeShortcut::Added    ? "added"
                                : toggle == GnomeShortcut::Absent ? "absent"
                                                                  : "unsupported";
    portal["toggle_command"] = kToggleCommand;
    portal["toggle_binding"] = gnome_accelerator(parts.trigger).value_or("");
    portal["toggle_error"] = parts.toggle_error;
  }
  portal["desktop"] = desktop_family();
  if (parts.keyboard) {
    auto state = parts.keyboard->state();
    portal["keyboard"] = grant_name(state.kind);
    portal["keyboard_detail"] = state.detail;
    status.accessibility = state.kind == portal::GrantState::Kind::Granted && parts.portal_clipboard;
  } else {
    portal["keyboard"] = "unavailable";
  }
  Json out = Json::parse(permissions_json(status));
  out["portal"] = portal;
  return out.dump();
}

std::string portal_trigger_of(const Settings& settings) {
  return settings.portal_shortcut.empty() ? kDefaultPortalTrigger : settings.portal_shortcut;
}

// Settings' "Ask again": the shortcut for input_monitoring, keyboard
// control for accessibility; toggle_shortcut adds GNOME's custom shortcut.
void portal_ask_again(const std::string& kind, const std::function<void()>& changed) {
  PortalParts parts = current_portal_parts();
  if (kind == "input_monitoring" && parts.shortcuts) parts.shortcuts->ask_again();
  if (kind == "accessibility" && parts.keyboard) parts.keyboard->ask_again();
  if (kind == "toggle_shortcut" && !parts.shortcuts) {
    std::string error;
    if (auto accelerator = gnome_accelerator(parts.trigger)) {
      if (auto added = add_gnome_toggle_shortcut(*accelerator); !added) error = added.error().message;
    } else {
      error = "the shortcut \"" + parts.trigger + "\" cannot be a GNOME shortcut";
    }
    if (!error.empty()) log_line("[portal]", "adding the GNOME keyboard shortcut: " + error);
    {
      std::lock_guard lock(portal_mutex);
      portal_parts.toggle_error = error;
    }
    if (changed) changed();
  }
}

}  // namespace

PlatformServices desktop_services() {
  PlatformServices services = linux_services();
  if (current_portal_parts().bus) {
    services.permissions_json = [] { return portal_permissions_json(get_permissions()); };
    services.request_permission = [](const std::string& kind) { portal_ask_again(kind, portal_changed()); };
    services.settings_saved = [](const Settings& settings) {
      {
        std::lock_guard lock(portal_mutex);
        portal_parts.trigger = portal_trigger_of(settings);
      }
      if (auto shortcuts = current_portal_parts().shortcuts) shortcuts->set_trigger(portal_trigger_of(settings));
    };
  }
  services.app_names = [](const std::vector<std::string>& classes) { return application_names(classes); };
  return services;
}

namespace {

ControllerPorts controller_ports(const AppHandle& app, std::shared_ptr<Shell> shell, bool wayland, bool portals) {
  ControllerPorts ports;
  ports.start_capture = [](ChunkSink sink) { return start_microphone(std::move(sink)); };
  ports.start_live = [app](const Settings& settings) { return start_live_session(app, settings); };
  ports.cloud_usable = [](const Settings& settings) { return cloud_usable(settings); };
  ports.warm_up = [app] { (void)warm_up(app.state().http); };
  ports.recognize = [app](const Settings& settings, std::vector<float> samples) {
    return recognize(app.state().http, settings, std::move(samples));
  };
  ports.recognize_rest = [app](const Settings& settings, std::vector<float> samples,
                               std::vector<RecognisedPiece> known, std::vector<Piece> rest) {
    return recognize_rest(app.state().http, settings, std::move(samples), std::move(known), std::move(rest));
  };
  ports.paste = [](const std::string& text) { return paste(text); };
  ports.target_app_name = focused_app_lookup(wayland, portals);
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
  SessionOffers offers;
  std::shared_ptr<portal::PortalBus> bus;
  if (wayland) {
    const char* x_display = std::getenv("DISPLAY");
    offers.x_display = x_display && *x_display;
    if (auto protocols = wayland_paste_protocols()) {
      offers.wayland_display = true;
      offers.data_control = protocols->data_control && protocols->seat;
      offers.virtual_keyboard = protocols->virtual_keyboard && protocols->seat;
    }
    if (portals_needed(session, offers)) {
      if (auto connected = portal::PortalBus::connect()) {
        bus = *connected;
        offers.portals_probed = true;
        // Asking may start the front end: a few seconds at most, once.
        offers.global_shortcuts = bus->offers("org.freedesktop.portal.GlobalShortcuts", std::chrono::seconds(5));
        offers.remote_desktop = bus->offers("org.freedesktop.portal.RemoteDesktop", std::chrono::seconds(5));
      } else {
        log_line("[portal]", connected.error().message);
      }
    }
  }
  const SessionRoutes routes = choose_routes(session, offers);
  const bool portals = routes.uses_portals();
  if (!portals) bus.reset();
  log_line("[platform]", describe_routes(session, offers, routes));
  if (wayland && !instance) {
    log_line("[hotkey]", "without the single-instance socket no compositor bind can reach this Parloo; "
                         "the hotkey is off until it is restarted");
  }

  if (auto status = init_gtk(&argc, &argv, routes.gtk_on_x11 ? SessionKind::X11 : SessionKind::Wayland); !status) {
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
  if (portals) {
    std::lock_guard lock(portal_mutex);
    portal_parts.bus = bus;
    portal_parts.portal_clipboard = routes.clipboard != ClipboardRoute::None;
    portal_parts.trigger = portal_trigger_of(settings);
  }
  loaded.state->platform = desktop_services();

  ShellOptions shell_options;
  shell_options.allow_automation = options.allow_automation;
  if (options.allow_automation) shell_options.languages = {"en-US"};
  // The overlay is a layer surface where GTK runs on Wayland.
  shell_options.wayland = !routes.gtk_on_x11;
  auto created = Shell::create(std::move(shell_options));
  if (!created) return build_failure(created.error().message);
  std::shared_ptr<Shell> shell = *created;
  loaded.state->platform.paste_text = [shell](const std::string& text) {
    // The window manager hands the focus to the window behind it: give it a
    // moment before the keystroke.
    if (shell->step_aside_main_window()) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return paste(text);
  };
  AppHandle app(loaded.state, shell->event_emitter());
  shell->set_app(app);
  loaded.state->platform.settings_reloaded = [emit = shell->event_emitter()] {
    emit("settings-changed", "main", "null");
  };
  if (portals) {
    std::lock_guard lock(portal_mutex);
    portal_parts.changed = [app] { app.emit("permissions-changed", "", "{}"); };
  }
  if (auto windows = shell->create_windows(); !windows) return build_failure(windows.error().message);

  // Wayland compositors take the icon from the desktop entry named by the
  // app id; the default icon serves X11 window managers.
  if (routes.gtk_on_x11) set_default_window_icon();
  auto paste_last = [app] {
    (void)spawn([app](const CancelToken&) {
      if (auto pasted = run_command(app, "paste_last", Json::object()); !pasted) {
        log_line("[tray]", "paste last dictation: " + pasted.error().message);
        app.emit("hud", "overlay", hud_payload("error", pasted.error().message));
      }
      return true;
    });
  };
  auto tray = Tray::create({[shell] { shell->show_main_window(); }, [shell] { shell->quit(0); }, paste_last});
  if (!tray) log_line("[tray]", tray.error().message);
  shell->place_overlay();
  std::shared_ptr<portal::RemoteDesktop> keyboard;
  if (routes.keystroke == KeystrokeRoute::RemoteDesktop) {
    keyboard = portal::RemoteDesktop::start(bus, restore_token_path(*dir),
                                            [app] { app.emit("permissions-changed", "", "{}"); });
    std::lock_guard lock(portal_mutex);
    portal_parts.keyboard = keyboard;
  }
  install_session_paste(routes, wayland, keyboard);

  HotkeyChannel channel = make_hotkey_channel();
  // Compositor binds ("parloo hotkey ...") reach the instance in either
  // session, through a state machine of their own.
  auto binds = std::make_shared<HotkeyStateMachine>(channel.sender, x11_hotkey_table());
  // Under Wayland an X11 listener would hear only keys typed into Xwayland
  // windows; the binds are the key source there.
  if (!wayland) start_key_listener_or_log(std::move(channel.sender));
  channel.sender = {};
  if (routes.global_shortcuts) {
    auto shortcuts = portal::GlobalShortcuts::start(
        bus, portal_trigger_of(settings),
        [binds](BindEvent event, std::chrono::steady_clock::time_point at) { binds->handle_bind(event, at); },
        [app] { app.emit("permissions-changed", "", "{}"); });
    std::lock_guard lock(portal_mutex);
    portal_parts.shortcuts = shortcuts;
  }
  std::thread(run_controller, app, std::move(channel.receiver), controller_ports(app, shell, wayland, portals))
      .detach();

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
