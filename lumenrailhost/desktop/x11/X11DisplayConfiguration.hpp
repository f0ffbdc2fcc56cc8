#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/x11/RandrScreen.hpp"
#include "desktop/x11/X11DisplayMarks.hpp"
#include "platform/DisplayConfiguration.hpp"
#include "platform/X11Display.hpp"

namespace lumenrail {

// Displays as RandR monitors of one X screen. A virtual display is a free
// output (a "VIRTUAL" or dummy-driver output, else a disconnected connector)
// lit with a CVT mode of its own on a free CRTC right of the others, under a
// monitor of the display's name: the server keeps the pointer on the areas
// its CRTCs scan out, so only a lit output lets the pointer, injected input
// and the window manager onto it. Where no output is free it is a monitor
// only, which grows the screen but which input cannot reach. Removing a
// display turns its output off and deletes its mode; removing the last one
// shrinks the screen back to the size it had before. Ids are the monitors'
// name atoms, the ids screen capture uses. The main display is the primary
// monitor (or the one holding the primary output).
// Each display added is marked as this host's (X11DisplayMarks); a marked
// display whose run ended without removing it is removed by removeLeftover().
// Displays without the mark (another program's) are never touched.
// Needs a server that lets its screen grow (desktop Xorg, or Xorg with the
// dummy driver and a large virtual size); on Xvfb adding fails.
class X11DisplayConfiguration final : public DisplayConfiguration {
 public:
  // `name` is ":N"; empty means $DISPLAY. Throws X11Error.
  static std::shared_ptr<X11DisplayConfiguration> open(const std::string& name);

  std::optional<uint32_t> addVirtualDisplay(const VirtualDisplayRequest& request, std::string& failure) override;
  bool lastAddRefusedForGood() const override;
  bool setVirtualMode(uint32_t id, uint32_t width, uint32_t height, double refreshRate) override;
  bool removeVirtualDisplay(uint32_t id) override;
  std::optional<std::string> removeLeftover(const std::string& name) override;
  uint32_t mainDisplay() override;
  std::optional<DisplayBounds> bounds(uint32_t id) override;
  std::vector<uint32_t> activeDisplays() override;
  std::optional<uint32_t> mirrorOf(uint32_t id) override;
  bool configure(const std::vector<DisplayPlacement>& placements) override;

  bool inputReaches(uint32_t id) override;

  // The rate of the mode made for a display this object added.
  std::optional<double> refreshRate(uint32_t id) override;

 private:
  using Monitor = RandrScreen::Monitor;
  using ScreenSize = RandrScreen::ScreenSize;
  struct Added {
    uint32_t maxWidth = 0;
    uint32_t maxHeight = 0;
    double refreshRate = 0;
    // The lit output behind the display and its mode's size; 0 for a monitor only.
    uint32_t output = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t crtc = 0;
    uint32_t mode = 0;
  };

  explicit X11DisplayConfiguration(std::shared_ptr<X11Display> display)
      : display_(display), screen_(display), marks_(display) {}
  // Where the display goes and how far the screen must grow for it; nothing
  // (with `failure` said) when the screen cannot.
  struct Room {
    int32_t x = 0;
    int32_t needWidth = 0;
    int32_t needHeight = 0;
  };
  std::optional<Room> roomFor(const VirtualDisplayRequest& request, const std::vector<Monitor>& all,
                              const ScreenSize& now, std::string& failure);
  // The screen to come back to once the last display is removed.
  static ScreenSize screenBefore(const std::vector<Monitor>& all, const ScreenSize& now);
  // A lit output under a monitor named `atom`, else a monitor only.
  bool makeDisplay(uint32_t atom, const VirtualDisplayRequest& request, int32_t x, Added& added);
  void mark(uint32_t monitor, const Added& added);
  bool resizeScreen(int32_t width, int32_t height);
  bool growTo(int32_t width, int32_t height);
  void shrinkToFit();
  bool makePrimary(const Monitor& m, const std::vector<Monitor>& all);
  // Lights a free output at (x, y) with a mode of the asked size and rate.
  bool lightFreeOutput(const VirtualDisplayRequest& request, int32_t x, int32_t y, Added& added);
  void darken(const Added& added);

  const std::shared_ptr<X11Display> display_;
  RandrScreen screen_;
  X11DisplayMarks marks_;
  mutable std::mutex mutex_;
  bool refusedForGood_ = false;
  std::map<uint32_t, Added> added_;
  std::optional<ScreenSize> before_;  // the screen before the first display was added
};

}  // namespace lumenrail
