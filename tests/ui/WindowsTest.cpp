// The pairing, About and settings windows offscreen. Set LUMENRAIL_UI_SNAPSHOTS
// to a folder to also get every window and settings page as PNG files, light
// and dark.
#include <gtest/gtest.h>

#include <zbar.h>

#include <cstdlib>

#include <QAbstractButton>
#include <QComboBox>
#include <QLayout>
#include <QAbstractItemView>
#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>

#include "app/controller/AlertPlacement.hpp"
#include "support/AppPortFakes.hpp"
#include "support/Contrast.hpp"
#include "support/ManualExecutor.hpp"
#include "text/L10n.hpp"
#include "ui/components/DialogLook.hpp"
#include "ui/components/HostBanner.hpp"
#include "ui/components/HostSwitch.hpp"
#include "ui/qt/MenuBarAlert.hpp"
#include "ui/qt/QtAlertRunner.hpp"
#include "ui/style/FocusRing.hpp"
#include "ui/style/KitParts.hpp"
#include "ui/tray/PanelPopup.hpp"
#include "ui/tray/PanelWindow.hpp"
#include "ui/windows/about/AboutView.hpp"
#include "ui/windows/about/AboutWindowController.hpp"
#include "ui/windows/InputAccessWindow.hpp"
#include "ui/windows/QrWindowController.hpp"
#include "ui/windows/RenameDialog.hpp"
#include "ui/windows/settings/SettingsActions.hpp"
#include "ui/windows/settings/SettingsView.hpp"
#include "ui/windows/settings/SettingsWindowController.hpp"
#include "ui/windows/settings/SidebarButton.hpp"
#include "ui/windows/setup/SetupWindowController.hpp"

