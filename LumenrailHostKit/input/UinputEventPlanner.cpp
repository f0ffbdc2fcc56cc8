/*
 * Plans evdev writes for each host event against state kept between events: the pen tool, tip,
 * barrel, buttons and keys held in pressed_, whether the last proximity enter reported pressure
 * and rotation, and three wheel accumulators. plan() clears the output and sends the event to one
 * helper by its kind. Each helper appends writes for one device and closes them with SYN_REPORT
 * frames, and the caller hands the list to the devices in order. Positions are scaled against
 * area_, which setScreen and setArea replace. releaseEverything() drains pressed_ into the writes
 * that lift what is still down: tablet first, then pointer, then keyboard.
 */
#include "input/UinputEventPlanner.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>

namespace lumenrail {

namespace {

using Write = UinputEventPlanner::Write;
using Device = UinputEventPlanner::Device;

// Clamps to [lo, hi] before rounding, so lround never sees a value outside int32. NaN fails v == v
// and yields lo.
int32_t boundedRound(double v, int32_t lo, int32_t hi) {
  if (!(v == v)) return lo;
  return static_cast<int32_t>(std::lround(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi))));
}

// The fixed axis range spread over `extent` pixels, aimed at the middle of
// the pixel so either rounding of the X server lands on it.
int32_t scaled(double v, double extent) {
  // A zero, negative or NaN extent is treated as one pixel, which keeps the division finite.
  if (!(extent >= 1)) extent = 1;
  // Maps pixel v to the middle of its slice of axisMax + 1 units. On a 1920-pixel screen, v = 0
  // gives floor(0.5 / 1920 × 32768) = 8 and v = 1919 gives 32759. Points off the area clamp to 0
  // or axisMax.
  const double units = std::floor((v + 0.5) / extent * (UinputEventPlanner::axisMax + 1.0));
  return boundedRound(units, 0, UinputEventPlanner::axisMax);
}

// Takes `tool` out of range, with its tip and barrel button when down.
void liftTool(std::vector<Write>& out, uint16_t tool, bool tip, bool barrel) {
  // Tip and barrel go up before the pressure drops and the tool leaves range; the caller adds the
  // SYN_REPORT.
  if (tip) out.push_back({Device::tablet, EV_KEY, BTN_TOUCH, 0});
  if (barrel) out.push_back({Device::tablet, EV_KEY, BTN_STYLUS2, 0});
  out.push_back({Device::tablet, EV_ABS, ABS_PRESSURE, 0});
  out.push_back({Device::tablet, EV_KEY, tool, 0});
}

bool pressing(const InputEvent& e, MouseButton button) {
  // A drag counts as the button still held, so each drag point keeps the tip or barrel down.
  return (e.kind == InputKind::buttonDown || e.kind == InputKind::drag) && e.button == button;
}

}  // namespace

UinputEventPlanner::UinputEventPlanner(Size screen) : area_{0, 0, screen.width, screen.height} {}

void UinputEventPlanner::setScreen(Size screen) { area_ = {0, 0, screen.width, screen.height}; }

void UinputEventPlanner::setArea(Rect area) { area_ = area; }

// Positions are measured from the area's top left, so after setArea a point outside that area
// clamps to its nearest edge.
int32_t UinputEventPlanner::absX(double x) const { return scaled(x - area_.x, area_.width); }
int32_t UinputEventPlanner::absY(double y) const { return scaled(y - area_.y, area_.height); }

void UinputEventPlanner::syn(std::vector<Write>& out, Device d) { out.push_back({d, EV_SYN, SYN_REPORT, 0}); }

void UinputEventPlanner::setTool(std::vector<Write>& out, uint16_t tool) {
  // Switching between pen and rubber first lifts the old tool and clears its tip and barrel in
  // pressed_, so the next point reports them down again.
  const uint16_t was = pressed_.penTool();
  if (was == tool) return;
  if (was != 0) {
    const bool tip = pressed_.setPenTip(false);
    const bool barrel = pressed_.setPenBarrel(false);
    liftTool(out, was, tip, barrel);
    // The old tool's exit needs its own frame before the new tool enters; when leaving range, the
    // caller's SYN_REPORT closes it.
    if (tool != 0) syn(out, Device::tablet);  // one frame per tool
  }
  pressed_.setPenTool(tool);
  if (tool != 0) out.push_back({Device::tablet, EV_KEY, tool, 1});
}

