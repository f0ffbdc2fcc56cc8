#pragma once

#include <cstdint>

#include "desktop/TrayWatch.hpp"

struct xcb_connection_t;

namespace lumenrail {

// The freedesktop system tray of the default screen, as an XEmbed tray holds
// it on one X connection (the windows' own, so its icon docks through it):
// a tray that starts announces itself with a MANAGER message on the root
// window; the tray's window going means the tray quit or crashed.
class XEmbedTrayWatch final : public TrayWatch {
 public:
  // Looks up the tray that runs now and watches its window; nothing is heard
  // on a null connection.
  explicit XEmbedTrayWatch(xcb_connection_t* connection);

  Heard hear(const void* event) override;

 private:
  void watchOwner(uint32_t owner);

  xcb_connection_t* connection_ = nullptr;
  uint32_t owner_ = 0;
  uint32_t manager_ = 0;
  uint32_t traySelection_ = 0;
};

}  // namespace lumenrail
