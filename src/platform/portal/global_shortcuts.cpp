#include "platform/portal/global_shortcuts.h"

#include <cctype>

namespace parloo::desktop::portal {

namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "dictate";
// A dialog may ask the user to confirm the binding: give them time.
constexpr std::chrono::seconds kAnswerWait{120};

// Waits for the answer: the next session reuses the token, so the old one
// must be gone first.
void close_session(PortalBus& bus, const std::string& session) {
  if (session.empty()) return;
  GVariant* reply = g_dbus_connection_call_sync(bus.connection(), kDesktopName, session.c_str(),
                                                "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

// The shortcuts asked for, as both CreateSession's option and BindShortcuts'
// argument take them (a floating a(sa{sv})).
GVariant* shortcuts_variant(const std::string& trigger) {
  GVariantBuilder shortcut;
  g_variant_builder_init(&shortcut, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string("Dictate (hold to talk)"));
  g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &shortcut);
  return g_variant_builder_end(&shortcuts);
}

ListedShortcut listed_shortcut(GVariant* results) {
  ListedShortcut out;
  if (!results) return out;
  GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (!list) return out;
  out.has_list = true;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* id = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    if (std::string(id) == kShortcutId) {
      const gchar* text = nullptr;
      out.trigger = g_variant_lookup(properties, "trigger_description", "&s", &text) ? text : "";
    }
    g_variant_unref(properties);
  }
  g_variant_unref(list);
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

GrantState shortcut_grant(const ListedShortcut& created, const ListedShortcut& bound, const std::string& asked) {
  // A desktop that lists nothing at all is taken at its word (the answer 0).
  if (!created.has_list && !bound.has_list) return {GrantState::Kind::Granted, asked, false};
  const std::optional<std::string>& trigger = bound.trigger ? bound.trigger : created.trigger;
  if (!trigger) return {GrantState::Kind::Refused, "the desktop bound no dictation shortcut", false};
  if (trigger->empty()) {
    return {GrantState::Kind::Unbound, "the desktop keeps the dictation shortcut without a key", false};
  }
  // Compared in one notation ("Ctrl+Alt+Space" is "CTRL+ALT+space"); a
  // description in words is not called different.
  auto ours = portal_trigger(asked);
  const bool plain = trigger->find_first_of(" <") == std::string::npos;  // not "Press <Control>..."
  auto theirs = plain ? portal_trigger(*trigger) : std::nullopt;
  const bool other = ours && theirs && lower(*ours) != lower(*theirs);
  return {GrantState::Kind::Granted, *trigger, other};
}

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
  auto created = bus_->request(
      kInterface, "CreateSession",
      [&](const std::string& token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kShortcutsSessionToken));
        g_variant_builder_add(&options, "{sv}", "shortcuts", shortcuts_variant(trigger_));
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
  key_state_ = {};

  auto bound = bus_->request(
      kInterface, "BindShortcuts",
      [&](const std::string& token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        return g_variant_new("(o@a(sa{sv})sa{sv})", session_.c_str(), shortcuts_variant(trigger_), "", &options);
      },
      kAnswerWait);
  if (!bound) return fail(GrantState::Kind::Failed, bound.error().message);
  if (bound->code != 0) {
    return fail(GrantState::Kind::Refused,
                bound->code == 1 ? "the shortcut was not confirmed" : "the desktop refused the shortcut");
  }
  GrantState grant = shortcut_grant(listed_shortcut(created->results), listed_shortcut(bound->results), trigger_);
  if (grant.kind != GrantState::Kind::Granted) return fail(grant.kind, grant.detail);
  if (grant.other_trigger) {
    log_line("[portal]", "global shortcut: the desktop bound " + grant.detail + ", not the " + trigger_ + " asked for");
  }
  grant_.set(std::move(grant));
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
  const auto event = portal_key_event(key_state_, signal == "Activated");
  if (event && on_key_) on_key_(*event, at);
}

}  // namespace parloo::desktop::portal