namespace lumenrail {
namespace {

// Every symbol zbar finds in an 8-bit grey image.
std::vector<std::string> decode(const QImage& picture) {
  using namespace zbar;
  // Converts to 8-bit grey first because zbar is handed a single-channel Y800 buffer, one byte per
  // pixel, whatever format the caller rendered in.
  const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
  std::vector<uint8_t> pixels;
  // Copies row by row instead of taking the image's bits in one block, since a QImage scan line
  // can be padded past its width and zbar expects the rows packed tightly, width bytes each.
  for (int y = 0; y < grey.height(); ++y) {
    const uchar* row = grey.constScanLine(y);
    pixels.insert(pixels.end(), row, row + grey.width());
  }
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  // Switches every symbology off and then only QR back on, so no other barcode type found in the
  // picture can be reported.
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, static_cast<unsigned>(grey.width()), static_cast<unsigned>(grey.height()));
  // The null cleanup handler means zbar does not free the buffer; `pixels` stays alive until the
  // function returns, past the scan and the image's destruction.
  zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
  std::vector<std::string> found;
  // A count of zero or an error leaves `found` empty, so a picture with no readable code compares
  // unequal to a one-element list.
  if (zbar_scan_image(scanner, image) > 0) {
    for (auto* s = zbar_image_first_symbol(image); s != nullptr; s = zbar_symbol_next(s)) {
      // Builds each string from pointer and length, so the decoded text is taken whole even if it
      // holds a NUL byte.
      found.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    }
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return found;
}

// Paints a widget at twice its logical size into an image, the form both the zbar scan and the
// pixel checks read.
QImage render(QWidget& widget) {
  widget.ensurePolished();
  // Activating the layout first settles the children's geometry, so a widget never shown or just
  // rebuilt paints where it will actually sit.
  if (widget.layout() != nullptr) widget.layout()->activate();
  QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
  // The pixel ratio of 2 keeps painting in logical coordinates, so a 390-wide widget comes out as
  // a 780-pixel-wide image.
  image.setDevicePixelRatio(2);
  // The ARGB32 buffer starts uninitialised; a white fill gives transparent areas a defined light
  // background, which the QR scan needs for contrast.
  image.fill(Qt::white);
  widget.render(&image);
  return image;
}

// Writes nothing unless LUMENRAIL_UI_SNAPSHOTS names a folder; an empty value counts as unset.
void snapshot(QWidget& widget, const std::string& name) {
  const char* folder = std::getenv("LUMENRAIL_UI_SNAPSHOTS");
  if (folder == nullptr || *folder == '\0') return;
  // The file name carries the current appearance, so one name taken in both looks yields two
  // files, e.g. "about-light.png" and "about-dark.png".
  const std::string look = Appearance::isDark() ? "dark" : "light";
  render(widget).save(QString::fromStdString(std::string(folder) + "/" + name + "-" + look + ".png"));
}

// A single address candidate, used by every QR window not built with its own list.
const std::vector<LanAddress::Candidate> kOneAddress = {{"192.168.1.20", "wlan0", "Wi-Fi", true}};

// Assembles the QR model's dependencies: no connected clients, the given address list on every
// query, and a log that discards its lines.
QrWindowModel::Ports qrPorts(std::shared_ptr<Clipboard> clipboard, const std::shared_ptr<test::ManualExecutor>& main,
                             std::vector<LanAddress::Candidate> addresses = kOneAddress) {
  QrWindowModel::Ports ports;
  ports.clientCount = [] { return int64_t{0}; };
  // Copies the list into the lambda, so the candidates stay valid after the caller's vector is
  // gone.
  ports.candidates = [addresses] { return addresses; };
  ports.clipboard = std::move(clipboard);
  ports.main = main;
  ports.log = [](const std::string&) {};
  return ports;
}

TEST(QrWindow, TheCodeOnScreenAndTheImageScanToTheExactLink) {
  // The appearance is process-wide state; pinning light makes the render independent of the
  // desktop's setting and of earlier tests.
  Appearance::instance().pin(AppearanceKind::light);
  auto main = std::make_shared<test::ManualExecutor>();
  auto clipboard = std::make_shared<test::FakeClipboard>();
  QrWindowController qr(27184, Bytes{1, 2, 3, 0xFB, 0xFF, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 42}, qrPorts(clipboard, main));
  qr.show(false);
  const std::string link = *qr.model().link();
  // Only checks that the link carries a "#k=" fragment, the part built from the key bytes passed
  // above.
  ASSERT_NE(link.find("#k="), std::string::npos);
  // The window as painted must scan to exactly one code whose text equals the link, not just
  // contain a code somewhere.
  EXPECT_EQ(decode(render(*qr.window())), std::vector<std::string>{link});
  EXPECT_EQ(decode(QrWindowController::qrImage(link, 6)), std::vector<std::string>{link});
  // An empty link gives a null image rather than a code for an empty string.
  EXPECT_TRUE(QrWindowController::qrImage("", 6).isNull());

  // Copy: the clipboard holds exactly that link; the button reads "copied" until the delay runs.
  auto buttons = qr.window()->findChildren<QAbstractButton*>();
  // Finds the button by its localised label, so the test follows whatever text the catalogue gives
  // "qr.copyLink".
  auto copy = std::find_if(buttons.begin(), buttons.end(),
                           [](auto* b) { return b->text().toStdString() == L10n::text("qr.copyLink"); });
  ASSERT_NE(copy, buttons.end());
  QTest::mouseClick(*copy, Qt::LeftButton);
  EXPECT_EQ(clipboard->text, link);
  EXPECT_EQ((*copy)->text().toStdString(), L10n::text("qr.copied"));
  // The executor's clock only moves when advanced: at 1,499,000,000 the label still reads copied,
  // and one million more, 1,500,000,000 in all, is where it reverts.
  main->advance(1'499'000'000);
  EXPECT_EQ((*copy)->text().toStdString(), L10n::text("qr.copied"));
  main->advance(1'000'000);
  EXPECT_EQ((*copy)->text().toStdString(), L10n::text("qr.copyLink"));
  snapshot(*qr.window(), "qr-stopped");
  qr.close();
  EXPECT_FALSE(qr.window()->isVisible());
  // Closing the window must also stop the model from watching, not merely hide the window.
  EXPECT_FALSE(qr.model().watching());
}

TEST(QrWindow, SnapshotsWithAChooserAndWithoutANetwork) {
  // Each window is built afresh for each look, so the snapshots show the appearance in force at
  // construction.
  for (auto look : {AppearanceKind::light, AppearanceKind::dark}) {
    Appearance::instance().pin(look);
    auto main = std::make_shared<test::ManualExecutor>();
    QrWindowController many(27184, std::nullopt,
                            qrPorts(nullptr, main, {{"192.168.1.20", "wlan0", "Wi-Fi", true},
                                                      {"10.0.0.7", "eth0", "Ethernet", false}}));
    // Two candidates produce an address picker with one entry each; an empty list produces no
    // picker at all.
    many.show(true);
    ASSERT_NE(many.window()->findChild<QComboBox*>(), nullptr);
    EXPECT_EQ(many.window()->findChild<QComboBox*>()->count(), 2);
    snapshot(*many.window(), "qr-addresses");
    QrWindowController none(27184, std::nullopt, qrPorts(nullptr, main, {}));
    none.show(true);
    EXPECT_EQ(none.window()->findChild<QComboBox*>(), nullptr);
    snapshot(*none.window(), "qr-nonetwork");
    // The single-address light snapshot under the name "qr-stopped" is written by the previous
    // test, so only the dark one is taken here.
    if (look == AppearanceKind::light) continue;
    QrWindowController one(27184, std::nullopt, qrPorts(nullptr, main));
    one.show(false);
    snapshot(*one.window(), "qr-stopped");
  }
  // Restores light for whichever test runs next, as the pin outlives this test.
  Appearance::instance().pin(AppearanceKind::light);
}

// A settings model over a recording store and an in-memory paired list that the model's callbacks
// edit, so renames and forgets show up on the next refresh.
struct SettingsHarness {
  std::shared_ptr<test::RecordingStore> store = std::make_shared<test::RecordingStore>();
  std::shared_ptr<HostSettingsModel> model;
  std::shared_ptr<test::ManualExecutor> main = std::make_shared<test::ManualExecutor>();
  SettingsPorts ports;
  std::vector<PairedDevice> paired;
  int removals = 0;
  // Copying is deleted because the callbacks capture `this`; a copy would keep editing the
  // original's `paired` and `removals`.
  SettingsHarness(const SettingsHarness&) = delete;

  explicit SettingsHarness(std::string alias = "Studio tablet") {
    // Two devices: the first with the given alias, the second with none, so tests see both an
    // aliased and a plain row.
    paired = {{"3f9a1c0b7d2e4a5f8c6b1d0e9f7a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c", {}, "Pixel Tablet", 1.7e9, {}, 1,
               alias},
              {"aa11bb22cc33dd44ee55ff6677889900aabbccddeeff00112233445566778899", {}, "iPad Pro", 1.6e9, {}, 4, {}}};
    HostSettingsModel::Callbacks callbacks;
    // Returns the current list, so whatever onRename or onForget changed appears in the next
    // refresh.
    callbacks.refreshPaired = [this] { return paired; };
    callbacks.onRename = [this](const std::string& fingerprint, const std::string& alias) {
      for (auto& device : paired) {
        if (device.fingerprint == fingerprint) device.alias = alias;
      }
    };
    callbacks.onForget = [this](const std::string& fingerprint) {
      // Erases every device with that fingerprint; an unknown fingerprint leaves the list
      // unchanged.
      std::erase_if(paired, [&](const PairedDevice& device) { return device.fingerprint == fingerprint; });
    };
    // Counts data removals so a test can prove that none happened.
    callbacks.onRemoveData = [this] { ++removals; };
    HostSettings running = HostSettings::shipDefaults();
    model = std::make_shared<HostSettingsModel>(HostSettings::shipDefaults(), running, true, store, callbacks);
    ports.clipboard = std::make_shared<test::FakeClipboard>();
    ports.opener = std::make_shared<test::FakeOpener>();
    ports.loginItem = std::make_shared<test::FakeLoginItem>();
    ports.main = main;
    // The log path does not exist; the copy test still expects the copy to succeed.
    ports.logFile = "/nonexistent/Lumenrail/host.log";
  }
};

// Linux has no privacy pane: the window names the grant, copies its command
// and notices the grant within one re-check.
TEST(InputAccessWindow, ShowsTheCommandCopiesItAndRechecksWhileShown) {
  bool allowed = false;
  auto clipboard = std::make_shared<test::FakeClipboard>();
  auto main = std::make_shared<test::ManualExecutor>();
  const std::string command = "sudo /opt/l/libexec/lumenrail/grant-input-access";
  // `allowed` is captured by reference, so flipping it later is what the next re-check sees.
  InputAccessWindow window(command, [&] { return allowed; }, clipboard, main);
  window.present();
  EXPECT_EQ(window.windowTitle(), "Allow pen and touch input");
  EXPECT_EQ(window.windowType(), Qt::Window);
  ASSERT_NE(window.findChild<QLabel*>("command"), nullptr);
  EXPECT_EQ(window.findChild<QLabel*>("command")->text().toStdString(), command);
  auto* copy = window.findChild<QAbstractButton*>("copy");
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(clipboard->text, command);
  // Copy says it was done, then reads Copy again.
  EXPECT_EQ(copy->text(), "Copied");
  // Advancing by exactly the window's own copied duration is enough to bring back the plain label.
  main->advance(InputAccessWindow::kCopiedForNs);
  EXPECT_EQ(copy->text(), "Copy");
  EXPECT_FALSE(window.showsAllowed());
  // Takes its own snapshot without the white fill or a light/dark suffix, so this one PNG is
  // written once per run.
  if (const char* dir = std::getenv("LUMENRAIL_UI_SNAPSHOTS")) {
    QImage image(window.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    window.render(&image);
    image.save(QString("%1/input-access.png").arg(dir));
  }
  allowed = true;
  // One re-check interval after the grant is enough for the window to show it as allowed.
  main->advance(InputAccessWindow::kRecheckNs);
  EXPECT_TRUE(window.showsAllowed());
  QTest::mouseClick(window.findChild<QAbstractButton*>("done"), Qt::LeftButton);
  EXPECT_FALSE(window.isVisible());
  // Nothing is left queued on the executor after Done, so no re-check keeps running for a closed
  // window.
  EXPECT_EQ(main->pending(), 0u);
}

TEST(SettingsWindow, PortFieldSavesOnceWhenEditingEndsNotWhileTyping) {
  SettingsHarness h;
  SettingsView view(h.model, h.ports, SettingsSection::connection, false);
  view.show();
  auto* field = view.page()->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  field->setFocus();
  // Selecting all first makes the typed digits replace the current port rather than append to it.
  field->selectAll();
  QTest::keyClicks(field, "80");
  // Typing "8" and then "80" must not save either partial value.
  EXPECT_TRUE(h.store->saves.empty());  // "8" and "80" were never clamped and saved
  // A publish meanwhile (the owner's sync) does not end the editing by rebuilding the page.
  h.model->setServing(true);
  QCoreApplication::processEvents();
  // The very same field object shows the page was not rebuilt under the cursor.
  EXPECT_EQ(view.page()->findChild<QLineEdit*>(), field);
  EXPECT_TRUE(h.store->saves.empty());
  // Return ends the editing, and only then is the value saved, once.
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_EQ(h.store->saves.size(), 1u);
  // The typed 80 is below the accepted range, so it is raised to 1024 before saving; the model and
  // the store agree on it.
  EXPECT_EQ(h.store->saves[0].port, 1024);
  EXPECT_EQ(h.model->settings().port, 1024);
  // Serving with another port than the session's: the banner names it.
  QCoreApplication::processEvents();
  ASSERT_NE(view.banner(), nullptr);
  EXPECT_EQ(view.page()->findChild<QLineEdit*>()->text(), "1024");
}

TEST(SettingsWindow, ASwitchKeepsFocusAndAnOpenPickerStaysThroughUpdates) {
  SettingsHarness h;
  SettingsView view(h.model, h.ports, SettingsSection::pen);
  view.show();
  view.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
  // A QPointer turns null if the page is rebuilt and the switch deleted, which is what the checks
  // below tell apart from an in-place update.
  const QPointer<HostSwitch> toggle = view.page()->findChild<HostSwitch*>();
  ASSERT_FALSE(toggle.isNull());
  toggle->setFocus();
  ASSERT_TRUE(toggle->hasFocus());
  const bool was = toggle->isOn();
  QTest::keyClick(toggle, Qt::Key_Space);
  // Waits up to 5000 ms for either outcome: the switch flipped, or it was destroyed by a rebuild.
  ASSERT_TRUE(QTest::qWaitFor([&] { return toggle.isNull() || toggle->isOn() != was; }, 5000));
  // Failing here means the page was rebuilt, which would lose the keyboard focus the next lines
  // check.
  ASSERT_FALSE(toggle.isNull());  // the page took the new value in place
  EXPECT_TRUE(toggle->isVisible());
  EXPECT_TRUE(toggle->hasFocus());

  view.setSection(SettingsSection::display);
  const QPointer<QComboBox> picker = view.page()->findChild<QComboBox*>();
  ASSERT_FALSE(picker.isNull());
  picker->showPopup();
  ASSERT_TRUE(picker->view()->isVisible());
  // An update published while the picker's list is open must not rebuild the page and close the
  // list.
  h.model->setServing(true);
  QCoreApplication::processEvents();
  ASSERT_FALSE(picker.isNull());
  EXPECT_TRUE(picker->view()->isVisible());
  // Closes the list so no popup is left grabbing input for later tests.
  picker->hidePopup();
}

TEST(SettingsWindow, ALongDeviceNameKeepsTheRowsControlsOnThePage) {
  // A 70-character alias of wide letters is far longer than a row can show.
  SettingsHarness h(std::string(70, 'W'));
  SettingsView view(h.model, h.ports, SettingsSection::pairing);
  view.show();
  // Activates the layout so the positions measured below are the final ones, not those before the
  // first layout pass.
  view.page()->layout()->activate();
  QWidget* page = view.page();
  const QRect inside = view.rect();
  const auto controls = page->findChildren<QAbstractButton*>();
  // Only buttons are counted here: Rename and Forget for each of the two devices.
  ASSERT_EQ(controls.size(), 4);  // rename and forget for two devices
  for (QWidget* control : page->findChildren<QWidget*>()) {
    // Switches are not QAbstractButtons, so each widget is tested against both types before its
    // bounds are checked.
    if (qobject_cast<QAbstractButton*>(control) == nullptr && qobject_cast<HostSwitch*>(control) == nullptr) continue;
    // Maps the control's origin into the view's coordinates, so `inside` and `at` compare in one
    // system.
    const QRect at(control->mapTo(&view, QPoint(0, 0)), control->size());
    EXPECT_TRUE(inside.contains(at)) << control->metaObject()->className() << " at " << at.x() << "+" << at.width()
                                     << " outside the window";
  }
  const auto* name = page->findChild<KitLabel*>("deviceName");
  // The shown name ends with U+2026, the ellipsis, proving it was cut; the tooltip still holds all
  // 70 characters.
  EXPECT_TRUE(name->shownText().endsWith(QChar(0x2026)));
  EXPECT_EQ(name->toolTip().size(), 70);
  snapshot(view, "settings-pairing-long");
}

TEST(SettingsWindow, SectionsHeadersAndTheCopyButton) {
  SettingsHarness h;
  SettingsWindowController window(h.model, h.ports);
  SettingsView& view = *window.view();
  // A new settings window opens on the startup section.
  EXPECT_EQ(view.section(), SettingsSection::startup);
  EXPECT_EQ(view.banner(), nullptr);  // nothing pending
  QTest::mouseClick(view.sidebarButton(SettingsSection::about), Qt::LeftButton);
  EXPECT_EQ(view.section(), SettingsSection::about);
  EXPECT_TRUE(view.sidebarButton(SettingsSection::about)->isSelected());
  EXPECT_FALSE(view.sidebarButton(SettingsSection::startup)->isSelected());
  // Assistive technology hears the selected section.
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(view.sidebarButton(SettingsSection::about))->state().selected);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(view.sidebarButton(SettingsSection::startup))->state().selected);
  EXPECT_NE(dynamic_cast<AboutView*>(view.page()), nullptr);

  QTest::mouseClick(view.copyButton(), Qt::LeftButton);
  // The copy result arrives asynchronously, so the test waits for it before reading the label.
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.copyResult().has_value(); }, 5000));
  EXPECT_EQ(view.copyResult(), true);
  EXPECT_EQ(view.copyButton()->text().toStdString(), L10n::text("settings.copied"));
  // The label reverts between 2,499,000,000 and 2,500,000,000 on the executor's clock.
  h.main->advance(2'499'000'000);
  EXPECT_EQ(view.copyButton()->text().toStdString(), L10n::text("settings.copied"));
  h.main->advance(1'000'000);
  EXPECT_EQ(view.copyButton()->text().toStdString(), L10n::text("settings.copySupport"));
}

