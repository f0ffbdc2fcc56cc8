#include "ui/tray/MenuShortcuts.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QWidget>

namespace lumenrail {

MenuShortcuts::MenuShortcuts(ClassicMenu::Describe describe, ClassicMenu::Run run, QObject* parent)
    : QObject(parent), describe_(std::move(describe)), run_(std::move(run)) {
  qApp->installEventFilter(this);
}

MenuShortcuts::~MenuShortcuts() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
}

bool MenuShortcuts::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || !describe_ || !run_) return false;
  // Only keys that reach one of this application's windows; a dialog that
  // waits for an answer keeps them.
  if (!watched->isWidgetType() && !watched->inherits("QWindow")) return false;
  if (QApplication::activeModalWidget() != nullptr) return false;
  // So does a question a device raised: it waits without being modal, so as
  // not to take the focus from whoever is typing.
  const QWidget* window =
      watched->isWidgetType() ? static_cast<QWidget*>(watched)->window() : QApplication::activeWindow();
  if (qobject_cast<const QMessageBox*>(window) != nullptr) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  // Typing never builds the menu: every shortcut has a modifier.
  constexpr auto kChords = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
  if (key->isAutoRepeat() || key->key() == Qt::Key_unknown || !(key->modifiers() & kChords)) return false;
  switch (key->key()) {  // a modifier pressed alone is no chord yet
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: return false;
    default: break;
  }
  const QKeySequence pressed(QKeyCombination(key->modifiers() & ~Qt::KeypadModifier, Qt::Key(key->key())));
  for (const MenuItem& item : describe_().items) {
    if (item.shortcut.empty() || !item.enabled || item.command == MenuCommand::none) continue;
    if (QKeySequence(QString::fromStdString(item.shortcut)) != pressed) continue;
    // The open menu or panel goes first, as a click on the item closes it.
    for (int open = 0; open < 8 && QApplication::activePopupWidget() != nullptr; ++open) {
      QApplication::activePopupWidget()->close();
    }
    run_(item);
    return true;
  }
  return false;
}

}  // namespace lumenrail
