// The desktop portals of a test session: the test back end
// (tests/support/helpers/portal_backend.py), the permission store and the
// real xdg-desktop-portal front end on the session's bus, for
// XDG_CURRENT_DESKTOP = kPortalDesktop. Header-only; stopped with the object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "desktop_harness.h"

namespace parloo::testing {

inline constexpr const char* kPortalDesktop = "parlootest";
inline constexpr const char* kPortalBackendName = "org.freedesktop.impl.portal.desktop.parlootest";

inline bool portal_front_end_installed() { return std::filesystem::exists("/usr/libexec/xdg-desktop-portal"); }

struct PortalServices {
  Child backend, permission_store, front_end;

  ~PortalServices() {
    front_end.stop();
    permission_store.stop();
    backend.stop();
  }

  // The back end first (the front end looks for it when it starts), then the
  // permission store the front end keeps grants in, then the front end. An
  // error message, or "" once the front end offers GlobalShortcuts.
  std::string start(DesktopSession& session) {
    namespace fs = std::filesystem;
    const fs::path dir = session.home() / "portals";
    fs::create_directories(dir);
    write_file(dir / (std::string(kPortalDesktop) + ".portal"),
               std::string("[portal]\nDBusName=") + kPortalBackendName +
                   "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;org.freedesktop.impl.portal.RemoteDesktop;"
                   "org.freedesktop.impl.portal.ScreenCast;\nUseIn=" +
                   kPortalDesktop + "\n");
    backend = session.start({"/usr/bin/python3",
                             std::string(PARLOO_TEST_SOURCE_DIR) + "/support/helpers/portal_backend.py",
                             kPortalBackendName},
                            "backend.log");
    if (!backend.wait_for_line("READY", std::chrono::seconds(20))) return "the test back end did not start";
    permission_store = session.start({"/usr/libexec/xdg-permission-store", "--replace"}, "permission-store.log");
    front_end = session.start({"/usr/bin/env", std::string("XDG_CURRENT_DESKTOP=") + kPortalDesktop,
                               "XDG_DESKTOP_PORTAL_DIR=" + dir.string(), "/usr/libexec/xdg-desktop-portal",
                               "--verbose"},
                              "portal.log");
    bool up = wait_until(
        [&] {
          auto result = run_process({"/usr/bin/gdbus", "introspect", "--session", "--dest",
                                     "org.freedesktop.portal.Desktop", "--object-path",
                                     "/org/freedesktop/portal/desktop"},
                                    session.env());
          return result.exit_code == 0 &&
                 result.out.find("org.freedesktop.portal.GlobalShortcuts") != std::string::npos;
        },
        std::chrono::seconds(30));
    return up ? "" : "the portal front end did not come up";
  }
};

}  // namespace parloo::testing