TEST(SettingsWindow, EveryPageAndTheAboutWindowRender) {
  for (auto look : {AppearanceKind::light, AppearanceKind::dark}) {
    Appearance::instance().pin(look);
    SettingsHarness h;
    // Values are set before any view is built, so every page is rendered from the same changed
    // settings.
    h.model->set(&HostSettings::port, uint16_t{8080});
    h.model->set(&HostSettings::pairingEnabled, false);
    h.model->set(&HostSettings::secureWifi, false);
    for (auto section : SettingsSections::allCases) {
      SettingsView view(h.model, h.ports, section, false);
      ASSERT_NE(view.page(), nullptr);
      const QImage image = render(view);
      // Every section renders at 780 by 560 logical pixels, doubled by render, so switching pages
      // does not resize the window.
      EXPECT_EQ(image.size(), QSize(780 * 2, 560 * 2));
      snapshot(view, "settings-" + SettingsSections::rawValue(section));
    }
    // The About window shares the harness's fake clipboard and opener.
    AboutWindowController about(h.ports.clipboard, h.ports.opener);
    snapshot(*about.window(), "about");
  }
  Appearance::instance().pin(AppearanceKind::light);
}


// Shows `window` active, as a user would have it before pressing a key.
void showActive(QWidget& window) {
  // Used for windows that must be active before a key press, since key shortcuts only reach the
  // active window.
  window.show();
  window.activateWindow();
  // A failed ASSERT here returns from this helper only; callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test too.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

// Falls back to the window itself when nothing inside has focus, so a key click always has a
// receiver.
QWidget* focusIn(QWidget& window) { return window.focusWidget() != nullptr ? window.focusWidget() : &window; }

TEST(CloseKeys, EscapeAndControlWCloseEveryWindow) {
  SettingsHarness h;
  auto main = std::make_shared<test::ManualExecutor>();
  // A panel model with no actions and a default state is enough for its windows to be built and
  // shown.
  HostPanelModel panel(PanelActions{}, [] { return PanelState{}; });
  const auto setupDefaults = std::make_shared<UserDefaults>("/nonexistent/lumenrail-closekeys.json", "lumenrail");
  auto setupModel = std::make_shared<SetupModel>(
      [](bool) {}, SetupModel::Step::welcome,
      SetupModel::Ports{setupDefaults, std::make_shared<test::FakeProbe>(), {}, true, [](const std::string&) {}, {},
                        {}});
  AboutWindowController about(h.ports.clipboard, h.ports.opener);
  SettingsWindowController settings(h.model, h.ports);
  SetupWindowController setup(setupModel, {});
  QrWindowController qr(27184, std::nullopt, qrPorts(nullptr, main));
  PanelWindow panelWindow(panel, main);
  InputAccessWindow inputAccess("sudo grant", [] { return false; }, nullptr, main);
  PanelPopup popup(panel, main);
  // Each entry opens its window if needed and returns it; the QR window and the popup are only
  // shown once opened.
  const std::vector<std::pair<const char*, std::function<QWidget*()>>> windows = {
      {"about", [&] { return about.window(); }},
      {"settings", [&] { return settings.window(); }},
      {"setup", [&] { return setup.window(); }},
      {"qr", [&] { qr.show(true); return qr.window(); }},
      {"panel window", [&] { return static_cast<QWidget*>(&panelWindow); }},
      {"input access", [&] { return static_cast<QWidget*>(&inputAccess); }},
      {"popup", [&] { popup.open(QRect(100, 0, 20, 20)); return static_cast<QWidget*>(&popup); }},
  };
  for (const auto& [name, open] : windows) {
    // Each window is tried with both keys, and reopened before each since the previous key closed
    // it.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
      SCOPED_TRACE(std::string(name) + " " + key.toString().toStdString());
      QWidget* window = open();
      ASSERT_NO_FATAL_FAILURE(showActive(*window));
      // The key goes to the widget with focus, as a real key press would; key[0] splits the
      // sequence into key and modifiers.
      QTest::keyClick(focusIn(*window), key[0].key(), key[0].keyboardModifiers());
      EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 5000));
      // Hides the window even if the key failed, so the next key starts from the same state.
      window->hide();
    }
  }
}

