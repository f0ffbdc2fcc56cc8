// What the controls offer works as offered: the tiles' accessible action asks
// for the mode and the checked tile follows the owner's choice, the keys the
// classic menu shows work while the application has the keyboard, and a
// device name cut to its row is whole in its tooltip and accessible name.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/components/ChoiceTiles.hpp"
#include "ui/components/DeviceRow.hpp"
#include "ui/style/KitParts.hpp"
#include "ui/tray/MenuShortcuts.hpp"

namespace lumenrail {
namespace {

TEST(ChoiceTiles, TheAccessibleActionAsksForItsValueAndTheCheckedTileFollowsTheOwner) {
  ChoiceTiles tiles({{true, "rectangle.on.rectangle", "Extend", "A second screen"},
                     {false, "rectangle.fill.on.rectangle.fill", "Mirror", "Show the main screen"}},
                    true, true);
  std::vector<QVariant> asked;
  QObject::connect(&tiles, &ChoiceTiles::selectionRequested, [&](const QVariant& value) { asked.push_back(value); });
  const auto checked = [&] { return std::pair{tiles.tiles()[0]->isChecked(), tiles.tiles()[1]->isChecked()}; };
  QAccessibleInterface* mirror = QAccessible::queryAccessibleInterface(tiles.tiles()[1]);
  ASSERT_NE(mirror, nullptr);
  ASSERT_NE(mirror->actionInterface(), nullptr);
  const QStringList actions = mirror->actionInterface()->actionNames();
  ASSERT_FALSE(actions.isEmpty());

  // Whatever the action is called, it is a request; until the owner takes
  // it, extend stays the one checked tile.
  mirror->actionInterface()->doAction(actions.first());
  EXPECT_EQ(asked, std::vector<QVariant>{false});
  EXPECT_EQ(checked(), std::pair(true, false));
  EXPECT_FALSE(mirror->state().checked);
  tiles.setSelection(false);
  EXPECT_EQ(checked(), std::pair(false, true));
  EXPECT_TRUE(mirror->state().checked);
  // The action on the checked tile asks for what is chosen and unchecks nothing.
  mirror->actionInterface()->doAction(actions.first());
  EXPECT_EQ(asked, (std::vector<QVariant>{false, false}));
  EXPECT_EQ(checked(), std::pair(false, true));
  // Disabled (while serving starts or stops), it asks for nothing.
  tiles.setEnabled(false);
  QAccessible::queryAccessibleInterface(tiles.tiles()[0])->actionInterface()->doAction(actions.first());
  EXPECT_EQ(asked.size(), 2u);
}

MenuItem keyed(MenuCommand command, const std::string& shortcut, bool enabled = true) {
  MenuItem item;
  item.title = shortcut;
  item.command = command;
  item.enabled = enabled;
  item.shortcut = shortcut;
  return item;
}

TEST(MenuShortcuts, TheMenusKeysWorkInTheAppsWindowsAndMenusButNotPastADialog) {
  std::vector<MenuCommand> ran;
  bool quitEnabled = true;
  MenuShortcuts keys(
      [&] {
        MenuDescription menu;
        menu.items = {keyed(MenuCommand::none, ""), keyed(MenuCommand::showSettings, "Ctrl+,"),
                      keyed(MenuCommand::quit, "Ctrl+Q", quitEnabled)};
        return menu;
      },
      [&](const MenuItem& item) { ran.push_back(item.command); });
  QWidget window;
  auto* field = new QLineEdit(&window);
  (new QVBoxLayout(&window))->addWidget(field);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  field->setFocus();

  QTest::keyClick(field, Qt::Key_Comma, Qt::ControlModifier);
  QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
  QTest::keyClicks(field, "q,");  // typing stays typing
  EXPECT_EQ(ran, (std::vector<MenuCommand>{MenuCommand::showSettings, MenuCommand::quit}));
  EXPECT_EQ(field->text(), "q,");

  // An item that would not work by a click does not work by its key either.
  quitEnabled = false;
  QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(ran.size(), 2u);

  // In an open menu: it closes, as a click on the item closes it.
  QMenu menu;
  menu.addAction("Something");
  menu.popup(QPoint(10, 10));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
  QTest::keyClick(&menu, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(ran.back(), MenuCommand::showSettings);
  EXPECT_FALSE(menu.isVisible());

  // A dialog waiting for an answer keeps its keys.
  const size_t before = ran.size();
  QMessageBox box;
  box.setText("Pair a new device?");
  QTimer::singleShot(0, &box, [&] {
    QTest::keyClick(&box, Qt::Key_Comma, Qt::ControlModifier);
    box.done(0);
  });
  box.exec();
  EXPECT_EQ(ran.size(), before);
  // So does a device's question, which waits without being modal.
  QMessageBox question;
  question.setWindowModality(Qt::NonModal);
  question.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&question));
  QTest::keyClick(&question, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_EQ(ran.size(), before);
}

TEST(DeviceRow, ALongNameCutToItsRowIsWholeInItsTooltipAndAccessibleName) {
  const std::string name = "Galaxy Tab S9 FE+ of the drawing studio 2";  // 41 characters
  PanelDeviceRow row;
  row.id = 7;
  row.name = name;
  row.symbol = "wifi";
  row.detail = "Wi-Fi · Paired";
  row.fingerprint = "aa11";
  PanelActions actions;
  DeviceRow shown(row, actions);
  shown.setFixedWidth(328);  // its width in the panel
  shown.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown));
  auto* label = shown.findChild<KitLabel*>("name");
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->shownText().endsWith(QChar(0x2026))) << label->shownText().toStdString();
  EXPECT_EQ(label->toolTip().toStdString(), name);
  EXPECT_EQ(label->accessibleName().toStdString(), name);
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(label);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->text(QAccessible::Name).toStdString(), name);

  row.name = "Pixel 8";
  shown.showRow(row);
  EXPECT_EQ(label->toolTip().toStdString(), "Pixel 8");
  EXPECT_EQ(label->shownText().toStdString(), "Pixel 8");
}

}  // namespace
}  // namespace lumenrail
