/*
 * Listens on the application's X connection for a system tray announcing itself or going away, and
 * runs the matching callback on a later turn of the event loop. Off X11 the constructor returns
 * before installing anything and leaves installed_ false, so the destructor removes no filter.
 */
#include "trayapp/TrayAnnouncement.hpp"

#include <QGuiApplication>
#include <QTimer>
#include <qguiapplication_platform.h>

#include "desktop/DesktopChoice.hpp"

namespace lumenrail {

TrayAnnouncement::TrayAnnouncement(std::function<void()> onAnnounce, std::function<void()> onGone)
    : onAnnounce_(std::move(onAnnounce)), onGone_(std::move(onGone)) {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return;
  tray_ = DesktopChoice::trayWatch(c);
  qApp->installNativeEventFilter(this);
  installed_ = true;
}

TrayAnnouncement::~TrayAnnouncement() {
  if (installed_ && qApp) qApp->removeNativeEventFilter(this);
}

bool TrayAnnouncement::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || !tray_) return false;
  switch (tray_->hear(message)) {
    case TrayWatch::Heard::gone:
      QTimer::singleShot(0, qApp, [gone = onGone_] {
        if (gone) gone();
      });
      break;
    case TrayWatch::Heard::announced:
      // After Qt has seen it too: its own icon docks first.
      QTimer::singleShot(0, qApp, [announce = onAnnounce_] {
        if (announce) announce();
      });
      break;
    case TrayWatch::Heard::nothing:
      break;
  }
  // Always false, so Qt still handles every event itself, including the tray's.
  return false;
}

}  // namespace lumenrail
