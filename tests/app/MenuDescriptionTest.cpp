// The classic menu's description for the host's states, and what its items run.
#include <gtest/gtest.h>

#include "app/panel/MenuDescription.hpp"
#include "FakePanelSource.hpp"
#include "support/RecordingCommands.hpp"
#include "support/TempFolder.hpp"
#include "text/DeviceKindText.hpp"
#include "text/StringBundle.hpp"

namespace lumenrail {
namespace {

using test::FakeSource;

// The English localizer is built once from the shipped bundle and shared by every test here. The
// function-local static means the bundle is opened on the first call only.
const Localizer& english() {
  static const Localizer texts(StringBundle::open(LUMENRAIL_L10N_BUNDLE), {"en"});
  return texts;
}

// One line per item: "-" for a separator, "~" marks a disabled item,
// "[x]"/"[ ]" a check state, "> " a submenu entry, "@command" its command.
std::string outline(const std::vector<MenuItem>& items, const std::string& indent = "") {
  std::string text;
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::separator) {
      text += indent + "-\n";
      continue;
    }
    // The markers on a line come in a fixed order: the disabled tilde, then the check box, then
    // the submenu arrow, then the title. So "~[x] Extend the desktop" is a disabled, checked item.
    text += indent + (item.enabled ? "" : "~") + (item.checked ? (*item.checked ? "[x] " : "[ ] ") : "") +
            (item.submenu.empty() ? "" : "> ") + item.title + "\n";
    // Each submenu's lines follow its parent at once, four spaces deeper. An item with an empty
    // submenu adds nothing, so the recursion stops there.
    text += outline(item.submenu, indent + "    ");
  }
  return text;
}

// The time formatter prints "T" and the value cut to an int, so a seen value of 1000 reads
// "T1000". That keeps the expected text free of the wall clock.
std::string menu(const FakeSource& source) {
  return outline(MenuBuilder::build(source, [](double t) { return "T" + std::to_string(int(t)); }, english()).items);
}

// This middle block is the same in several states: the display-mode header, which is disabled and
// serves as a label, its two exclusive choices, and the pen header. Each test appends its own pen
// lines, because those vary.
const std::string kTail =
    "-\n"
    "~Display mode\n"
    "[x] Extend the desktop\n"
    "[ ] Mirror the main display\n"
    "-\n"
    "~Pen\n";
// Every state ends with this block after a separator. Its last item is quit, whose shortcut is
// checked further down.
const std::string kEnd =
    "-\n"
    "About Lumenrail\n"
    "Setup assistant…\n"
    "Settings…\n"
    "Quit Lumenrail\n";

// A default fake source is stopped, with USB on and extend chosen. So the status line names the
// port plus USB, only the first check is ticked, and the pen hint reads as the standard rate.
TEST(MenuDescription, StoppedWithUsb) {
  FakeSource source;
  EXPECT_EQ(menu(source), "~Lumenrail — Stopped\n"
                          "~Idle · Wi-Fi port 27184 + USB\n"
                          "-\n"
                          "Start serving\n"
                          "Show QR code…\n" +
                              kTail +
                              "[ ] High-rate pen mode\n"
                              "~  Standard pen rate\n" +
                              kEnd);
}

TEST(MenuDescription, StartingDisablesTheServingAndModeItems) {
  FakeSource source;
  // While a start is under way, the toggle, both display choices and the pen toggle are disabled.
  // The QR item stays enabled.
  source.isTransitioning = true;
  // With USB off, "+ USB" drops out of the status line.
  source.current.usbEnabled = false;
  source.current.penHighRate = true;  // on while stopped: waits for a client
  EXPECT_EQ(menu(source), "~Lumenrail — Starting…\n"
                          "~Idle · Wi-Fi port 27184\n"
                          "-\n"
                          "~Start serving\n"
                          "Show QR code…\n"
                          "-\n"
                          "~Display mode\n"
                          "~[x] Extend the desktop\n"
                          "~[ ] Mirror the main display\n"
                          "-\n"
                          "~Pen\n"
                          "~[x] High-rate pen mode\n"
                          "~  High-rate pen waits for a client\n" +
                              kEnd);
}

