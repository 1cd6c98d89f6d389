#include "platform/gnome_shortcut.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstring>

#include <vector>

#include "keys/hotkey.h"

namespace parloo::desktop {

namespace {

constexpr const char* kListSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

// GSettings aborts on a schema that is not installed: look first.
bool schema_installed(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
  if (!schema) return false;
  g_settings_schema_unref(schema);
  return true;
}

std::vector<std::string> listed_paths(GSettings* settings) {
  std::vector<std::string> out;
  gchar** paths = g_settings_get_strv(settings, "custom-keybindings");
  for (gchar** path = paths; path && *path; ++path) out.emplace_back(*path);
  g_strfreev(paths);
  return out;
}

// Without dconf GLib keeps settings in memory only: a write would vanish.
bool settings_kept() {
  GSettingsBackend* backend = g_settings_backend_get_default();
  const bool memory = std::strcmp(G_OBJECT_TYPE_NAME(backend), "GMemorySettingsBackend") == 0;
  g_object_unref(backend);
  return !memory;
}

}  // namespace

std::optional<std::string> gnome_accelerator(std::string_view trigger) {
  auto canonical = portal_trigger(trigger);
  if (!canonical) return std::nullopt;
  static const std::pair<const char*, const char*> kModifiers[] = {
      {"CTRL+", "<Control>"}, {"ALT+", "<Alt>"}, {"SHIFT+", "<Shift>"}, {"LOGO+", "<Super>"}};
  std::string_view rest = *canonical;
  std::string out;
  for (const auto& [prefix, name] : kModifiers) {
    if (rest.starts_with(prefix)) {
      out += name;
      rest.remove_prefix(std::string_view(prefix).size());
    }
  }
  return out + std::string(rest);
}

GnomeShortcut gnome_toggle_shortcut() {
  if (!schema_installed(kListSchema) || !schema_installed(kEntrySchema)) return GnomeShortcut::Unsupported;
  GSettings* list = g_settings_new(kListSchema);
  bool listed = false;
  for (const auto& path : listed_paths(list)) listed = listed || path == kToggleShortcutPath;
  g_object_unref(list);
  if (!listed) return GnomeShortcut::Absent;
  GSettings* entry = g_settings_new_with_path(kEntrySchema, kToggleShortcutPath);
  gchar* command = g_settings_get_string(entry, "command");
  gchar* binding = g_settings_get_string(entry, "binding");
  // An entry the user emptied or pointed elsewhere is not Parloo's any more.
  const bool ours = std::string(command).find("hotkey toggle") != std::string::npos && *binding;
  g_free(command);
  g_free(binding);
  g_object_unref(entry);
  return ours ? GnomeShortcut::Added : GnomeShortcut::Absent;
}

Status add_gnome_toggle_shortcut(const std::string& accelerator) {
  if (!schema_installed(kListSchema) || !schema_installed(kEntrySchema)) {
    return make_error("GNOME's keyboard shortcut settings are not installed here");
  }
  if (!settings_kept()) return make_error("GNOME's settings store (dconf) is not reachable, so nothing would be kept");
  GSettings* entry = g_settings_new_with_path(kEntrySchema, kToggleShortcutPath);
  bool written = g_settings_set_string(entry, "name", kToggleShortcutName) &&
                 g_settings_set_string(entry, "command", kToggleCommand) &&
                 g_settings_set_string(entry, "binding", accelerator.c_str());
  g_object_unref(entry);
  GSettings* list = g_settings_new(kListSchema);
  auto paths = listed_paths(list);
  bool listed = false;
  for (const auto& path : paths) listed = listed || path == kToggleShortcutPath;
  if (written && !listed) {
    std::vector<const gchar*> values;
    for (const auto& path : paths) values.push_back(path.c_str());
    values.push_back(kToggleShortcutPath);
    values.push_back(nullptr);
    written = g_settings_set_strv(list, "custom-keybindings", values.data());
  }
  g_object_unref(list);
  // The writes go out in the background; the caller reports them as done.
  g_settings_sync();
  if (!written) return make_error("GNOME's keyboard shortcut settings could not be changed");
  return {};
}

}  // namespace parloo::desktop