TEST(CloseKeys, ControlWLeavesAWindowAloneWhileATextFieldHasFocusEscapeStillCloses) {
  SettingsHarness h;
  SettingsWindowController window(h.model, h.ports);
  window.view()->setSection(SettingsSection::connection);
  ASSERT_NO_FATAL_FAILURE(showActive(*window.window()));
  auto* field = window.view()->page()->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  field->setFocus();
  ASSERT_TRUE(field->hasFocus());
  // Ctrl+W is left to the text field while it has focus, so the window must still be open
  // afterwards.
  QTest::keyClick(field, Qt::Key_W, Qt::ControlModifier);
  QCoreApplication::processEvents();
  EXPECT_TRUE(window.window()->isVisible());
  // Escape closes the window even from inside the field.
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_FALSE(window.window()->isVisible());

  // A picker's open list takes its Escape: on X11 the key that closed the
  // list reaches the window's shortcut too, in the same turn of the loop.
  window.view()->setSection(SettingsSection::display);
  ASSERT_NO_FATAL_FAILURE(showActive(*window.window()));
  auto* picker = window.view()->page()->findChild<QComboBox*>();
  ASSERT_NE(picker, nullptr);
  picker->setFocus();
  picker->showPopup();
  // showPopup may take effect later, so the test waits until Qt reports an active popup.
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 5000));
  // The first Escape goes to the open list and closes it; the second, sent to the picker, stands
  // for the same key also reaching the window on X11.
  QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
  QTest::keyClick(picker, Qt::Key_Escape);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  // The window must survive: the Escape that closed the list does not also close the window.
  EXPECT_TRUE(window.window()->isVisible());
}

