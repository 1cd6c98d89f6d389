// sway's IPC socket (SWAYSOCK): one request and its reply, and the pure
// readers of the replies Parloo needs (the focused view's app id, the focused
// output's area).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace parloo::desktop::wayland {

inline constexpr uint32_t kSwayGetOutputs = 3;
inline constexpr uint32_t kSwayGetTree = 4;
inline constexpr uint32_t kSwayGetConfig = 9;

// Replies larger than this are refused (a tree of a few hundred windows is
// well below 1 MiB).
inline constexpr size_t kSwayReplyLimit = 16u << 20;

// Sends one message of `type` to the socket at `socket_path` and returns its
// reply's payload. The whole exchange is bounded by `timeout`; errors name the
// step that failed.
Result<std::string> sway_request(const std::string& socket_path, uint32_t type, std::string_view payload = "",
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// The app id of the focused view in a GET_TREE reply: its "app_id", or for
// an Xwayland view its window class; "" when the tree cannot be read, no
// node is focused or the focused node is not a view (an empty workspace).
std::string focused_app_in_sway_tree(std::string_view tree_json);

struct OutputArea {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const OutputArea&) const = default;
};

// The area (layout coordinates) of the focused active output in a
// GET_OUTPUTS reply; nullopt when there is none or the reply is unreadable.
std::optional<OutputArea> focused_output_in_sway_outputs(std::string_view outputs_json);

// Whether a GET_CONFIG reply (the main file and, from sway 1.6 on, the
// included ones) binds a key to "parloo hotkey press": the bind exists even
// before its first use. Comment lines do not count.
bool sway_config_binds_hotkey(std::string_view config_json);

}  // namespace parloo::desktop::wayland