void UinputEventPlanner::penProximity(std::vector<Write>& out, const InputEvent& e) {
  if (e.kind == InputKind::penEnter) {
    bool eraser = false;
    if (e.pen) {
      // Capabilities are kept for the points that follow. An enter without pen fields keeps the
      // earlier ones and enters as a pen.
      clientPressure_ = (e.pen->capabilities & PenCapability::pressure) != 0;
      clientRotation_ = (e.pen->capabilities & PenCapability::rotation) != 0;
      eraser = e.pen->pointerType == PointerType::eraser;
    }
    setTool(out, eraser ? BTN_TOOL_RUBBER : BTN_TOOL_PEN);
    out.push_back({Device::tablet, EV_ABS, ABS_X, absX(e.location.x)});
    out.push_back({Device::tablet, EV_ABS, ABS_Y, absY(e.location.y)});
  } else {
    // A leave carries no useful point (releases post it at the origin).
    setTool(out, 0);
  }
  // A leave with no tool in range writes nothing, so no empty frame goes out.
  if (!out.empty()) syn(out, Device::tablet);
}

void UinputEventPlanner::tabletPoint(std::vector<Write>& out, const InputEvent& e) {
  // A point that arrives without a proximity enter brings the pen into range first. This is
  // reached only through plan() when e.isPen(), and it reads *e.pen.
  if (pressed_.penTool() == 0) setTool(out, BTN_TOOL_PEN);
  const PenFields& pen = *e.pen;
  const bool tip = pressing(e, MouseButton::left);
  const bool barrel = pressing(e, MouseButton::right);
  int32_t pressure = 0;
  if (tip) {
    // Pressure is spread over contactPressureMin ... pressureMax, so a touching tip never falls
    // under libinput's tip threshold: pen.pressure 0.5 gives round(328 + 0.5 × 3767) = 2212. A
    // client without pressure draws with steadyPressure.
    pressure = clientPressure_ ? boundedRound(contactPressureMin + pen.pressure * (pressureMax - contactPressureMin),
                                              contactPressureMin, pressureMax)
                               : steadyPressure;
  }
  out.push_back({Device::tablet, EV_ABS, ABS_X, absX(e.location.x)});
  out.push_back({Device::tablet, EV_ABS, ABS_Y, absY(e.location.y)});
  out.push_back({Device::tablet, EV_ABS, ABS_PRESSURE, pressure});
  // Tilt fields scale by 90 into degrees: 0.5 gives 45, and values past ±1 clamp to ±90.
  out.push_back(
      {Device::tablet, EV_ABS, ABS_TILT_X, boundedRound(pen.tiltX * tiltMaxDegrees, -tiltMaxDegrees, tiltMaxDegrees)});
  out.push_back(
      {Device::tablet, EV_ABS, ABS_TILT_Y, boundedRound(pen.tiltY * tiltMaxDegrees, -tiltMaxDegrees, tiltMaxDegrees)});
  if (clientRotation_) {
    // Degrees become tenths clamped to 0 ... 3600, and the modulo folds a full turn to 0: 359.96
    // rounds to 3600 and is written as 0.
    const int32_t tenths = boundedRound(pen.rotation * 10, 0, rotationUnits);
    out.push_back({Device::tablet, EV_ABS, ABS_Z, tenths % rotationUnits});
  }
  // The lift's zero pressure and BTN_TOUCH 0 go out in one frame.
  if (pressed_.setPenTip(tip)) out.push_back({Device::tablet, EV_KEY, BTN_TOUCH, tip ? 1 : 0});
  if (pressed_.setPenBarrel(barrel)) out.push_back({Device::tablet, EV_KEY, BTN_STYLUS2, barrel ? 1 : 0});
  syn(out, Device::tablet);
}

void UinputEventPlanner::pointer(std::vector<Write>& out, const InputEvent& e) {
  out.push_back({Device::pointer, EV_ABS, ABS_X, absX(e.location.x)});
  out.push_back({Device::pointer, EV_ABS, ABS_Y, absY(e.location.y)});
  // Only press and release events change a button; a move or drag writes the position alone. Any
  // button other than right is written as BTN_LEFT.
  if (e.kind == InputKind::buttonDown || e.kind == InputKind::buttonUp) {
    const bool down = e.kind == InputKind::buttonDown;
    const uint16_t code = e.button == MouseButton::right ? BTN_RIGHT : BTN_LEFT;
    if (pressed_.setButton(e.button, down)) out.push_back({Device::pointer, EV_KEY, code, down ? 1 : 0});
  }
  syn(out, Device::pointer);
}