// An alert ends on Ctrl+W as on Escape: with its refusal.
TEST(CloseKeys, ControlWEndsAnAlertWithItsRefusal) {
  QMessageBox box;
  box.setText("Allow “Tab” to connect?");
  MenuBarAlert::addButton(box, "Allow");
  MenuBarAlert::addButton(box, "Deny");
  bool stayedUp = false;
  // The timer fires once the modal loop started below is running, so it acts on the shown alert.
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(QTest::qWaitForWindowActive(&box));
    QTest::keyClick(focusIn(box), Qt::Key_W, Qt::ControlModifier);
    // If Ctrl+W did not end the alert, this records it and ends it with done(0), so the modal call
    // returns and the test cannot hang.
    if (box.isVisible()) {
      stayedUp = true;
      box.done(0);
    }
  });
  // Allow is added first and Deny second, so kFirstButton + 1 is Deny, the refusal.
  EXPECT_EQ(MenuBarAlert::runModalOnMenuBarScreen(box), AlertPlacement::kFirstButton + 1);
  EXPECT_FALSE(stayedUp);
}

// Return in a destructive confirmation is Cancel, also after Tab has moved
// focus to the destructive button: a reflexive key press destroys nothing.
// Tabbed to, that button wears the ring (its face turns warn only under the
// pointer) and Cancel the default's fill, so where Space acts never looks
// like where Return acts.
TEST(SettingsWindow, ReturnInADestructiveConfirmationLeavesSettingsAndDataAlone) {
  // Both destructive buttons are tried with and without tabbing, in alternating looks, so each
  // button is seen in both appearances.
  const struct {
    const char* button;
    const char* name;
    bool tabToAction;
    AppearanceKind look;
  } cases[] = {{"settings.advanced.reset.button", "confirm-reset", false, AppearanceKind::light},
               {"settings.advanced.reset.button", "confirm-reset-tabbed", true, AppearanceKind::dark},
               {"settings.advanced.remove.button", "confirm-remove", false, AppearanceKind::dark},
               {"settings.advanced.remove.button", "confirm-remove-tabbed", true, AppearanceKind::light}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Appearance::instance().pin(c.look);
    SettingsHarness h;
    // A known non-default port, so a reset that happened would show as a change.
    h.model->set(&HostSettings::port, uint16_t{8080});
    // The set above may itself have saved; only saves after this point count against the
    // confirmation.
    const size_t savesBefore = h.store->saves.size();
    SettingsWindowController window(h.model, h.ports);
    window.view()->setSection(SettingsSection::advanced);
    ASSERT_NO_FATAL_FAILURE(showActive(*window.window()));
    auto buttons = window.view()->page()->findChildren<QAbstractButton*>();
    auto opener = std::find_if(buttons.begin(), buttons.end(),
                               [&](auto* b) { return b->text().toStdString() == L10n::text(c.button); });
    ASSERT_NE(opener, buttons.end());
    QString defaultTitle;
    bool stayedUp = false;
    // Runs inside the confirmation's modal loop, started by the click at the end of the case.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      // As the window manager does for a dialog over its window.
      box->activateWindow();
      ASSERT_TRUE(QTest::qWaitFor([box] { return QApplication::activeWindow() == box; }));
      // The default button must be Cancel; its title is kept and checked after the loop ends.
      QPushButton* cancel = box->defaultButton();
      if (cancel != nullptr) defaultTitle = cancel->text();
      if (c.tabToAction) {
        QTest::keyClick(focusIn(*box), Qt::Key_Tab);
        // Flushes posted events so the focus change and its restyling apply before the ring is
        // inspected.
        QCoreApplication::sendPostedEvents();
        auto* action = qobject_cast<QPushButton*>(box->focusWidget());
        ASSERT_NE(action, nullptr);
        ASSERT_NE(action, cancel);
        EXPECT_TRUE(DialogLook::isDanger(*action));
        EXPECT_TRUE(FocusRing::shownAround(*action));
        EXPECT_FALSE(FocusRing::shownAround(*cancel));
        // Tabbing moves focus but leaves Cancel as the default, so Return still means Cancel.
        EXPECT_EQ(box->defaultButton(), cancel);
        const QImage shot = render(*box);
        // Samples the 2x render at a point given in logical coordinates relative to widget w.
        const auto at = [&](QWidget* w, double dx, double dy) {
          const QPoint p = w->mapTo(box, QPoint(0, 0));
          return shot.pixelColor(int((p.x() + dx) * 2), int((p.y() + dy) * 2));
        };
        const double mid = action->height() / 2.0;
        // One point is taken FocusRing::kGap + 1 to the left of the button's edge, where the ring
        // is drawn, and one just outside the edge; a ring shows as contrast of at least 3:1
        // between them.
        const QColor ring = at(action, -FocusRing::kGap - 1, mid), band = at(action, -1, mid);
        EXPECT_GE(test::contrast(ring, band), 3.0) << "no ring around the focused button";
        // Three points inside Cancel must still carry the control tint, the default's fill.
        EXPECT_EQ(at(cancel, 3, mid), BrandTheme::controlTint()) << "the default lost its fill";
        // Just inside the focused destructive button the face stays within 1.15:1 of the line
        // colour, meaning it is not tinted while at rest.
        EXPECT_LT(test::contrast(at(action, 0.5, mid), HostStyle::line()), 1.15) << "tinted at rest";
      }
      snapshot(*box, c.name);
      // Return must end the dialog; if the box is still up, reject closes it so the test can go
      // on.
      QTest::keyClick(focusIn(*box), Qt::Key_Return);
      if (box->isVisible()) {
        stayedUp = true;
        box->reject();
      }
    });
    (*opener)->click();
    EXPECT_FALSE(stayedUp);
    EXPECT_EQ(defaultTitle.toStdString(), L10n::text("action.cancel"));
    EXPECT_EQ(h.model->settings().port, 8080);
    EXPECT_EQ(h.store->saves.size(), savesBefore);
    EXPECT_EQ(h.removals, 0);
    // No login-item call, no removal, no save and the port unchanged: Return touched nothing.
    EXPECT_TRUE(std::static_pointer_cast<test::FakeLoginItem>(h.ports.loginItem)->calls.empty());
  }
  Appearance::instance().pin(AppearanceKind::light);
}

