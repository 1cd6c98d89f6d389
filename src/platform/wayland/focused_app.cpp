#include "platform/wayland/focused_app.h"

#include <wayland-client.h>

#include <memory>
#include <vector>

#include "platform/wayland/sway_ipc.h"
#include "platform/wayland/wayland_client.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace parloo::desktop::wayland {

namespace {

constexpr std::chrono::milliseconds kAnswer{500};

struct Toplevel {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::string app_id;
  bool activated = false;
};

using Toplevels = std::vector<std::unique_ptr<Toplevel>>;

void on_title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
  static_cast<Toplevel*>(data)->app_id = app_id ? app_id : "";
}
void on_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void on_state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
  bool activated = false;
  const auto* state = static_cast<const uint32_t*>(states->data);
  for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
    if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
  }
  static_cast<Toplevel*>(data)->activated = activated;
}
void on_done(void*, zwlr_foreign_toplevel_handle_v1*) {}
void on_closed(void* data, zwlr_foreign_toplevel_handle_v1*) {
  auto* toplevel = static_cast<Toplevel*>(data);
  toplevel->activated = false;
  toplevel->app_id.clear();
}
void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

const zwlr_foreign_toplevel_handle_v1_listener kToplevelListener = {
    on_title, on_app_id, on_output, on_output, on_state, on_done, on_closed, on_parent};

void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
  auto& toplevels = *static_cast<Toplevels*>(data);
  toplevels.push_back(std::make_unique<Toplevel>());
  toplevels.back()->handle = handle;
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, toplevels.back().get());
}
void on_finished(void*, zwlr_foreign_toplevel_manager_v1*) {}

const zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {on_toplevel, on_finished};

// A connection of its own for each question: the compositor lists every
// toplevel with its state right after the bind, and nothing lingers.
std::string activated_toplevel_app_id() {
  auto connection = Connection::open(kAnswer);
  if (!connection) {
    log_line("[target]", connection.error().message);
    return "";
  }
  auto* manager = static_cast<zwlr_foreign_toplevel_manager_v1*>((*connection)->bind(
      "zwlr_foreign_toplevel_manager_v1", &zwlr_foreign_toplevel_manager_v1_interface, 3));
  if (!manager) return "";
  Toplevels toplevels;
  zwlr_foreign_toplevel_manager_v1_add_listener(manager, &kManagerListener, &toplevels);
  // The second round trip collects the handles' first state and done events.
  bool answered = (*connection)->roundtrip(kAnswer) && (*connection)->roundtrip(kAnswer);
  std::string app_id;
  for (const auto& toplevel : toplevels) {
    if (toplevel->activated) {
      app_id = toplevel->app_id;
      break;
    }
  }
  for (const auto& toplevel : toplevels) zwlr_foreign_toplevel_handle_v1_destroy(toplevel->handle);
  zwlr_foreign_toplevel_manager_v1_stop(manager);
  zwlr_foreign_toplevel_manager_v1_destroy(manager);
  if (!answered) log_line("[target]", "the compositor did not list its windows in time");
  return app_id;
}

}  // namespace

std::string focused_app_id(const EnvLookup& env) {
  auto socket = env("SWAYSOCK");
  if (!socket || socket->empty()) {
    auto display = env("WAYLAND_DISPLAY");
    return display && !display->empty() ? activated_toplevel_app_id() : "";
  }
  auto tree = sway_request(*socket, kSwayGetTree);
  if (!tree) {
    log_line("[target]", tree.error().message);
    return "";
  }
  return focused_app_in_sway_tree(*tree);
}

}  // namespace parloo::desktop::wayland

namespace parloo::desktop::wayland {

std::optional<OutputArea> focused_output_area(const EnvLookup& env) {
  auto socket = env("SWAYSOCK");
  if (!socket || socket->empty()) return std::nullopt;
  auto outputs = sway_request(*socket, kSwayGetOutputs);
  if (!outputs) {
    log_line("[overlay]", outputs.error().message);
    return std::nullopt;
  }
  return focused_output_in_sway_outputs(*outputs);
}

}  // namespace parloo::desktop::wayland
