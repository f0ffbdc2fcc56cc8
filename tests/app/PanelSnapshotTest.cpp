// The panel's snapshot, its actions and the live report sections, read from
// a fake host with a real paired-devices store.
#include <gtest/gtest.h>

#include "app/panel/MenuDescription.hpp"
#include "app/panel/PanelSnapshot.hpp"
#include "FakePanelSource.hpp"
#include "support/RecordingCommands.hpp"
#include "support/TempFolder.hpp"

namespace lumenrail {
namespace {

using test::FakeSource;

// The folder is declared before the source, so it is destroyed after the source lets go of the
// store.
struct Host {
  test::TempFolder folder;
  FakeSource source;
  std::string tab, phone, old;

  Host() {
    source.store = std::make_shared<PairedDevicesStore>(folder.path("paired.json"), [](const std::string&) {});
    // The pairing helper takes a number, a name, a seen value and an optional alias. The tab is
    // aliased "Studio", and the phone has no alias.
    tab = test::pair(*source.store, 1, "Galaxy Tab", 100, "Studio");
    phone = test::pair(*source.store, 2, "Pixel", 200);
    old = test::pair(*source.store, 3, "Old Label", 50, "   ");  // a blank alias is no alias
  }
};

TEST(PanelSnapshot, ListsClientsWithTheirBestName) {
  Host host;
  auto& session = host.source.serve();
  session.main = host.phone;
  session.clients = {
      {12, "", host.old, false},             // neither alias nor reported name: the stored label
      {7, "Pixel 8", host.phone, true},      // reported name beats the label
      {9, "Reported", host.tab, false},      // alias beats the reported name
      {3, "Visitor", std::nullopt, true},    // unpaired: never the main device
      {15, "", std::nullopt, false},
  };
  host.source.awdl = true;
  // With no join counts given, the expected rows come out in ascending socket order. Each row
  // keeps its network flag, and only the paired client whose fingerprint equals session.main is
  // marked main.
  const PanelState s = PanelSnapshot::snapshot(host.source);
  EXPECT_EQ(s.phase, PanelState::Phase::serving);
  EXPECT_EQ(s.modeLabel, "1920x1080@60");
  const std::vector<PanelDevice> expected = {
      {3, "Visitor", std::nullopt, true, false},
      {7, "Pixel 8", host.phone, true, true},
      {9, "Studio", host.tab, false, false},
      {12, "Old Label", host.old, false, false},
      {15, "", std::nullopt, false, false},
  };
  EXPECT_EQ(s.devices, expected);
  EXPECT_TRUE(s.awdlWarning);

  session.main.reset();  // no main device set: an unpaired client does not become one
  // An unset main device and an unpaired client never give a main row.
  session.clients = {{3, "Visitor", std::nullopt, true}};
  EXPECT_FALSE(PanelSnapshot::snapshot(host.source).devices[0].isMain);
}

// The panel and the classic menu list devices in the order they joined,
// whatever their socket numbers (Linux hands out the lowest free one at
// once) and whether or not anyone looked in between: the server's join count
// decides, the session reports clients in any order.
TEST(PanelSnapshot, PanelAndMenuListDevicesInTheOrderTheyJoined) {
  Host host;
  auto& session = host.source.serve();
  // Every client here is unpaired and on the network. Only its socket and join count vary.
  const auto client = [](int32_t fd, const char* name, uint64_t joined) {
    return SessionClient{fd, name, std::nullopt, true, joined};
  };
  const struct {
    const char* what;
    std::vector<SessionClient> clients;  // as the session happens to give them
    std::vector<std::string> shown;
  } steps[] = {
      {"four joined unseen, the first on the highest socket",
       {client(20, "2", 2), client(21, "3", 3), client(22, "4", 4), client(23, "1", 1)},
       {"1", "2", "3", "4"}},
      {"the second leaves", {client(20, "2", 2), client(23, "1", 1), client(21, "3", 3)}, {"1", "2", "3"}},
      {"a newcomer on the lowest socket, freed a moment ago",
       {client(20, "5", 9), client(21, "3", 3), client(22, "4", 4), client(23, "1", 1)},
       {"1", "3", "4", "5"}},
  };
  for (const auto& step : steps) {
    session.clients = step.clients;
    std::vector<std::string> panel, menu;
    for (const auto& device : PanelSnapshot::snapshot(host.source).devices) panel.push_back(device.name);
    // No localizer is passed. Only the bullet lines under the client count are collected, so menu
    // order can be compared with panel order.
    for (const auto& item : MenuBuilder::build(host.source, [](double) { return std::string(); }).items) {
      if (item.title.rfind("  \u2022 ", 0) == 0) menu.push_back(item.title.substr(std::string("  \u2022 ").size()));
    }
    EXPECT_EQ(panel, step.shown) << step.what;
    EXPECT_EQ(menu, step.shown) << step.what;
  }
}

TEST(PanelSnapshot, AwdlWarningNeedsANetworkClientAndTheInterface) {
  FakeSource source;
  auto& session = source.serve();
  session.clients = {{4, "Cable", std::nullopt, false}};
  source.awdl = true;
  EXPECT_FALSE(PanelSnapshot::snapshot(source).awdlWarning);
  // A peer-to-peer warning needs a network client. With cable clients only, the interface probe is
  // skipped altogether.
  EXPECT_EQ(source.awdlProbes, 0);  // cables only: the interface is not even asked
  session.clients.push_back({5, "Air", std::nullopt, true});
  EXPECT_TRUE(PanelSnapshot::snapshot(source).awdlWarning);
  source.awdl = false;
  // A network client alone is not enough either: the interface must also report itself on.
  EXPECT_FALSE(PanelSnapshot::snapshot(source).awdlWarning);
}

TEST(PanelSnapshot, WithoutASessionOnlySettingsShow) {
  FakeSource source;
  source.current.captureMain = true;
  source.current.port = 4100;
  source.current.usbEnabled = false;
  source.current.penHighRate = true;
  source.blocked = true;  // not shown without a session
  source.update = UpdateRelease{"1.2.0", "https://quillmark.example/u"};
  source.clientUpdate = "";
  source.isTransitioning = true;
  // Without a session, the state comes from the settings. Extend is the inverse of captureMain,
  // and the port, USB and pen setting are copied. The updates are passed on, the transition reads
  // as starting, and the blocked flag is dropped.
  PanelState expected;
  expected.phase = PanelState::Phase::starting;
  expected.extend = false;
  expected.port = 4100;
  expected.usbEnabled = false;
  expected.penHighRate = true;
  expected.update = source.update;
  expected.clientAppUpdate = "";
  EXPECT_EQ(PanelSnapshot::snapshot(source), expected);

  // Serving: the session's live choice wins over the settings.
  auto& session = source.serve();
  session.mirror = false;
  session.penApplied = true;
  source.isTransitioning = true;
  // With a session, a transition reads as stopping. The session's mirror flag, set to false here,
  // wins over captureMain, penApplied makes the pen active, and the blocked flag now shows.
  const PanelState stopping = PanelSnapshot::snapshot(source);
  EXPECT_EQ(stopping.phase, PanelState::Phase::stopping);
  EXPECT_TRUE(stopping.extend);
  EXPECT_TRUE(stopping.penHighRateActive);
  EXPECT_TRUE(stopping.inputBlocked);

  // The fallback state is stopped on port 27184, with extend and USB on and no devices.
  const PanelState fallback = PanelSnapshot::fallback();
  EXPECT_EQ(fallback.phase, PanelState::Phase::stopped);
  EXPECT_EQ(fallback.port, 27184);
  EXPECT_TRUE(fallback.extend && fallback.usbEnabled);
  EXPECT_TRUE(fallback.devices.empty());
}

// This flattens a section into its name and one "key: value" line per row, so a whole section
// compares as a single string.
std::string rowsOf(const SupportReport::Section& section) {
  std::string text = section.name + "\n";
  for (const auto& row : section.rows) text += row.key + ": " + row.value + "\n";
  return text;
}

TEST(PanelSnapshot, SupportSectionsWhileStopped) {
  FakeSource source;
  source.current.penHighRate = true;
  const auto sections = PanelSnapshot::supportSections(source);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(rowsOf(sections[0]),
            "host state\n"
            "phase: stopped\n"
            "mode: (not serving)\n"
            "extend (not mirror): yes\n"
            "pen high rate: on, idle\n"
            "wifi port: 27184\n"
            "usb (android cable): on\n"
            "awdl warning: no\n"
            "input blocked: no\n"
            "connected devices: 0\n"
            "paired devices: 0\n"
            "update available: no\n"
            "restart pending: no\n"
            "client floor: 0\n");
  // The second section lists the settings: width first, connectNotice last.
  EXPECT_EQ(sections[1].name, "settings");
  EXPECT_EQ(sections[1].rows.front(), (SupportReport::Row{"width", std::to_string(source.current.width)}));
  EXPECT_EQ(sections[1].rows.back(), (SupportReport::Row{"connectNotice", "wifiOnly"}));
}

TEST(PanelSnapshot, SupportSectionsWhileServingTwoDevices) {
  Host host;
  auto& session = host.source.serve();
  // A port changed after the start differs from the one the session runs on, so a restart is
  // marked pending.
  host.source.current.port = 4100;  // edited after the start: a restart is pending
  host.source.update = UpdateRelease{"1.2.0", "https://quillmark.example/u"};
  host.source.floor = 2;
  host.source.blocked = true;
  session.main = host.tab;
  session.penApplied = true;
  host.source.current.penHighRate = true;
  session.clients = {{11, "Pixel 8", host.phone, true}, {8, "Reported", host.tab, false}};
  PeerVersion version;
  version.wireLevel = 2;
  version.platform = PeerPlatform::android;
  version.version = "1.4.0";
  session.versions[8] = version;
  // "Paired devices" counts the whole store (3), not only the connected ones. Device 1 is socket
  // 8, named by its alias "Studio", with a cable link and the main mark. It shows the summary of
  // the version recorded for it. Socket 11 has no recorded version, so its line reports level 0.
  EXPECT_EQ(rowsOf(PanelSnapshot::supportSections(host.source)[0]),
            "host state\n"
            "phase: serving\n"
            "mode: 1920x1080@60\n"
            "extend (not mirror): yes\n"
            "pen high rate: on, active\n"
            "wifi port: 4100\n"
            "usb (android cable): on\n"
            "awdl warning: no\n"
            "input blocked: yes (no input access, client connected)\n"
            "connected devices: 2\n"
            "paired devices: 3\n"
            "update available: 1.2.0\n"
            "restart pending: yes\n"
            "client floor: 2\n"
            "device 1: Studio | cable | paired | main | " +
                session.versions[8].summary() +
                "\n"
                "device 2: Pixel 8 | wifi | paired | no version (level 0)\n");
}

TEST(PanelSnapshot, ActionsCloseThePanelFirstAndHoldTheControllerWeakly) {
  auto commands = std::make_shared<test::RecordingCommands>();
  std::vector<std::function<void()>> nextTurn;
  // The close hook records "close" and holds the operation back for a later turn.
  const PanelActions a = PanelSnapshot::actions(commands, [&](std::function<void()> op) {
    commands->calls.push_back("close");
    nextTurn.push_back(std::move(op));
  });
  a.toggleServing();
  a.setExtend(true);
  a.setExtend(false);
  a.setPenHighRate(true);
  a.setMain("aa");
  a.disconnect("bb");
  a.forget("cc");
  a.dismissClientAppUpdate();
  a.quit();
  // Actions that change state run at once, in call order, without closing the panel.
  EXPECT_EQ(commands->calls, (std::vector<std::string>{"toggle", "extend", "mirror", "pen on", "main aa",
                                                        "disconnect bb", "forget cc", "dismiss", "quit"}));
  commands->calls.clear();
  for (const auto& closing : {a.showQr, a.showSettings, a.showAbout, a.showSetup, a.openAirDropSettings,
                              a.openAccessibilitySettings, a.openUpdate}) {
    closing();
  }
  // Each of the seven actions that open something only closes the panel, and its operation waits
  // in nextTurn.
  EXPECT_EQ(commands->calls, std::vector<std::string>(7, "close"));  // nothing runs before the next turn
  for (const auto& op : nextTurn) op();
  // Running the queue adds the seven operations after the seven closes, in the order they were
  // asked for.
  EXPECT_EQ(commands->calls.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(commands->calls.begin() + 7, commands->calls.end()),
            (std::vector<std::string>{"qr", "settings", "about", "setup", "airdrop", "accessibility", "update"}));

  // A queued operation whose controller went meanwhile does nothing.
  nextTurn.clear();
  a.showQr();
  std::weak_ptr<test::RecordingCommands> gone = commands;
  commands.reset();
  for (const auto& op : nextTurn) op();
  a.toggleServing();
  a.showAbout();
  EXPECT_TRUE(gone.expired());
  // The queued QR operation finds its controller gone and does nothing. A later showAbout neither
  // closes the panel nor queues anything, so one entry remains, and toggleServing has nothing to
  // call.
  EXPECT_EQ(nextTurn.size(), 1u);
}

}  // namespace
}  // namespace lumenrail