// The Tab stops of `window` that show no ring, once round.
std::vector<std::string> ringless(QWidget& window) {
  // Walks the Tab order once, noting each stop that lacks the ring by its class name.
  std::vector<std::string> missing;
  std::vector<QWidget*> visited;
  // The 40-stop cap ends the walk even if focus never comes back to a stop already visited.
  while (visited.size() < 40) {
    QTest::keyClick(focusIn(window), Qt::Key_Tab);
    QCoreApplication::sendPostedEvents();
    QWidget* now = QApplication::focusWidget();
    // Stops on the first repeat, which marks one full round, or when no widget has focus.
    if (!now || std::find(visited.begin(), visited.end(), now) != visited.end()) break;
    visited.push_back(now);
    if (!FocusRing::shownAround(*now)) missing.push_back(now->metaObject()->className());
  }
  // A window with no Tab stop at all is reported too, so it cannot pass by having nothing to
  // check.
  if (visited.empty()) missing.push_back("no stop at all");
  return missing;
}

// Every dialog and plain window: each control the keys reach shows the ring.
TEST(FocusRing, EveryStopOfEveryDialogAndPlainWindowShowsTheRing) {
  SettingsHarness h;
  SettingsWindowController settings(h.model, h.ports);
  settings.view()->setSection(SettingsSection::pairing);
  // The loop keeps the last match, so this is the Rename button of the last device row.
  QAbstractButton* rename = nullptr;
  for (auto* b : settings.view()->page()->findChildren<QAbstractButton*>()) {
    if (b->text().toStdString() == L10n::text("action.rename")) rename = b;
  }
  ASSERT_NE(rename, nullptr);
  // Each is checked from inside its own modal loop, then refused.
  const std::pair<const char*, std::function<void()>> dialogs[] = {
      {"alert", [] { QtAlertRunner().make({"Pair a new device?", "Code 123456", {"Allow", "Deny"}})->runModal(); }},
      {"rename", [] { QtRenamePrompt().ask({"Rename “Tab”", "The name it gave", "", "Tab", "Rename", "Cancel"}); }},
      {"rename-settings", [rename] { rename->click(); }},
      {"display-note", [&] { SettingsActions::openDisplaySettings(h.ports, nullptr); }},
  };
  for (const auto& [name, run] : dialogs) {
    // Preset to a failure, so a dialog the timer never found is reported rather than passing.
    std::vector<std::string> missing = {"never shown"};
    // The structured binding is copied in through an init-capture for the lambda to use.
    QTimer::singleShot(0, [&, name = name] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      // Leaves "never shown" in place if no modal dialog is up or it never becomes active.
      if (!dialog || !QTest::qWaitForWindowActive(dialog)) return;
      missing = ringless(*dialog);
      snapshot(*dialog, std::string("focus-") + name);
      // Rejecting ends the dialog's modal loop, so run() returns and the next dialog can start.
      dialog->reject();
    });
    run();
    EXPECT_EQ(missing, std::vector<std::string>{}) << name;
  }
  QrWindowController qr(27184, std::nullopt, qrPorts(nullptr, h.main));
  qr.show(true);
  InputAccessWindow inputAccess("sudo grant", [] { return false; }, nullptr, h.main);
  // The QR and input-access windows are not modal, so they are shown and walked directly.
  for (QWidget* window : {qr.window(), static_cast<QWidget*>(&inputAccess)}) {
    showActive(*window);
    EXPECT_EQ(ringless(*window), std::vector<std::string>{}) << window->windowTitle().toStdString();
  }
}

