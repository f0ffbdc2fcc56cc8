#include "app/controller/AlertPlacement.hpp"

#include <algorithm>
#include <cmath>

namespace lumenrail::AlertPlacement {

namespace {

// Inside [start, start + room - size]; a window larger than the room starts
// at its start, so its title and first lines stay on the screen.
int keptInside(double wanted, int start, int room, int size) {
  const int at = static_cast<int>(std::lround(wanted));
  return std::max(start, std::min(at, start + room - size));
}

}  // namespace

Point origin(const Rect& available, int width, int height) {
  const double centreX = available.x + available.width / 2.0;
  const double centreY = available.y + available.height / 3.0;
  return {keptInside(centreX - width / 2.0, available.x, available.width, width),
          keptInside(centreY - height / 2.0, available.y, available.height, height)};
}

}  // namespace lumenrail::AlertPlacement
