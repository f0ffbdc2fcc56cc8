#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "desktop/x11/RandrScreen.hpp"
#include "platform/X11Display.hpp"

namespace lumenrail {

// The marks that tell this host's displays from another program's: a
// root-window property named after the monitor holds the output, its CRTC,
// the screen size before and an owner window, which the server destroys with
// this process's connection. A mark whose owner window is gone was left by a
// run that ended without removing its display.
class X11DisplayMarks final {
 public:
  struct Mark {
    uint32_t owner = 0;
    uint32_t output = 0;  // 0 for a monitor only
    uint32_t crtc = 0;
    RandrScreen::ScreenSize before{0, 0, 0, 0};
  };

  explicit X11DisplayMarks(std::shared_ptr<X11Display> display) : display_(std::move(display)) {}

  // Marks `monitor` as this process's. A failure leaves it unmarked, which
  // only keeps it from being found again after a kill.
  void mark(uint32_t monitor, uint32_t output, uint32_t crtc, const RandrScreen::ScreenSize& before);
  void unmark(uint32_t monitor);
  // The mark on `monitor`; nothing when it has none. Throws X11Error.
  std::optional<Mark> read(uint32_t monitor) const;
  // Anything short of a clear answer counts as alive: nothing is removed on a guess.
  bool ownerAlive(uint32_t window) const;

 private:
  // The window whose life marks this process's displays as alive.
  uint32_t ownerWindow();
  uint32_t markAtom(uint32_t monitor) const;

  const std::shared_ptr<X11Display> display_;
  uint32_t owner_ = 0;
};

}  // namespace lumenrail
