#include "ui/components/CloseKeys.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QShortcut>
#include <QTextEdit>
#include <QTimer>
#include <QVariant>
#include <QWidget>

namespace lumenrail::CloseKeys {

namespace {

bool typingIn(const QWidget* focus) {
  if (focus == nullptr) return false;
  if (const auto* line = qobject_cast<const QLineEdit*>(focus)) return !line->isReadOnly();
  if (const auto* text = qobject_cast<const QTextEdit*>(focus)) return !text->isReadOnly();
  if (const auto* plain = qobject_cast<const QPlainTextEdit*>(focus)) return !plain->isReadOnly();
  return qobject_cast<const QAbstractSpinBox*>(focus) != nullptr;
}

// Set while the event that closed a popup is handled, and for the rest of
// that turn of the event loop.
class PopupWatch final : public QObject {
 public:
  explicit PopupWatch(QObject* parent) : QObject(parent) {}
  bool justClosed = false;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Hide && object->isWidgetType() && !justClosed) {
      const auto* widget = static_cast<const QWidget*>(object);
      if (widget->isWindow() && widget->windowType() == Qt::Popup) {
        justClosed = true;
        QTimer::singleShot(0, this, [this] { justClosed = false; });
      }
    }
    return false;
  }
};

PopupWatch& popupWatch() {
  static QPointer<PopupWatch> watch;
  if (watch.isNull()) {
    watch = new PopupWatch(qApp);
    qApp->installEventFilter(watch);
  }
  return *watch;
}

}  // namespace

void install(QWidget& window) {
  // Twice would make each key ambiguous, and an ambiguous shortcut fires neither.
  constexpr const char* kInstalled = "lumenrailCloseKeys";
  if (window.property(kInstalled).toBool()) return;
  window.setProperty(kInstalled, true);
  // Window-wide, so they fire wherever focus sits inside it. On X11 a
  // picker's open list or a menu closes on Escape and the window's shortcut
  // then sees the same key: that Escape was the list's, not the window's.
  popupWatch();
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), &window);
  escape->setContext(Qt::WindowShortcut);
  QObject::connect(escape, &QShortcut::activated, &window, [w = &window] {
    if (QWidget* popup = QApplication::activePopupWidget(); popup != nullptr && popup != w) {
      popup->close();
      return;
    }
    if (!popupWatch().justClosed) w->close();
  });
  auto* closeKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), &window);
  closeKey->setContext(Qt::WindowShortcut);
  QObject::connect(closeKey, &QShortcut::activated, &window, [w = &window] {
    if (!typingIn(w->focusWidget())) w->close();
  });
}

}  // namespace lumenrail::CloseKeys
