#include "input/PressedState.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "input/MacKeyCodes.hpp"

namespace lumenrail {
namespace {

// Whatever a sink presses comes back from releaseAll() once, and only what is
// still down: a press of what is down or a lift of what is up is no change.
TEST(PressedState, EveryPressComesBackOnceFromReleaseAll) {
  PressedState pressed;
  EXPECT_TRUE(pressed.setPenTool(BTN_TOOL_RUBBER));
  EXPECT_FALSE(pressed.setPenTool(BTN_TOOL_RUBBER));
  pressed.setPenTip(true);
  pressed.setButton(MouseButton::left, true);
  EXPECT_TRUE(pressed.setButton(MouseButton::left, false));
  EXPECT_FALSE(pressed.setButton(MouseButton::left, false));
  pressed.setButton(MouseButton::right, true);
  pressed.setPinchControl(true);
  pressed.key(12, true, ModifierFlag::command);  // Q with the shortcut modifier
  pressed.key(MacKeyCodes::shift, true, ModifierFlag::command);

  PressedState::Held held;
  held.penTool = BTN_TOOL_RUBBER;
  held.penTip = true;
  held.rightButton = true;
  held.pinchControl = true;
  // The key first, then its modifiers, the last pressed first.
  held.keyUps = {{KEY_Q, false}, {KEY_LEFTSHIFT, false}, {KEY_LEFTCTRL, false}};
  EXPECT_EQ(pressed.releaseAll(), held);
  EXPECT_EQ(pressed.releaseAll(), PressedState::Held{});
  EXPECT_TRUE(pressed.setButton(MouseButton::right, true)) << "up again after the release";
}

}  // namespace
}  // namespace lumenrail
