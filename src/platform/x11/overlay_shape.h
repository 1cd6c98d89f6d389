// The overlay's shape without a compositing manager, which only X11 lacks:
// there a see-through window draws black, so the overlay window is shaped to
// the boxes its page reports (the pill, the text bubble).
#pragma once

#include <string_view>
#include <vector>

#include "platform/backends.h"

namespace parloo::desktop {

// A box the overlay page draws (the pill, the text bubble) in window pixels,
// as it shows at this moment, transitions included.
struct ShapeBox {
  double x = 0, y = 0, width = 0, height = 0, radius = 0, opacity = 1;
};
// The page's report of its boxes: [[x, y, width, height, radius, opacity],
// ...]; what cannot be read is left out.
std::vector<ShapeBox> parse_shape_boxes(std::string_view json);
// What the overlay is shaped to without a compositing manager: the pixels
// whose centre lies inside a box with its rounded corners, rows of equal span
// merged. A box under 40 % opacity is left out: its see-through pixels would
// draw dark there.
std::vector<ScreenRect> overlay_shape(const std::vector<ShapeBox>& boxes);

}  // namespace parloo::desktop