TEST(MenuDescription, ServingTwoClientsWithInputBlockedAndAwdl) {
  test::TempFolder folder;
  FakeSource source;
  // The store gets a callback that ignores its string argument.
  source.store = std::make_shared<PairedDevicesStore>(folder.path("paired.json"), [](const std::string&) {});
  // The older device has a seen value of 1000, the alias "Studio" and an Android kind. Its submenu
  // is titled by the alias and lists the kind label first. The newer one has no alias, so its
  // submenu takes the name "Pixel".
  const std::string older = test::pair(*source.store, 1, "Galaxy Tab", 1000, "Studio",
                                       PairingProtocol::DeviceKind::android);
  const std::string newer = test::pair(*source.store, 2, "Pixel", 2000);
  auto& session = source.serve();
  // Three clients are connected but only two get bullet lines: the client with an empty name is
  // counted, not listed. Only the first client is paired, and it is also the session's main
  // device, so its entry shows the checked main-display choice and an enabled Disconnect.
  session.clients = {{9, "Pixel", newer, true}, {4, "", std::nullopt, false}, {5, "Galaxy Tab", std::nullopt, false}};
  session.main = newer;
  session.penApplied = true;
  source.current.penHighRate = true;
  source.blocked = true;
  source.awdl = true;
  // The host update and the client-app update each add a line under the title: "Update available"
  // and "Update the … app".
  source.update = UpdateRelease{"1.2.0", "https://quillmark.example/u"};
  source.clientUpdate = "Pixel";
  const MenuDescription menu = MenuBuilder::build(source, [](double t) { return "T" + std::to_string(int(t)); }, english());
  EXPECT_EQ(outline(menu.items),
            "~Lumenrail — Serving\n"
            "Update available: 1.2.0\n"
            "Update the Lumenrail app\n"
            "~1920x1080@60 extended · port 27184\n"
            "~Clients connected: 3\n"
            "~  \u2022 Galaxy Tab\n"
            "~  \u2022 Pixel\n"
            "-\n"
            "Allow pen and touch input…\n"
            "-\n"
            "Peer-to-peer Wi-Fi is on\n"
            "~  Turn it off for a smoother stream\n"
            "-\n"
            "Stop serving\n"
            "Show QR code…\n"
            "-\n"
            "~Paired devices\n"
            "> Pixel\n"  // most recently seen first; connected now, so no "last seen"
            "    ~" + newer + "\n"
            "    ~Connected\n"
            "    -\n"
            "    [x] Use as main display\n"
            "    Disconnect\n"
            "    -\n"
            "    Rename…\n"
            "    Forget device\n"
            "> Studio\n"
            "    ~" + *DeviceKindText::label(PairingProtocol::DeviceKind::android) + "\n"
            "    ~Last seen T1000\n"
            "    ~" + older + "\n"
            "    ~Not connected\n"
            "    -\n"
            "    ~[ ] Use as main display\n"
            "    ~Disconnect\n"
            "    -\n"
            "    Rename…\n"
            "    Forget device\n" +
                kTail +
                "[x] High-rate pen mode\n"
                "~  High-rate pen active (240 Hz)\n" +
                kEnd);
  // Counting from the title, index 2 is the client-app notice. Clicking it dismisses the notice,
  // and its tooltip opens with the name given in clientUpdate.
  const MenuItem& notice = menu.items[2];
  EXPECT_EQ(notice.command, MenuCommand::dismissClientAppUpdate);
  EXPECT_EQ(notice.symbol, "exclamationmark.triangle");
  EXPECT_EQ(notice.toolTip.rfind("Pixel runs", 0), 0u);
  // Index 10 is the "Peer-to-peer Wi-Fi is on" line. Indexes 11–16 run from its hint through the
  // "Paired devices" header, so 17 is the Pixel submenu.
  EXPECT_EQ(menu.items[10].toolTip, "Peer-to-peer Wi-Fi can make the stream stutter.");
  // Within that submenu, index 7 is "Forget device". It carries the device fingerprint so that
  // running it can name the device.
  EXPECT_EQ(menu.items[17].submenu[7].command, MenuCommand::forgetDevice);
  EXPECT_EQ(menu.items[17].submenu[7].fingerprint, newer);
  EXPECT_EQ(menu.items.back().shortcut, "Ctrl+Q");
  // Without a formatter of its own: ICU's, against the wall clock.
  const std::string seen = MenuBuilder::pairedSubmenu(source.store->all()[0], nullptr, {}, english())[1].title;
  EXPECT_EQ(seen.rfind("Last seen ", 0), 0u);
  EXPECT_EQ(seen.substr(seen.size() - 10), " years ago");
}

