#pragma once

#include <cstdint>
#include <optional>

#include "input/Geometry.hpp"

namespace lumenrail {

// What a synthetic event does.
enum class InputKind : uint8_t {
  move,        // the pointer moves with no button held
  buttonDown,  // `button` goes down at `location`
  drag,        // the pointer moves with `button` held
  buttonUp,
  scroll,      // `scrollX`, `scrollY` in `phase`
  magnify,     // `magnification` in `phase`
  rotate,      // `rotation` in `phase`
  keyDown,     // `keyCode` with the modifiers of `flags`
  keyUp,
  penEnter,    // `pen` comes into range, as its tool, with the client's axes
  penLeave,
};

enum class MouseButton : uint8_t { left, right };

enum class GesturePhase : uint8_t { began, changed, ended };

// The end of the pen that is in range.
enum class PointerType : uint8_t { pen, eraser };

// The axes a pen's client reports, as the capability mask of its proximity:
// the base (position and buttons) always, the others as declared.
namespace PenCapability {
inline constexpr uint32_t base = 0x47;
inline constexpr uint32_t pressure = 0x400;
inline constexpr uint32_t tilt = 0x180;
inline constexpr uint32_t rotation = 0x2000;
}  // namespace PenCapability

// What only the pen carries.
struct PenFields {
  uint8_t pointerId = 0;
  PointerType pointerType = PointerType::pen;
  uint32_t capabilities = 0;  // penEnter and penLeave: PenCapability bits
  double pressure = 0;        // 0 ... 1
  double tiltX = 0;           // -1 ... 1, where 1 is 90 degrees
  double tiltY = 0;
  double rotation = 0;        // degrees, 0 <= r < 360
  bool tip = false;           // in contact
  bool barrel = false;        // the barrel button held
  bool operator==(const PenFields&) const = default;
};

// One synthetic input event as the injectors make it; each sink renders it
// for its own device (uinput, XTest, Mutter's remote desktop) and a recorder
// keeps it. Plain values: a pen sample is made and posted without the heap.
struct InputEvent {
  InputKind kind = InputKind::move;
  Point location;  // global desktop points
  MouseButton button = MouseButton::left;
  uint64_t flags = 0;       // ModifierFlag bits
  int64_t clickState = 0;   // presses, drags and releases of a button: the click count; 0 otherwise
  // Scroll: whole points the fingers moved (y grows downwards); the content
  // follows them.
  int32_t scrollX = 0;
  int32_t scrollY = 0;
  GesturePhase phase = GesturePhase::changed;
  double magnification = 0;  // relative zoom step
  double rotation = 0;       // degrees
  uint16_t keyCode = 0;      // the key position (MacKeyCodes)
  std::optional<PenFields> pen;  // the pen's events; none for a finger's or a key's

  // A proximity change or a point of the pen (not a finger's mouse event).
  bool isPen() const { return pen.has_value(); }

  bool operator==(const InputEvent&) const = default;
};

namespace ModifierFlag {
inline constexpr uint64_t capsLock = 0x10000;
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;    // the Super key on Linux
inline constexpr uint64_t alternate = 0x80000;  // Alt
inline constexpr uint64_t command = 0x100000;   // Control on Linux
inline constexpr uint64_t keptMask = 0x1F0000;
// Linux only: the right Alt key held as AltGr (ISO_Level3_Shift), which
// types the third level of a layout's keys.
inline constexpr uint64_t altGraph = 0x1000000;
}  // namespace ModifierFlag

}  // namespace lumenrail
