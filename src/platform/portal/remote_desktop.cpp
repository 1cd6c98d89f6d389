/*
 * Gets a keyboard session from the desktop by three requests in a row and sends key events through
 * it. start() and ask_again() post open_session() to the portal thread, which runs try_session()
 * with the kept token and, if that fails without a refusal, once without it. On success session_
 * is set under mutex_ and the grant becomes Granted; press() copies session_ on the caller's
 * thread. Refusals travel as errors whose text starts with kRefused, which decides between Refused
 * and Failed.
 */
#include "platform/portal/remote_desktop.h"

#include <cstring>

namespace parloo::desktop::portal {

namespace {

constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr std::chrono::seconds kAnswerWait{120};
constexpr std::chrono::milliseconds kKeyWait{2000};

// Marks a refusal apart from other failures.
constexpr const char* kRefused = "refused: ";

}  // namespace

std::shared_ptr<RemoteDesktop> RemoteDesktop::start(std::shared_ptr<PortalBus> bus, std::filesystem::path token_file,
                                                    std::function<void()> on_change) {
  std::shared_ptr<RemoteDesktop> remote(new RemoteDesktop());
  remote->bus_ = std::move(bus);
  remote->token_file_ = std::move(token_file);
  remote->grant_.on_change = std::move(on_change);
  // Comes last: shared_from_this() needs the shared_ptr above, and the portal thread may read
  // these fields as soon as the task is posted.
  remote->ask_again();
  return remote;
}

void RemoteDesktop::ask_again() {
  // A queued task does not keep the object alive and does nothing once it is gone. While running
  // it does hold a reference, so the last one can drop on the portal thread.
  std::weak_ptr<RemoteDesktop> weak = shared_from_this();
  bus_->post([weak] {
    if (auto self = weak.lock()) self->open_session();
  });
}

void RemoteDesktop::open_session() {
  std::string old;
  {
    std::lock_guard lock(mutex_);
    // Emptied first, so press() reports no grant during the new attempt instead of using a session
    // about to close.
    old.swap(session_);
  }
  if (!old.empty()) {
    g_dbus_connection_call(bus_->connection(), kDesktopName, old.c_str(), "org.freedesktop.portal.Session", "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
  }
  grant_.set({GrantState::Kind::Pending, ""});
  const std::string token = read_restore_token(token_file_);
  Status opened = try_session(token);
  // A token the desktop no longer honours: ask the user afresh, once.
  if (!opened && !token.empty() && opened.error().message.rfind(kRefused, 0) != 0) {
    log_line("[portal]", "keyboard control: the kept grant did not work (" + opened.error().message +
                             "); asking again");
    // Reached only with a kept token and an error that is no refusal: a user who said no is not
    // asked twice.
    opened = try_session("");
  }
  if (!opened) {
    const std::string& message = opened.error().message;
    // Searching from position 0 tests the prefix: "refused: the user did not allow keyboard
    // control" becomes Refused with the text after the prefix, while a timeout becomes Failed with
    // its whole message.
    const bool refused = message.rfind(kRefused, 0) == 0;
    const std::string text = refused ? message.substr(std::strlen(kRefused)) : message;
    log_line("[portal]", "keyboard control: " + text);
    grant_.set({refused ? GrantState::Kind::Refused : GrantState::Kind::Failed, text});
  }
}

// The later steps need the session handle from the first. An answer with a non-zero code is marked
// as a refusal, a call that failed or timed out is not, and that decides whether open_session()
// tries again.
Status RemoteDesktop::try_session(const std::string& restore_token) {
  const std::string session_token = bus_->token("remote");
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
  if (!created) return created.error();
  if (created->code != 0) return make_error(std::string(kRefused) + "the desktop refused a keyboard session");
  const std::string session = created->string("session_handle");
  if (session.empty()) return make_error("the desktop gave no keyboard session");

  auto selected = bus_->request(
      kInterface, "SelectDevices",
      [&](const std::string& token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboard));
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
        if (!restore_token.empty()) {
          g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restore_token.c_str()));
        }
        return g_variant_new("(oa{sv})", session.c_str(), &options);
      },
      kAnswerWait);
  if (!selected) return selected.error();
  if (selected->code != 0) return make_error(std::string(kRefused) + "the desktop refused the keyboard");

  auto started = bus_->request(
      kInterface, "Start",
      [&](const std::string& token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        return g_variant_new("(osa{sv})", session.c_str(), "", &options);
      },
      kAnswerWait);
  if (!started) return started.error();
  if (started->code != 0) {
    return make_error(std::string(kRefused) + (started->code == 1 ? "the user did not allow keyboard control"
                                                                  : "the desktop refused keyboard control"));
  }
  uint32_t devices = 0;
  // Start can succeed without a keyboard, so the mask is tested: devices 3 has bit 1 and passes, 2
  // does not. A missing entry leaves 0 and is refused too.
  if (!started->results || !g_variant_lookup(started->results, "devices", "u", &devices) || !(devices & kKeyboard)) {
    return make_error(std::string(kRefused) + "the desktop granted no keyboard");
  }
  if (std::string fresh = started->string("restore_token"); !fresh.empty()) {
    if (auto kept = write_restore_token(token_file_, fresh); !kept) log_line("[portal]", kept.error().message);
  } else {
    // Front ends before RemoteDesktop version 2 (Debian 12's 1.16) drop
    // persist_mode: a kept token stays for a newer one.
    log_line("[portal]", "keyboard control granted for this run only: the desktop gave no grant to keep, so it "
                         "asks again at the next start");
  }
  {
    std::lock_guard lock(mutex_);
    session_ = session;
  }
  // Set after session_, so an on_change handler that sees Granted can press at once; outside the
  // lock, because press() takes mutex_ as well.
  grant_.set({GrantState::Kind::Granted, ""});
  return {};
}

Status RemoteDesktop::press(const std::vector<int>& keysyms) {
  std::string session;
  {
    std::lock_guard lock(mutex_);
    session = session_;
  }
  if (session.empty()) return make_error("keyboard control through the desktop portal is not granted");
  auto send = [&](int keysym, uint32_t state) -> Status {
    // Waiting for each reply before the next event keeps the keys in order. State 1 is down, 0 is
    // up.
    auto reply = bus_->call(kInterface, "NotifyKeyboardKeysym",
                            g_variant_new("(oa{sv}iu)", session.c_str(), nullptr, keysym, state), kKeyWait);
    if (!reply) return reply.error();
    g_variant_unref(*reply);
    return {};
  };
  Status status;
  size_t pressed = 0;
  // pressed ends as the number of keys that went down. For Ctrl, V the events are Ctrl down, V
  // down, V up, Ctrl up; if V fails to go down, pressed is 1 and only Ctrl is released.
  for (; pressed < keysyms.size(); ++pressed) {
    status = send(keysyms[pressed], 1);
    if (!status) break;
  }
  // Whatever went down comes up again, even after a failure.
  while (pressed > 0) {
    Status released = send(keysyms[--pressed], 0);
    // The first error is the one returned; a failed release does not stop the others.
    if (status && !released) status = released;
  }
  return status;
}

}  // namespace parloo::desktop::portal