// The session's mirror flag outranks the default extend setting. The mode line says mirrored,
// mirror is checked, and the high-rate pen toggle is disabled with an extend-only hint.
TEST(MenuDescription, MirroringAndPairingStates) {
  test::TempFolder folder;
  FakeSource source;
  source.current.penHighRate = true;
  auto& session = source.serve();
  session.mirror = true;  // the session's live choice, not the settings
  session.clients = {{4, "Tab", std::nullopt, true}};
  source.awdl = true;
  std::string text = menu(source);
  EXPECT_NE(text.find("~1920x1080@60 mirrored · port 27184\n"), std::string::npos);
  EXPECT_NE(text.find("[ ] Extend the desktop\n[x] Mirror the main display\n"), std::string::npos);
  EXPECT_NE(text.find("~[x] High-rate pen mode\n~  High-rate pen works in extend mode only\n"), std::string::npos);
  EXPECT_NE(text.find("Peer-to-peer"), std::string::npos);
  // Started on port 0 (or before the settings' port changed): the line names
  // the port the session listens on.
  source.current.port = 0;
  // The settings say port 0, but the session listens on 41234, and that is what the line shows.
  session.listening = 41234;
  EXPECT_NE(menu(source).find("~1920x1080@60 mirrored · port 41234\n"), std::string::npos);
  // Pairing on but never loaded: no paired-devices block.
  source.current.pairingEnabled = true;
  EXPECT_EQ(menu(source).find("Paired devices"), std::string::npos);
  source.store = std::make_shared<PairedDevicesStore>(folder.path("paired.json"), [](const std::string&) {});
  // Once an empty store is present, the header shows a disabled "No paired devices" line.
  EXPECT_NE(menu(source).find("~Paired devices\n~No paired devices\n"), std::string::npos);
  source.current.pairingEnabled = false;  // loaded, but pairing switched off since
  EXPECT_EQ(menu(source).find("Paired devices"), std::string::npos);
}

TEST(MenuDescription, ItemsRunTheirCommands) {
  test::RecordingCommands recorder;
  FakeSource source;
  // With an empty formatter, every top-level item is run in order. Separators, disabled labels and
  // status lines add no calls, so exactly nine commands are recorded.
  for (const auto& item : MenuBuilder::build(source, {}, english()).items) MenuBuilder::run(item, recorder);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"toggle", "qr", "extend", "mirror", "pen toggle", "about", "setup",
                                                       "settings", "quit"}));
  recorder.calls.clear();
  MenuItem device;
  device.command = MenuCommand::forgetDevice;
  // A forget command needs a fingerprint. Without one the run records nothing, and with "ab" it
  // records "forget ab".
  MenuBuilder::run(device, recorder);  // no fingerprint: nothing
  device.fingerprint = "ab";
  MenuBuilder::run(device, recorder);
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"forget ab"});
}

}  // namespace
}  // namespace lumenrail
