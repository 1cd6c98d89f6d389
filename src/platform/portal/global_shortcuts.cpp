#include "platform/portal/global_shortcuts.h"

namespace parloo::desktop::portal {

namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "dictate";
// A dialog may ask the user to confirm the binding: give them time.
constexpr std::chrono::seconds kAnswerWait{120};

void close_session(PortalBus& bus, const std::string& session) {
  if (session.empty()) return;
  g_dbus_connection_call(bus.connection(), kDesktopName, session.c_str(), "org.freedesktop.portal.Session", "Close",
                         nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
}

}  // namespace

std::shared_ptr<GlobalShortcuts> GlobalShortcuts::start(std::shared_ptr<PortalBus> bus, std::string trigger,
                                                        OnKey on_key, std::function<void()> on_change) {
  std::shared_ptr<GlobalShortcuts> shortcuts(new GlobalShortcuts());
  shortcuts->bus_ = std::move(bus);
  shortcuts->trigger_ = std::move(trigger);
  shortcuts->on_key_ = std::move(on_key);
  shortcuts->grant_.on_change = std::move(on_change);
  std::weak_ptr<GlobalShortcuts> weak = shortcuts;
  shortcuts->bus_->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Subscribed once, before any session: a press right after the bind is
    // not lost. The session is compared in on_signal.
    self->subscription_ = g_dbus_connection_signal_subscribe(
        self->bus_->connection(), kDesktopName, kInterface, nullptr, kDesktopPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
           gpointer data) { static_cast<GlobalShortcuts*>(data)->on_signal(name, parameters); },
        self.get(), nullptr);
    self->bind();
  });
  return shortcuts;
}

GlobalShortcuts::~GlobalShortcuts() {
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_->connection(), subscription_);
}

void GlobalShortcuts::ask_again() {
  std::weak_ptr<GlobalShortcuts> weak = shared_from_this();
  bus_->post([weak] {
    if (auto self = weak.lock()) self->bind();
  });
}

void GlobalShortcuts::set_trigger(std::string trigger) {
  std::weak_ptr<GlobalShortcuts> weak = shared_from_this();
  bus_->post([weak, trigger = std::move(trigger)] {
    auto self = weak.lock();
    if (!self || self->trigger_ == trigger) return;
    self->trigger_ = trigger;
    self->bind();
  });
}

void GlobalShortcuts::bind() {
  close_session(*bus_, session_);
  session_.clear();
  grant_.set({GrantState::Kind::Pending, ""});
  auto fail = [this](GrantState::Kind kind, const std::string& message) {
    log_line("[portal]", "global shortcut: " + message);
    grant_.set({kind, message});
  };
  const std::string session_token = bus_->token("shortcuts");
  auto created = bus_->request(
      kInterface, "CreateSession",
      [&](const std::string& token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
        return g_variant_new("(a{sv})", &options);
      },
      kAnswerWait);
  if (!created) return fail(GrantState::Kind::Failed, created.error().message);
  if (created->code != 0) {
    return fail(GrantState::Kind::Refused, "the desktop refused a shortcut session (answer " +
                                               std::to_string(created->code) + ")");
  }
  session_ = created->string("session_handle");
  if (session_.empty()) return fail(GrantState::Kind::Failed, "the desktop gave no shortcut session");

  auto bound = bus_->request(
      kInterface, "BindShortcuts",
      [&](const std::string& token) {
        GVariantBuilder shortcut;
        g_variant_builder_init(&shortcut, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string("Dictate (hold to talk)"));
        g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(trigger_.c_str()));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &shortcut);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        return g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &shortcuts, "", &options);
      },
      kAnswerWait);
  if (!bound) return fail(GrantState::Kind::Failed, bound.error().message);
  if (bound->code != 0) {
    return fail(GrantState::Kind::Refused,
                bound->code == 1 ? "the shortcut was not confirmed" : "the desktop refused the shortcut");
  }
  // The trigger the desktop settled on, as it describes it.
  std::string described = trigger_;
  if (GVariant* list = g_variant_lookup_value(bound->results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* id = nullptr;
    GVariant* properties = nullptr;
    bool found = false;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
      const gchar* text = nullptr;
      if (std::string(id) == kShortcutId) {
        found = true;
        if (g_variant_lookup(properties, "trigger_description", "&s", &text) && *text) described = text;
      }
      g_variant_unref(properties);
    }
    g_variant_unref(list);
    if (!found) return fail(GrantState::Kind::Refused, "the desktop bound no dictation shortcut");
  }
  grant_.set({GrantState::Kind::Granted, described});
}

void GlobalShortcuts::on_signal(const char* name, GVariant* parameters) {
  const auto arrived = std::chrono::steady_clock::now();
  const std::string signal = name;
  if (signal != "Activated" && signal != "Deactivated") return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
  const gchar* session = nullptr;
  const gchar* id = nullptr;
  guint64 timestamp = 0;
  g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, nullptr);
  if (session_ != session || std::string(id) != kShortcutId) return;
  const auto at = steady_from_portal(clock_, timestamp, arrived);
  if (on_key_) on_key_(signal == "Activated" ? BindEvent::Press : BindEvent::Release, at);
}

}  // namespace parloo::desktop::portal
