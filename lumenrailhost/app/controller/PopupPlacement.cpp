/*
 * Places popups: the panel and control menus both go through one routine that sets them below the
 * anchor, flips them above it when needed, then clamps them into the available area.
 */
#include "app/controller/PopupPlacement.hpp"

#include <algorithm>

namespace lumenrail::PopupPlacement {

namespace {

Point below(const Rect& anchor, int x, int gap, int width, int height, const Rect& available) {
  const int bottom = available.y + available.height;
  const int right = available.x + available.width;
  int y = anchor.y + anchor.height + gap;
  const int above = anchor.y - gap - height;
  // Flips only when the popup runs past the bottom and the flipped top still lies inside the area;
  // otherwise it stays below and the clamp pulls it up.
  if (y + height > bottom && above >= available.y) y = above;
  // Larger than the area: the top-left corner stays on screen.
  x = std::max(available.x, std::min(x, right - width));
  y = std::max(available.y, std::min(y, bottom - height));
  return {x, y};
}

}  // namespace

Point origin(const Rect& anchor, int width, int height, const Rect& available) {
  // Anchor x=100, width 24, panel 300: 100+12-150 = -38, then clamped to available.x.
  return below(anchor, anchor.x + anchor.width / 2 - width / 2, kGap, width, height, available);
}

int heightLimit(const Rect& anchor, const Rect& available, int least) {
  const int bottom = available.y + available.height;
  const int below = bottom - std::max(anchor.y + anchor.height + kGap, available.y);
  const int above = std::min(anchor.y - kGap, bottom) - available.y;
  const int room = std::min(std::max(below, above), available.height);
  // Area y=0, height 1000, icon y=0, height 24: below 972, above -4, so the limit is 972.
  return room >= least ? room : available.height;
}

Point menuOrigin(const Rect& anchor, int width, int height, const Rect& available) {
  return below(anchor, anchor.x, 0, width, height, available);
}

}  // namespace lumenrail::PopupPlacement
