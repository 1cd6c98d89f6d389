// The overlay's shape without a compositing manager (X11 only: a Wayland
// compositor always composites): the pixels the page's pill and bubble cover.
#include "platform/x11/overlay_shape.h"

#include <algorithm>
#include <cmath>

#include "core/jsonio.h"

namespace parloo::desktop {

// Malformed JSON or a top-level value that isn't an array gives an empty list; a bad entry is
// skipped alone and the rest keep their order.
std::vector<ShapeBox> parse_shape_boxes(std::string_view json) {
  std::vector<ShapeBox> boxes;
  auto parsed = parse_json_strict(std::string(json));
  if (!parsed || !parsed->is_array()) return boxes;
  for (const Json& item : *parsed) {
    if (!item.is_array() || item.size() != 6) continue;
    double v[6];
    bool numbers = true;
    for (size_t i = 0; i < 6; ++i) {
      numbers = numbers && item[i].is_number();
      // Once one value fails, the flag stays false, so get is never called on a non-number.
      v[i] = numbers ? item[i].get<double>() : 0;
      numbers = numbers && std::isfinite(v[i]);
    }
    if (numbers) boxes.push_back({v[0], v[1], v[2], v[3], v[4], v[5]});
  }
  return boxes;
}

std::vector<ScreenRect> overlay_shape(const std::vector<ShapeBox>& boxes) {
  constexpr double kMinOpacity = 0.4;
  constexpr double kLargest = 1 << 15;  // X coordinates are 16-bit
  std::vector<ScreenRect> rects;
  for (const ShapeBox& box : boxes) {
    if (box.opacity < kMinOpacity || box.width < 1 || box.height < 1) continue;
    // Bounding position and size also keeps the later casts to int in range.
    if (std::fabs(box.x) > kLargest || std::fabs(box.y) > kLargest || box.width > kLargest || box.height > kLargest) {
      continue;
    }
    // Half the shorter side is the cap: radius 999 on a 200 by 40 box becomes 20.
    const double r = std::clamp(box.radius, 0.0, std::min(box.width, box.height) / 2);
    // A pixel belongs when its centre lies inside.
    const auto first_at = [](double edge) { return static_cast<int>(std::ceil(edge - 0.5)); };
    // Rows are half-open: a centre exactly on the top edge counts, one on the bottom edge does
    // not.
    const int top = first_at(box.y);
    const int bottom = first_at(box.y + box.height);
    // Merging stops at this index, so a row never extends an earlier box's rectangle.
    const size_t first = rects.size();
    for (int y = top; y < bottom; ++y) {
      // The corner's inset at this row's centre.
      const double centre = y + 0.5;
      const double edge = std::min(centre - box.y, box.y + box.height - centre);
      double inset = 0;
      // Circle equation: with r = 10 the top row has edge 0.5, so inset is 10 - sqrt(100 - 90.25),
      // about 6.88; at x = 0 the row starts at pixel 7.
      if (edge < r) inset = r - std::sqrt(std::max(0.0, r * r - (r - edge) * (r - edge)));
      const int left = first_at(box.x + inset);
      const int right = first_at(box.x + box.width - inset);
      if (right <= left) continue;
      if (rects.size() > first) {
        ScreenRect& last = rects.back();
        // The last test keeps a skipped row from being bridged.
        if (last.x == left && last.width == right - left && last.y + last.height == y) {
          ++last.height;
          continue;
        }
      }
      rects.push_back({left, y, right - left, 1});
    }
  }
  return rects;
}

}  // namespace parloo::desktop
