/*
 * Tracks the held pen tool, tip, barrel, mouse buttons, pinch Control and keys. Each setter stores
 * the new state and returns true only on a change, so callers can post only real transitions.
 * releaseAll() clears everything and returns what was held.
 */
#include "input/PressedState.hpp"

#include <utility>

namespace lumenrail {

namespace {

// Returns the old value's mismatch: with state false and down true it returns true, and a repeated
// true then returns false.
bool change(bool& state, bool down) { return std::exchange(state, down) != down; }

}  // namespace

bool PressedState::setPenTool(uint16_t tool) { return std::exchange(penTool_, tool) != tool; }

bool PressedState::setPenTip(bool down) { return change(penTip_, down); }

bool PressedState::setPenBarrel(bool down) { return change(penBarrel_, down); }

bool PressedState::setButton(MouseButton button, bool down) {
  // Slot 1 is right; every other button uses slot 0.
  return change(buttons_[button == MouseButton::right ? 1 : 0], down);
}

bool PressedState::setPinchControl(bool down) { return change(pinchControl_, down); }

PressedState::Held PressedState::releaseAll() {
  Held held;
  // Tool 0 marks that no tool is held.
  held.penTool = std::exchange(penTool_, 0);
  held.penTip = std::exchange(penTip_, false);
  held.penBarrel = std::exchange(penBarrel_, false);
  held.leftButton = std::exchange(buttons_[0], false);
  held.rightButton = std::exchange(buttons_[1], false);
  held.pinchControl = std::exchange(pinchControl_, false);
  held.keyUps = keys_.releaseEverything();
  return held;
}

}  // namespace lumenrail
