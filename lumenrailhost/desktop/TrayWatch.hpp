#pragma once

#include <cstdint>

namespace lumenrail {

// The system tray the windows dock into, as their own X connection hears it:
// a tray that starts announces itself; a tray that quits or crashes goes.
class TrayWatch {
 public:
  enum class Heard : uint8_t { nothing, announced, gone };

  virtual ~TrayWatch() = default;
  // What the X event `event` (an xcb_generic_event_t) says of the tray.
  virtual Heard hear(const void* event) = 0;
};

}  // namespace lumenrail
