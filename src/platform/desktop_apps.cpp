#include "platform/desktop_apps.h"

#include <gio/gdesktopappinfo.h>
#include <glib.h>

namespace parloo::desktop {

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string application_name_for_class(const std::vector<DesktopEntry>& entries, std::string_view wm_class) {
  if (wm_class.empty()) return "";
  auto first = [&](auto matches) -> const DesktopEntry* {
    for (const auto& entry : entries) {
      if (!entry.name.empty() && matches(entry)) return &entry;
    }
    return nullptr;
  };
  auto stem = [](const DesktopEntry& entry) {
    std::string_view id = entry.id;
    if (id.size() > 8 && id.substr(id.size() - 8) == ".desktop") id.remove_suffix(8);
    return id;
  };
  const DesktopEntry* found = first([&](const DesktopEntry& e) { return e.startup_wm_class == wm_class; });
  if (!found) found = first([&](const DesktopEntry& e) { return same_ignoring_case(e.startup_wm_class, wm_class); });
  if (!found) found = first([&](const DesktopEntry& e) { return same_ignoring_case(stem(e), wm_class); });
  if (!found) {
    found = first([&](const DesktopEntry& e) {
      std::string_view id = stem(e);
      auto dot = id.rfind('.');
      return dot != std::string_view::npos && same_ignoring_case(id.substr(dot + 1), wm_class);
    });
  }
  return found ? found->name : "";
}

std::vector<DesktopEntry> installed_applications() {
  std::vector<DesktopEntry> out;
  GList* all = g_app_info_get_all();
  for (GList* item = all; item; item = item->next) {
    auto* info = G_APP_INFO(item->data);
    if (!G_IS_DESKTOP_APP_INFO(info)) continue;
    DesktopEntry entry;
    if (const char* id = g_app_info_get_id(info)) entry.id = id;
    if (const char* wm_class = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(info))) {
      entry.startup_wm_class = wm_class;
    }
    if (const char* name = g_app_info_get_name(info)) entry.name = name;
    out.push_back(std::move(entry));
  }
  g_list_free_full(all, g_object_unref);
  return out;
}

parloo::AppNames application_names(const std::vector<std::string>& wm_classes) {
  parloo::AppNames names;
  if (wm_classes.empty()) return names;
  std::vector<DesktopEntry> entries = installed_applications();
  for (const auto& wm_class : wm_classes) {
    std::string name = application_name_for_class(entries, wm_class);
    if (!name.empty()) names.emplace(wm_class, std::move(name));
  }
  return names;
}

}  // namespace parloo::desktop
