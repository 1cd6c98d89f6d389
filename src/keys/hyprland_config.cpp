#include "keys/hyprland_config.h"

#include <algorithm>

namespace parloo {

namespace {

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// The line up to its comment: "#" starts one, "##" is a literal "#".
std::string_view without_comment(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '#') continue;
    if (i + 1 < line.size() && line[i + 1] == '#') {
      ++i;
      continue;
    }
    return line.substr(0, i);
  }
  return line;
}

bool is_bind_keyword(std::string_view key) {
  if (!key.starts_with("bind")) return false;
  key.remove_prefix(4);
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool line_binds_hotkey(std::string_view line) {
  line = without_comment(line);
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos || !is_bind_keyword(trim(line.substr(0, equals)))) return false;
  std::string_view fields = line.substr(equals + 1);
  // Modifiers and key come first; a bindd's description sits before the
  // dispatcher, so the dispatcher is the first exec field after the key.
  for (int field = 0; !fields.empty(); ++field) {
    const size_t comma = fields.find(',');
    const std::string_view value = trim(fields.substr(0, comma));
    if (comma == std::string_view::npos) return false;
    fields.remove_prefix(comma + 1);
    if (field >= 2 && (value == "exec" || value == "execr")) {
      const size_t program = fields.find("parloo");
      return program != std::string_view::npos && fields.find("hotkey press", program) != std::string_view::npos;
    }
  }
  return false;
}

}  // namespace

std::filesystem::path hyprland_config_path(const std::filesystem::path& home, const char* xdg_config_home) {
  std::filesystem::path config =
      xdg_config_home && *xdg_config_home == '/' ? std::filesystem::path(xdg_config_home) : home / ".config";
  return config / "hypr" / "hyprland.conf";
}

bool hyprland_config_binds_hotkey(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (line_binds_hotkey(text.substr(0, end))) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace parloo