// After a rename the page is built anew (the alias is part of its rows): the
// keyboard is back on the row's Rename button, not on the sidebar.
TEST(SettingsWindow, FocusReturnsToTheRenameButtonAfterTheDialog) {
  SettingsHarness h;
  SettingsWindowController window(h.model, h.ports);
  window.view()->setSection(SettingsSection::pairing);
  ASSERT_NO_FATAL_FAILURE(showActive(*window.window()));
  const auto renameButtons = [&] {
    QList<QAbstractButton*> found;
    for (auto* b : window.view()->page()->findChildren<QAbstractButton*>()) {
      if (b->text().toStdString() == L10n::text("action.rename")) found << b;
    }
    return found;
  };
  ASSERT_EQ(renameButtons().size(), 2);
  // Uses the second device's button, so returning focus to the first would not pass by chance.
  renameButtons()[1]->setFocus();
  // Holds the old page so the wait below can tell when a rebuilt page has replaced it.
  const QPointer<QWidget> oldPage = window.view()->page();
  // Fires inside the rename dialog's modal loop: enters the new name and accepts with Return.
  QTimer::singleShot(0, [] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    auto* field = dialog->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    field->setText("Desk iPad");
    QTest::keyClick(field, Qt::Key_Return);
  });
  // Space opens the dialog; the call returns once the dialog has closed.
  QTest::keyClick(renameButtons()[1], Qt::Key_Space);
  // The callback stored the alias in the harness's list by fingerprint.
  ASSERT_EQ(h.paired[1].alias, std::optional<std::string>("Desk iPad"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.view()->page() != oldPage.data(); }, 5000));
  QCoreApplication::processEvents();
  ASSERT_EQ(renameButtons().size(), 2);
  // Focus is on the rebuilt page's second Rename button, the same row as before.
  EXPECT_EQ(window.window()->focusWidget(), renameButtons()[1]);
  // The window manager gives the window back its activation.
  ASSERT_NO_FATAL_FAILURE(showActive(*window.window()));
  EXPECT_TRUE(renameButtons()[1]->hasFocus());
}

