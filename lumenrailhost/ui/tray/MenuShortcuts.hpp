#pragma once

// The keys the classic menu shows beside its items ("Ctrl+," Settings,
// "Ctrl+Q" Quit), working wherever the application has the keyboard: in any
// of its windows, the panel and the open menu. A tray menu's own shortcuts
// never fire (its actions belong to no window), so the keys are watched for
// the whole application. An item works by its key while it would work by a
// click; a modal dialog and an alert keep their keys to themselves.

#include <QObject>

#include "ui/tray/ClassicMenu.hpp"

namespace lumenrail {

class MenuShortcuts final : public QObject {
 public:
  // Reads a fresh description at each key press, as the menu does when it opens.
  MenuShortcuts(ClassicMenu::Describe describe, ClassicMenu::Run run, QObject* parent = nullptr);
  ~MenuShortcuts() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ClassicMenu::Describe describe_;
  ClassicMenu::Run run_;
};

}  // namespace lumenrail
