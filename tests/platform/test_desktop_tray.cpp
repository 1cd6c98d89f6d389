// The tray icon through a stand-in tray host: this test owns
// org.kde.StatusNotifierWatcher on the session bus, receives the item's
// registration, reads its properties and menu, and activates the items.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <filesystem>
#include <iostream>

#include "desktop_harness.h"

using namespace parloo::testing;

namespace {

// Plays the tray host side of the bus for a probe program and drives its tray item from there. A
// Watcher opens its own connection, exports the watcher object and asks for the well-known name
// before the probe starts. The registration call fills item_bus and item_path, which call() then
// uses as the destination of each request. Incoming calls are handled only while wait() runs the
// private main context, so the test has to wait for the registration before it reads properties,
// fetches the menu or clicks. The menu path comes from the properties and the click ids from the
// menu layout, which fixes the order of the steps.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Registered with GDBus by its own address, so an instance must stay where it is until the
// destructor has unregistered it. It owns the connection and the context.
struct Watcher {
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
  guint registration = 0;
  std::string item_bus;
  std::string item_path;

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // "&s" borrows the string from the parameters; the assignments below copy it, so it may go
      // away with the call.
      g_variant_get(parameters, "(&s)", &service);
      // An item may register with an object path or with a bus name. A path such as "/tray/item"
      // sent by ":1.7" gives bus ":1.7" and that path; a name such as ":1.7" gives that bus and
      // the conventional path.
      if (service[0] == '/') {
        self->item_bus = sender;
        self->item_path = service;
      } else {
        self->item_bus = service;
        self->item_path = "/StatusNotifierItem";
      }
    }
    // Both declared methods return nothing, so a host registration gets the same empty reply
    // although it changes no state.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    std::string name = property;
    // Tells the item that a host is present to show it.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    // Each entry is bus name and path run together, such as ":1.7/StatusNotifierItem". Before a
    // registration the array is empty but still has the type "as".
    if (!self->item_bus.empty()) g_variant_builder_add(&items, "s", (self->item_bus + self->item_path).c_str());
    return g_variant_builder_end(&items);
  }

  explicit Watcher(const std::string& address) {
    context = g_main_context_new();
    // GDBus delivers calls to an exported object on the context that is the thread default when
    // the object is registered. Without this push they would go to the global default context,
    // which wait() does not run.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) throw std::runtime_error(error->message);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    // Exported before the name is requested, so a client that sees the name appear already finds
    // the object behind it.
    registration = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                                     &vtable, this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) throw std::runtime_error(error->message);
    g_variant_unref(reply);
  }

  ~Watcher() {
    // Unregistering comes first, while the connection is still open, so that no later call reaches
    // this object.
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Has to run on the thread that ran the constructor, since the push was made for that thread.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Serves calls while waiting.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    // Each poll first handles everything already queued, without blocking, and then tests the
    // condition, so the condition sees the state those calls left behind.
    return wait_until([&] {
      while (g_main_context_iteration(context, FALSE)) {
      }
      return pred();
    }, timeout);
  }

  // Blocks for up to 5 seconds. The caller must unref the reply; null means the call failed, which
  // counts as a test failure only if a reply was expected. A null reply_type accepts any reply.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args,
                 const char* reply_type, bool reply_expected = true) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, item_bus.c_str(), path.c_str(), interface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      if (reply_expected) ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }
};

// A missing key and a value that is not a string both give an empty string. The result is a copy,
// so it outlives the dictionary.
std::string string_property(GVariant* all, const char* key) {
  const gchar* value = nullptr;
  if (!g_variant_lookup(all, key, "&s", &value)) return {};
  return value;
}

}  // namespace

