#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/X11Display.hpp"

namespace lumenrail {

// The RandR requests on one X screen that display configuration is made of:
// its monitors, its size, its free outputs and CRTCs, and the modes this
// host makes. Each call is one exchange with the server and keeps no state;
// the caller serialises them.
class RandrScreen final {
 public:
  struct Monitor {
    uint32_t id = 0;
    bool primary = false;
    bool automatic = true;  // made by the server for an output, not by a client
    int32_t x = 0, y = 0, width = 0, height = 0;
    uint32_t widthMm = 0, heightMm = 0;
    std::vector<uint32_t> outputs;
  };
  struct ScreenSize {
    int32_t width, height;
    uint32_t widthMm, heightMm;
  };
  // An output that nothing lights, with a CRTC it could be lit on.
  struct FreeOutput {
    uint32_t output = 0;
    uint32_t crtc = 0;
  };

  explicit RandrScreen(std::shared_ptr<X11Display> display) : display_(std::move(display)) {}

  // A coordinate the protocol's 16-bit positions can carry.
  static bool fitsPosition(int64_t v);

  std::vector<Monitor> monitors() const;
  std::optional<ScreenSize> screenSize() const;
  std::pair<int32_t, int32_t> maxScreenSize() const;
  bool setScreenSize(const ScreenSize& size);
  // Defines `m`, replacing a monitor of its id; the old definition stays
  // when the new one is refused.
  bool setMonitor(const Monitor& m);
  // A monitor without geometry of its own on `output`, so it follows the
  // output's CRTC wherever that is moved or resized.
  bool setOutputMonitor(uint32_t id, uint32_t output);
  bool deleteMonitor(uint32_t id);

  // Outputs meant to be lit without a panel first, then unplugged connectors.
  std::vector<FreeOutput> freeOutputs() const;
  // A mode of the asked size and rate, named as this host's.
  std::optional<uint32_t> createMode(uint32_t width, uint32_t height, double refreshHz);
  void destroyMode(uint32_t output, uint32_t mode);
  // Lights `output` on `crtc` at (x, y) with `mode`; mode 0 turns the CRTC off.
  bool setCrtc(uint32_t crtc, int32_t x, int32_t y, uint32_t mode, uint32_t output);
  // Moves the CRTCs of `m`'s outputs so the monitor's corner is at (x, y).
  bool moveOutputs(const Monitor& m, int32_t x, int32_t y);
  // The modes this host made (by their names) on `output`.
  std::vector<uint32_t> hostModesOn(uint32_t output) const;
  bool crtcShows(uint32_t crtc, uint32_t output) const;
  std::optional<uint32_t> primaryOutput() const;
  bool setPrimaryOutput(uint32_t output);

 private:
  const std::shared_ptr<X11Display> display_;
};

}  // namespace lumenrail
