/*
 * Turns each InputEvent into the single-pointer primitives a subclass supplies (moveTo, button,
 * scroll, key) and then calls flush(), whose result says whether the event reached the desktop.
 * Buttons and keys are recorded in pressed_ so releaseEverything() can undo them later. Wheel and
 * zoom fractions carry over in WheelSteps between events and are reset when a gesture begins.
 */
#include "input/PointerKeyPoster.hpp"

#include <linux/input-event-codes.h>

namespace lumenrail {

void PointerKeyPoster::keys(const std::vector<KeyStateSync::KeyAction>& actions) {
  for (const KeyStateSync::KeyAction& a : actions) key(a.evdevCode, a.down);
}

void PointerKeyPoster::releaseEverything() {
  const PressedState::Held held = pressed_.releaseAll();
  // The pinch's Control goes up first, then the held keys, then the left and right buttons.
  if (held.pinchControl) key(KEY_LEFTCTRL, false);
  keys(held.keyUps);
  if (held.leftButton) button(false, false);
  if (held.rightButton) button(true, false);
}

bool PointerKeyPoster::scrollPixels(double up, double left, GesturePhase phase) {
  // A new pan drops the pixels the last pan left over, so they don't add a stray step.
  if (phase == GesturePhase::began) {
    vertical_.reset();
    horizontal_.reset();
  }
  // Fractional pixels build up until they make whole steps of kPixelsPerWheelStep.
  scroll(vertical_.add(up, kPixelsPerWheelStep), horizontal_.add(left, kPixelsPerWheelStep));
  return flush();
}

bool PointerKeyPoster::zoomSteps(int32_t steps, GesturePhase) {
  if (steps == 0) return true;
  // If Control is already down, it is neither pressed nor released here, so the user's own Control
  // stays held.
  const bool ctrlHeld = pressed_.keys().modifiersDown().contains(KEY_LEFTCTRL);
  if (!ctrlHeld) key(KEY_LEFTCTRL, true);
  scroll(steps, 0);
  if (!ctrlHeld) key(KEY_LEFTCTRL, false);
  return flush();
}

bool PointerKeyPoster::translate(const InputEvent& e) {
  switch (e.kind) {
    case InputKind::move:
    case InputKind::drag:
      moveTo(e.location);
      return flush();
    case InputKind::buttonDown:
    case InputKind::buttonUp: {
      const bool down = e.kind == InputKind::buttonDown;
      moveTo(e.location);
      button(e.button == MouseButton::right, down);
      // Recorded so releaseEverything() can send the matching button up later.
      pressed_.setButton(e.button, down);
      return flush();
    }
    case InputKind::penEnter:
    case InputKind::penLeave:
      return true;  // the pointer has no proximity; tool changes need none
    case InputKind::scroll:
      return scrollPixels(e.scrollY, e.scrollX, e.phase);
    case InputKind::rotate:
      // Logged once per sink. The event is reported as not delivered.
      if (!loggedRotate_ && log_) log_("rotate gesture dropped — there is no rotate injection on Linux");
      loggedRotate_ = true;
      return false;
    case InputKind::magnify:
      if (e.phase == GesturePhase::began) zoom_.reset();
      return zoomSteps(zoom_.add(e.magnification, kMagnificationPerStep), e.phase);
    case InputKind::keyDown:
    case InputKind::keyUp: {
      const auto actions = pressed_.key(e.keyCode, e.kind == InputKind::keyDown, e.flags);
      // Nothing to post, so the event counts as not delivered.
      if (actions.empty()) return false;
      keys(actions);
      return flush();
    }
  }
  return false;
}

}  // namespace lumenrail
