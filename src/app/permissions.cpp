/*
 * Builds the texts, paths and addresses needed to start the program at login and to open macOS
 * privacy panes. Everything here only computes a value from its arguments, so writing the files
 * and opening the addresses is left to the caller. Each login entry passes the executable path
 * through the escaping its own format needs: XML for the launch agent, Exec quoting for the
 * desktop entry.
 */
#include "app/permissions.h"

namespace parloo {

// Each input character is looked at once, so the "&" of an inserted entity is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c".
std::string escape_launch_agent_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string launch_agent_plist(std::string_view executable_path) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "  <key>Label</key><string>com.parloo.app</string>\n";
  out += "  <key>ProgramArguments</key><array><string>";
  out += escape_launch_agent_path(executable_path);
  out += "</string></array>\n";
  out += "  <key>RunAtLoad</key><true/>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

std::filesystem::path launch_agent_path(const std::filesystem::path& home) {
  return home / "Library" / "LaunchAgents" / "com.parloo.app.plist";
}

std::optional<std::string> system_settings_address(std::string_view kind) {
  const char* anchor = nullptr;
  if (kind == "accessibility") anchor = "Privacy_Accessibility";
  else if (kind == "input_monitoring") anchor = "Privacy_ListenEvent";
  else if (kind == "microphone") anchor = "Privacy_Microphone";
  // No anchor matched: an unknown kind yields no address rather than the general pane.
  if (!anchor) return std::nullopt;
  return std::string("x-apple.systempreferences:com.apple.preference.security?") + anchor;
}

std::string desktop_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The second pass must run over the quoted result, as a reader undoes the string escapes first
  // and the quoting after. A "$" becomes "\$" above and "\\$" here; one backslash ends up as four.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostart_desktop_entry(std::string_view executable_path) {
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=Parloo\n";
  out += "Comment=Hold a key, speak, and your words are typed into any app\n";
  out += "Exec=" + desktop_exec_argument(executable_path) + "\n";
  out += "Icon=com.parloo.app\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

std::filesystem::path autostart_entry_path(const std::filesystem::path& home,
                                           const char* xdg_config_home) {
  std::filesystem::path config;
  // Null is tested before the first character is read, and an empty string fails the "/" test, so
  // both fall back to the home directory.
  if (xdg_config_home && *xdg_config_home == '/') {
    config = xdg_config_home;
  } else {
    config = home / ".config";
  }
  return config / "autostart" / "com.parloo.app.desktop";
}

}  // namespace parloo