TEST(Tray, ShowsItsItemsPastesTheLastDictationAndQuitEndsTheProgram) {
  DesktopSession session;
  Watcher watcher(session.env()["DBUS_SESSION_BUS_ADDRESS"]);
  // The newest dictation is the one pasted again.
  write_file(std::filesystem::path(session.env()["XDG_DATA_HOME"]) / "com.parloo.app" / "history.json",
             R"([{"at":1,"words":1,"audio_secs":1.0,"latency_ms":1,"app":"","provider":"local","polished":false,)"
             R"("dictionary_fixes":0,"text":"older"},{"at":2,"words":3,"audio_secs":1.0,"latency_ms":1,"app":"",)"
             R"("provider":"local","polished":false,"dictionary_fixes":0,"text":"said once, pasted twice"}])");
  Child target = session.start({helper_path("desktop_paste_target"), "Notes"}, "target.log");
  auto ready = target.wait_for_line("READY ", 30s);
  ASSERT_TRUE(ready) << "the paste target did not start";
  Child probe = session.start({helper_path("desktop_probe"), "--tray", "--paste"}, "probe.log");
  // Serving the bus here is what lets the registration arrive; a plain sleep would leave it in the
  // queue.
  ASSERT_TRUE(watcher.wait([&] { return !watcher.item_bus.empty(); }, 60s))
      << "the tray item never registered\n"
      << read_file(session.home() / "logs" / "probe.log") << "\nbus: "
      << read_file(session.home() / "logs" / "dbus.log");

  GVariant* props = watcher.call(watcher.item_path, "org.freedesktop.DBus.Properties", "GetAll",
                                 g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
  ASSERT_TRUE(props);
  // GetAll replies with a tuple holding one dictionary; the child carries its own reference and is
  // released separately.
  GVariant* all = g_variant_get_child_value(props, 0);
  EXPECT_EQ(string_property(all, "Title"), "Parloo");
  // "com.parloo.app", or "com.parloo.app.N" when the item had to be rebuilt.
  EXPECT_EQ(string_property(all, "Id").rfind("com.parloo.app", 0), 0u);
  std::string icon = string_property(all, "IconName");
  std::string theme_path = string_property(all, "IconThemePath");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(theme_path) / (icon + ".png")))
      << theme_path << " / " << icon;
  // The windows' icon, the pages' logo.
  EXPECT_EQ(read_file(std::filesystem::path(theme_path) / (icon + ".png")),
            read_file(std::filesystem::path(PARLOO_SOURCE_DIR) / "icons" / "parloo.png"));
  EXPECT_EQ(string_property(all, "IconAccessibleDesc"), "Parloo");
  const gchar* menu_path = nullptr;
  ASSERT_TRUE(g_variant_lookup(all, "Menu", "&o", &menu_path));
  // Copied because menu_path points into the dictionary released just below.
  std::string menu = menu_path;
  g_variant_unref(all);
  g_variant_unref(props);

  // The menu's items in order, with their ids.
  std::vector<std::pair<int, std::string>> items;
  // Asks again until exactly three items are there, since the menu need not be complete when the
  // item registers. The list is cleared on each try so that ids from an earlier layout do not pile
  // up.
  ASSERT_TRUE(watcher.wait([&] {
    items.clear();
    const gchar* all_properties[] = {nullptr};
    // Parent 0 is the menu's root, depth -1 asks for all levels, and an empty name list asks for
    // all properties.
    GVariant* layout = watcher.call(menu, "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii^as)", 0, -1, all_properties), "(u(ia{sv}av))");
    if (!layout) return false;
    // Child 0 of the reply is the layout's revision and child 1 the root node. A node is id,
    // properties and children, and each child sits in a variant that has to be opened first.
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* child_props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      child_props = g_variant_get_child_value(child, 1);
      items.emplace_back(id, string_property(child_props, "label"));
      g_variant_unref(child_props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return items.size() == 3;
  }, 30s));
  EXPECT_EQ(items[0].second, "Paste last dictation");
  EXPECT_EQ(items[1].second, "Settings…");
  EXPECT_EQ(items[2].second, "Quit");

  // The program may end before it answers "Quit".
  auto click = [&](int id, bool reply_expected = true) {
    GVariant* reply = watcher.call(menu, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                   reply_expected);
    if (reply) g_variant_unref(reply);
  };

  // "Paste last dictation" pastes the newest text into the focused window
  // through the real clipboard and keystroke.
  {
    InputSender input;
    // "READY " is six characters long, so "READY 4194307" leaves 4194307, the window to focus. The
    // focus must be set before the click, because the keystroke goes to the focused window.
    ASSERT_TRUE(input.focus(std::stoul(ready->substr(6))));
    click(items[0].first);
    auto answer = probe.wait_for_line("PASTE_LAST ", 30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "PASTE_LAST null");
    bool shown = false;
    // At most 100 reads of up to 100 ms each, about 10 seconds. Every pass searches all lines so
    // far, so it does not matter which read brought the text.
    for (int i = 0; i < 100 && !shown; ++i) {
      target.read_line(100ms);
      for (const auto& line : target.lines()) shown |= line.find("said once, pasted twice") != std::string::npos;
    }
    EXPECT_TRUE(shown) << "the target never showed the text";
  }

  // "Settings…" shows the main window.
  click(items[1].first);
  EXPECT_TRUE(wait_until([] {
    auto window = find_window("Parloo");
    return window && window_geometry(*window).mapped;
  }, 15s));

  // "Quit" ends the program with exit code 0 (the main window open or not).
  probe.write_line("hide");
  // A missing reply is accepted here, because the connection may drop before the answer is sent;
  // the exit code below decides.
  click(items[2].first, false);
  auto code = probe.wait_exit(30s);
  ASSERT_TRUE(code) << "still running after Quit";
  EXPECT_EQ(*code, 0) << read_file(session.home() / "logs" / "probe.log");
}
