#include "platform/wayland/focused_app.h"

#include "platform/wayland/sway_ipc.h"

namespace parloo::desktop::wayland {

std::string focused_app_id(const EnvLookup& env) {
  auto socket = env("SWAYSOCK");
  if (!socket || socket->empty()) return "";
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
