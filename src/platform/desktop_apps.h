// Applications' names from their desktop entries, for the window classes
// (X11) and app ids (Wayland) the history keeps. GIO, so the desktop program
// only: the command line shows the classes as stored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/history.h"

namespace parloo::desktop {

// An installed application as its desktop entry describes it.
struct DesktopEntry {
  std::string id;                // "google-chrome.desktop"
  std::string startup_wm_class;  // StartupWMClass, "" when absent
  std::string name;              // Name, in the user's language
};

// The name of the application a window class belongs to: the entry whose
// StartupWMClass is the class (exactly, else ignoring case), else the entry
// whose file id without ".desktop" is the class ignoring case, else whose
// id's last dotted part is ("org.mozilla.firefox" for "firefox"); "" when
// none matches.
std::string application_name_for_class(const std::vector<DesktopEntry>& entries, std::string_view wm_class);

// The installed applications (GIO's view of the XDG data directories).
std::vector<DesktopEntry> installed_applications();

// Names for many classes at once; classes without an application are left out.
parloo::AppNames application_names(const std::vector<std::string>& wm_classes);

}  // namespace parloo::desktop