void UinputEventPlanner::scroll(std::vector<Write>& out, const InputEvent& e) {
  // A new gesture starts both accumulators from zero, so a fraction left from the last gesture
  // adds no step.
  if (e.phase == GesturePhase::began) {
    vertical_.reset();
    horizontal_.reset();
  }
  const double hiResPerPixel = kHiResPerStep / kPixelsPerWheelStep;
  // Pixels become high-resolution wheel units, bounded to ±1,000,000 to stay well inside int32.
  const int32_t v = boundedRound(e.scrollY * hiResPerPixel, -1'000'000, 1'000'000);
  // Fingers moving right scroll left; the horizontal wheel counts right.
  const int32_t h = boundedRound(-static_cast<double>(e.scrollX) * hiResPerPixel, -1'000'000, 1'000'000);
  // The legacy wheels get the whole steps the accumulators hand back for steps of kHiResPerStep.
  // The high-resolution wheels get every unit, so clients of either kind see the same scroll.
  const int32_t vSteps = vertical_.add(v, kHiResPerStep);
  const int32_t hSteps = horizontal_.add(h, kHiResPerStep);
  if (v != 0) out.push_back({Device::pointer, EV_REL, REL_WHEEL_HI_RES, v});
  if (h != 0) out.push_back({Device::pointer, EV_REL, REL_HWHEEL_HI_RES, h});
  if (vSteps != 0) out.push_back({Device::pointer, EV_REL, REL_WHEEL, vSteps});
  if (hSteps != 0) out.push_back({Device::pointer, EV_REL, REL_HWHEEL, hSteps});
  // An event that moves neither wheel writes nothing.
  if (!out.empty()) syn(out, Device::pointer);
}

void UinputEventPlanner::zoom(std::vector<Write>& out, const InputEvent& e) {
  if (e.phase == GesturePhase::began) zoom_.reset();
  // Magnification counts in steps of kMagnificationPerStep; until a whole step gathers, nothing is
  // written.
  const int32_t steps = zoom_.add(e.magnification, kMagnificationPerStep);
  if (steps == 0) return;
  // When the keyboard already holds left Control, its state is left alone. Otherwise Control goes
  // down in its own frame before the wheel frame and comes up after it, so the wheel arrives with
  // Control held.
  const bool ctrlHeld = pressed_.keys().modifiersDown().contains(KEY_LEFTCTRL);
  if (!ctrlHeld) {
    out.push_back({Device::keyboard, EV_KEY, KEY_LEFTCTRL, 1});
    syn(out, Device::keyboard);
  }
  out.push_back({Device::pointer, EV_REL, REL_WHEEL_HI_RES, steps * kHiResPerStep});
  out.push_back({Device::pointer, EV_REL, REL_WHEEL, steps});
  syn(out, Device::pointer);
  if (!ctrlHeld) {
    out.push_back({Device::keyboard, EV_KEY, KEY_LEFTCTRL, 0});
    syn(out, Device::keyboard);
  }
}

bool UinputEventPlanner::keys(std::vector<Write>& out, const InputEvent& e) {
  // pressed_ works out which presses and releases bring the keyboard to this event's key and
  // flags. Each action gets its own frame, and an empty list returns false.
  const auto actions = pressed_.key(e.keyCode, e.kind == InputKind::keyDown, e.flags);
  for (const auto& a : actions) {
    out.push_back({Device::keyboard, EV_KEY, a.evdevCode, a.down ? 1 : 0});
    syn(out, Device::keyboard);
  }
  return !actions.empty();
}

bool UinputEventPlanner::plan(const InputEvent& e, std::vector<Write>& out) {
  out.clear();
  switch (e.kind) {
    case InputKind::penEnter:
    case InputKind::penLeave:
      penProximity(out, e);
      return true;
    case InputKind::move:
    case InputKind::buttonDown:
    case InputKind::drag:
    case InputKind::buttonUp:
      if (e.isPen()) {
        tabletPoint(out, e);
      } else {
        pointer(out, e);
      }
      return true;
    case InputKind::scroll:
      scroll(out, e);
      return true;
    case InputKind::magnify:
      zoom(out, e);
      return true;
    case InputKind::rotate:
      return false;
    case InputKind::keyDown:
    case InputKind::keyUp:
      return keys(out, e);
  }
  return false;
}

std::vector<Write> UinputEventPlanner::releaseEverything() {
  std::vector<Write> out;
  // releaseAll also forgets what it returns, so a second call writes nothing.
  const PressedState::Held held = pressed_.releaseAll();
  if (held.penTool != 0) {
    liftTool(out, held.penTool, held.penTip, held.penBarrel);
    syn(out, Device::tablet);
  }
  if (held.leftButton) out.push_back({Device::pointer, EV_KEY, BTN_LEFT, 0});
  if (held.rightButton) out.push_back({Device::pointer, EV_KEY, BTN_RIGHT, 0});
  // One pointer frame carries both button releases.
  if (held.leftButton || held.rightButton) syn(out, Device::pointer);
  // Keys come up in the order Held lists them, each in its own frame.
  for (const auto& a : held.keyUps) {
    out.push_back({Device::keyboard, EV_KEY, a.evdevCode, 0});
    syn(out, Device::keyboard);
  }
  return out;
}

}  // namespace lumenrail
