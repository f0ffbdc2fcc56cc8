/*
 * Checks UinputEventPlanner against hand-worked evdev writes: pen proximity, contact, barrel and
 * eraser on the tablet device, and taps, wheels, pinch zoom and keys on the pointer and keyboard
 * devices. Each test feeds events to one planner through `planned`, so every expectation depends
 * on what the earlier events left down or carried over, and each test ends by lifting what
 * remains.
 */
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <optional>
#include <vector>

#include "input/UinputEventPlanner.hpp"

namespace lumenrail {
namespace {

using W = UinputEventPlanner::Write;
using D = UinputEventPlanner::Device;

// Only the tool type, capability bits and location are set; the other pen fields keep their
// defaults.
InputEvent proximity(bool enter, PointerType type, uint32_t capabilities, Point at = {}) {
  InputEvent e;
  e.kind = enter ? InputKind::penEnter : InputKind::penLeave;
  e.location = at;
  PenFields& pen = e.pen.emplace();
  pen.pointerType = type;
  pen.capabilities = capabilities;
  return e;
}

InputEvent tabletPoint(InputKind kind, MouseButton button, Point at, double pressure, double tiltX = 0,
                       double rotation = 0) {
  InputEvent e;
  e.kind = kind;
  e.button = button;
  e.location = at;
  PenFields& pen = e.pen.emplace();
  pen.pressure = pressure;
  pen.tiltX = tiltX;
  pen.rotation = rotation;
  return e;
}

// What the planner writes for `e`; nothing when the event has no Linux form.
std::optional<std::vector<W>> planned(UinputEventPlanner& plan, const InputEvent& e) {
  std::vector<W> out;
  // A false return means the event has no Linux form, kept apart from an event that plans no
  // writes, which gives an empty vector.
  if (!plan.plan(e, out)) return std::nullopt;
  return out;
}

W tablet(uint16_t type, uint16_t code, int32_t value) { return {D::tablet, type, code, value}; }
const W kTabletSyn{D::tablet, EV_SYN, SYN_REPORT, 0};

// Hand-worked frames on a 1920x1080 screen: 32768 axis units over 1920 and
// 1080 pixels, aimed at the middle of each pixel.
TEST(UinputEventPlannerTest, PenStrokeFramesOnAFixedAxisRange) {
  UinputEventPlanner plan(Size{1920, 1080});
  // X is (100 + 0.5) × 32768 / 1920 = 1715.2, truncated to 1715; Y is 50.5 × 32768 / 1080 =
  // 1532.2, giving 1532.
  EXPECT_EQ(*planned(plan, proximity(true, PointerType::pen, 0x447, {100, 50})),
            (std::vector<W>{tablet(EV_KEY, BTN_TOOL_PEN, 1), tablet(EV_ABS, ABS_X, 1715), tablet(EV_ABS, ABS_Y, 1532),
                            kTabletSyn}));
  // Client pressure 0.5 lands on the range above the tip threshold.
  EXPECT_EQ(*planned(plan, tabletPoint(InputKind::buttonDown, MouseButton::left, {100.4, 5000}, 0.5, -0.5)),
            (std::vector<W>{tablet(EV_ABS, ABS_X, 1722), tablet(EV_ABS, ABS_Y, 32767),
                            tablet(EV_ABS, ABS_PRESSURE, 2212), tablet(EV_ABS, ABS_TILT_X, -45),
                            tablet(EV_ABS, ABS_TILT_Y, 0), tablet(EV_KEY, BTN_TOUCH, 1), kTabletSyn}));
  // The press above used x 100.4, so (100.4 + 0.5) × 32768 / 1920 = 1722.0; its y of 5000 lay past
  // the screen and clamped to 32767, and tilt −0.5 went out as −45. This release drops pressure to
  // 0 and BTN_TOUCH in one frame.
  EXPECT_EQ(*planned(plan, tabletPoint(InputKind::buttonUp, MouseButton::left, {100, 50}, 0.5)),
            (std::vector<W>{tablet(EV_ABS, ABS_X, 1715), tablet(EV_ABS, ABS_Y, 1532), tablet(EV_ABS, ABS_PRESSURE, 0),
                            tablet(EV_ABS, ABS_TILT_X, 0), tablet(EV_ABS, ABS_TILT_Y, 0),
                            tablet(EV_KEY, BTN_TOUCH, 0), kTabletSyn}));
  // The barrel's right press is BTN_STYLUS2, with no tip.
  EXPECT_EQ(*planned(plan, tabletPoint(InputKind::buttonDown, MouseButton::right, {100, 50}, 0)),
            (std::vector<W>{tablet(EV_ABS, ABS_X, 1715), tablet(EV_ABS, ABS_Y, 1532), tablet(EV_ABS, ABS_PRESSURE, 0),
                            tablet(EV_ABS, ABS_TILT_X, 0), tablet(EV_ABS, ABS_TILT_Y, 0),
                            tablet(EV_KEY, BTN_STYLUS2, 1), kTabletSyn}));
  // The eraser: the pen tool and its button go in a frame of their own; this
  // client reports rotation, which wraps at a full turn.
  EXPECT_EQ(*planned(plan, proximity(true, PointerType::eraser, 0x2447)),
            (std::vector<W>{tablet(EV_KEY, BTN_STYLUS2, 0), tablet(EV_ABS, ABS_PRESSURE, 0),
                            tablet(EV_KEY, BTN_TOOL_PEN, 0), kTabletSyn, tablet(EV_KEY, BTN_TOOL_RUBBER, 1),
                            tablet(EV_ABS, ABS_X, 8), tablet(EV_ABS, ABS_Y, 15), kTabletSyn}));
  // Pressure 0 in contact still goes out as 328, above the tip threshold. Rotation 359.96 degrees
  // is 3599.6 tenths, which rounds to 3600 and wraps to 0. Position {0, 0} gives 0.5 × 32768 /
  // 1920 = 8.5 → 8 and 0.5 × 32768 / 1080 = 15.2 → 15.
  EXPECT_EQ(*planned(plan, tabletPoint(InputKind::drag, MouseButton::left, {0, 0}, 0, 0, 359.96)),
            (std::vector<W>{tablet(EV_ABS, ABS_X, 8), tablet(EV_ABS, ABS_Y, 15), tablet(EV_ABS, ABS_PRESSURE, 328),
                            tablet(EV_ABS, ABS_TILT_X, 0), tablet(EV_ABS, ABS_TILT_Y, 0), tablet(EV_ABS, ABS_Z, 0),
                            tablet(EV_KEY, BTN_TOUCH, 1), kTabletSyn}));
  // Leaving with the tip down lifts BTN_TOUCH and zeroes pressure in the same frame as the tool
  // leaves.
  EXPECT_EQ(*planned(plan, proximity(false, PointerType::eraser, 0x2447)),
            (std::vector<W>{tablet(EV_KEY, BTN_TOUCH, 0), tablet(EV_ABS, ABS_PRESSURE, 0),
                            tablet(EV_KEY, BTN_TOOL_RUBBER, 0), kTabletSyn}));
  // Nothing is in proximity any more, so the second leave plans no writes but still succeeds.
  EXPECT_TRUE(planned(plan, proximity(false, PointerType::eraser, 0x2447))->empty());
}

TEST(UinputEventPlannerTest, FingerMouseWheelsZoomAndKeys) {
  // On 800x600 the press at {10, 20} goes to 10.5 × 32768 / 800 = 430.1 → 430 and 20.5 × 32768 /
  // 600 = 1119.6 → 1119.
  UinputEventPlanner plan(Size{800, 600});
  InputEvent down;
  down.kind = InputKind::buttonDown;
  down.location = {10, 20};
  EXPECT_EQ(*planned(plan, down), (std::vector<W>{{D::pointer, EV_ABS, ABS_X, 430}, {D::pointer, EV_ABS, ABS_Y, 1119},
                                              {D::pointer, EV_KEY, BTN_LEFT, 1}, {D::pointer, EV_SYN, SYN_REPORT, 0}}));
  InputEvent scroll;
  scroll.kind = InputKind::scroll;
  scroll.scrollY = 20;
  scroll.scrollX = 0;
  scroll.phase = GesturePhase::began;
  // scrollY 20 becomes 80 high-resolution units, short of the 120 in one notch, so no REL_WHEEL
  // goes out.
  EXPECT_EQ(*planned(plan, scroll), (std::vector<W>{{D::pointer, EV_REL, REL_WHEEL_HI_RES, 80}, {D::pointer, EV_SYN, SYN_REPORT, 0}}));
  scroll.phase = GesturePhase::changed;
  scroll.scrollY = 10;
  scroll.scrollX = -30;
  // The carried 80 plus this 40 make 120, one REL_WHEEL notch; scrollX −30 goes out as +120, sign
  // flipped, which is also one notch.
  EXPECT_EQ(*planned(plan, scroll), (std::vector<W>{{D::pointer, EV_REL, REL_WHEEL_HI_RES, 40},
                                                {D::pointer, EV_REL, REL_HWHEEL_HI_RES, 120},
                                                {D::pointer, EV_REL, REL_WHEEL, 1},
                                                {D::pointer, EV_REL, REL_HWHEEL, 1},
                                                {D::pointer, EV_SYN, SYN_REPORT, 0}}));
  InputEvent zoom;
  zoom.kind = InputKind::magnify;
  zoom.phase = GesturePhase::changed;
  zoom.magnification = 0.25;
  // Magnification 0.25 becomes 240 high-resolution units, two notches, written while KEY_LEFTCTRL
  // is held down in frames of its own.
  EXPECT_EQ(*planned(plan, zoom), (std::vector<W>{{D::keyboard, EV_KEY, KEY_LEFTCTRL, 1}, {D::keyboard, EV_SYN, SYN_REPORT, 0},
                                              {D::pointer, EV_REL, REL_WHEEL_HI_RES, 240}, {D::pointer, EV_REL, REL_WHEEL, 2},
                                              {D::pointer, EV_SYN, SYN_REPORT, 0}, {D::keyboard, EV_KEY, KEY_LEFTCTRL, 0},
                                              {D::keyboard, EV_SYN, SYN_REPORT, 0}}));
  InputEvent rotate;
  rotate.kind = InputKind::rotate;
  rotate.phase = GesturePhase::changed;
  EXPECT_EQ(planned(plan, rotate), std::nullopt);

  InputEvent key;
  key.kind = InputKind::keyDown;
  key.keyCode = 12;
  key.flags = 0x100000;
  EXPECT_EQ(*planned(plan, key), (std::vector<W>{{D::keyboard, EV_KEY, KEY_LEFTCTRL, 1}, {D::keyboard, EV_SYN, SYN_REPORT, 0},
                                             {D::keyboard, EV_KEY, KEY_Q, 1}, {D::keyboard, EV_SYN, SYN_REPORT, 0}}));
  // The button comes up first, then the keys with the last pressed lifted first, each in its own
  // frame.
  EXPECT_EQ(plan.releaseEverything(),
            (std::vector<W>{{D::pointer, EV_KEY, BTN_LEFT, 0}, {D::pointer, EV_SYN, SYN_REPORT, 0},
                            {D::keyboard, EV_KEY, KEY_Q, 0}, {D::keyboard, EV_SYN, SYN_REPORT, 0},
                            {D::keyboard, EV_KEY, KEY_LEFTCTRL, 0}, {D::keyboard, EV_SYN, SYN_REPORT, 0}}));
  EXPECT_TRUE(plan.releaseEverything().empty());
}

}  // namespace
}  // namespace lumenrail
