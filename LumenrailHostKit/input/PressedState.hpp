#pragma once

#include <cstdint>
#include <vector>

#include "input/InputEvent.hpp"
#include "input/KeyStateSync.hpp"

namespace lumenrail {

// What a sink holds down on its devices: the pen's tool in range with its
// tip and barrel button, the pointer's buttons, the keys (and the modifier
// keys that key events' flags hold, KeyStateSync), and Control held by the
// sink itself through a pinch. A sink records each press and release here,
// and releaseAll() hands back all that is still down and forgets it: one
// place where every press meets its release, whatever ends the sink.
// Not thread-safe; the sink's lock guards it.
class PressedState final {
 public:
  // What was down, for the sink to let go of in its own devices' order.
  struct Held {
    uint16_t penTool = 0;  // BTN_TOOL_PEN or BTN_TOOL_RUBBER; 0 out of range
    bool penTip = false;
    bool penBarrel = false;
    bool leftButton = false;
    bool rightButton = false;
    bool pinchControl = false;
    std::vector<KeyStateSync::KeyAction> keyUps;  // in the order they go
    bool operator==(const Held&) const = default;
  };

  // Each records a change and says whether it was one: pressing what is
  // down, or lifting what is up, changes nothing.
  bool setPenTool(uint16_t tool);
  bool setPenTip(bool down);
  bool setPenBarrel(bool down);
  bool setButton(MouseButton button, bool down);
  bool setPinchControl(bool down);
  // The evdev presses and releases that bring the keyboard to this key event.
  std::vector<KeyStateSync::KeyAction> key(uint16_t macKeyCode, bool down, uint64_t flags) {
    return keys_.apply(macKeyCode, down, flags);
  }

  uint16_t penTool() const { return penTool_; }
  bool pinchControl() const { return pinchControl_; }
  const KeyStateSync& keys() const { return keys_; }

  Held releaseAll();

 private:
  uint16_t penTool_ = 0;
  bool penTip_ = false;
  bool penBarrel_ = false;
  bool buttons_[2] = {false, false};
  bool pinchControl_ = false;
  KeyStateSync keys_;
};

}  // namespace lumenrail