// Forget acts at once: after one, focus must not land on the next device's
// Forget button, where one more Space would forget a device the user never chose.
TEST(SettingsWindow, AfterAForgetFocusIsNotOnAnotherDevicesForgetButton) {
  SettingsHarness h;
  SettingsWindowController window(h.model, h.ports);
  window.view()->setSection(SettingsSection::pairing);
  ASSERT_NO_FATAL_FAILURE(showActive(*window.window()));
  const auto buttons = [&](const char* key) {
    QList<QAbstractButton*> found;
    for (auto* b : window.view()->page()->findChildren<QAbstractButton*>()) {
      // Only visible buttons count, so any left over from a page being replaced are ignored.
      if (b->isVisible() && b->text().toStdString() == L10n::text(key)) found << b;
    }
    return found;
  };
  ASSERT_EQ(buttons("action.forget").size(), 2);
  const QPointer<QWidget> oldPage = window.view()->page();
  buttons("action.forget")[0]->setFocus();
  // Space on the first device's Forget removes it at once, with no confirmation.
  QTest::keyClick(buttons("action.forget")[0], Qt::Key_Space);
  ASSERT_EQ(h.paired.size(), 1u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.view()->page() != oldPage.data(); }, 5000));
  QCoreApplication::processEvents();
  // One device is left, with its one Forget button.
  ASSERT_EQ(buttons("action.forget").size(), 1);
  // Focus must not have moved onto that remaining Forget button.
  EXPECT_NE(window.window()->focusWidget(), buttons("action.forget")[0]);
}

}  // namespace
}  // namespace lumenrail
