#include "input/PressedState.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <set>

#include "input/MacKeyCodes.hpp"

namespace lumenrail {
namespace {

// Whatever a sink presses comes back from releaseAll() once, and only what is
// still down: a press of what is down or a lift of what is up is no change.
TEST(PressedState, EveryPressComesBackOnceFromReleaseAll) {
  PressedState pressed;
  EXPECT_TRUE(pressed.setPenTool(BTN_TOOL_RUBBER));
  EXPECT_FALSE(pressed.setPenTool(BTN_TOOL_RUBBER));
  EXPECT_TRUE(pressed.setPenTip(true));
  EXPECT_TRUE(pressed.setPenBarrel(true));
  EXPECT_TRUE(pressed.setButton(MouseButton::left, true));
  EXPECT_TRUE(pressed.setButton(MouseButton::left, false));
  EXPECT_FALSE(pressed.setButton(MouseButton::left, false));
  EXPECT_TRUE(pressed.setButton(MouseButton::right, true));
  EXPECT_FALSE(pressed.setButton(MouseButton::right, true));
  EXPECT_TRUE(pressed.setPinchControl(true));
  // Q with the shortcut modifier in its flags, then Shift held by its own key.
  std::set<uint16_t> keysPressed;
  for (const auto& [mac, flags] : {std::pair<uint16_t, uint64_t>{12, ModifierFlag::command},
                                   std::pair<uint16_t, uint64_t>{MacKeyCodes::shift, ModifierFlag::command}}) {
    for (const auto& action : pressed.key(mac, true, flags)) {
      if (action.down) keysPressed.insert(action.evdevCode);
    }
  }
  EXPECT_EQ(keysPressed, (std::set<uint16_t>{KEY_Q, KEY_LEFTCTRL, KEY_LEFTSHIFT}));

  const PressedState::Held held = pressed.releaseAll();
  EXPECT_EQ(held.penTool, BTN_TOOL_RUBBER);
  EXPECT_TRUE(held.penTip);
  EXPECT_TRUE(held.penBarrel);
  EXPECT_FALSE(held.leftButton);
  EXPECT_TRUE(held.rightButton);
  EXPECT_TRUE(held.pinchControl);
  // The key first, then its modifiers, the last pressed first.
  EXPECT_EQ(held.keyUps, (std::vector<KeyStateSync::KeyAction>{
                             {KEY_Q, false}, {KEY_LEFTSHIFT, false}, {KEY_LEFTCTRL, false}}));

  EXPECT_EQ(pressed.releaseAll(), PressedState::Held{});
  EXPECT_TRUE(pressed.keys().modifiersDown().empty());
  EXPECT_EQ(pressed.penTool(), 0);
  EXPECT_TRUE(pressed.setButton(MouseButton::right, true));  // up again after the release
}

}  // namespace
}  // namespace lumenrail
