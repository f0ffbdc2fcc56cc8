/*
 * Builds the tray menu as plain MenuItem data and runs a chosen item's command. build() takes one
 * MenuState snapshot of the PanelSource. It then appends, in this order: the header, either the
 * serving block or an idle line, the serving and QR actions, paired devices, display mode and pen,
 * and the app actions. Device entries carry their fingerprint so run() can pass it to
 * HostCommands; the other commands ignore it. Every text is looked up through the given Localizer.
 */
#include "app/panel/MenuDescription.hpp"

#include <algorithm>
#include <chrono>

#include "app/locale/RelativeTime.hpp"
#include "app/panel/ClientOrder.hpp"
#include "app/panel/PanelSource.hpp"
#include "text/DeviceKindText.hpp"
#include "text/L10n.hpp"

namespace lumenrail::MenuBuilder {

namespace {

constexpr const char* kProduct = L10n::kProductName;
constexpr int kHighPenRateHz = 240;

// Wraps each argument in FormatArg, so one call can mix strings and numbers as the key's
// arguments.
struct Texts {
  const Localizer& l;
  template <typename... Args>
  std::string operator()(std::string_view key, const Args&... args) const {
    return l.text(key, {FormatArg(args)...});
  }
};

MenuItem text(std::string title) {
  MenuItem item;
  item.title = std::move(title);
  return item;
}
MenuItem separator() {
  MenuItem item;
  item.kind = MenuItem::Kind::separator;
  return item;
}
// Enabled unless told otherwise; device() builds on this and adds the fingerprint that run()
// needs.
MenuItem action(std::string title, MenuCommand command, bool enabled = true) {
  MenuItem item = text(std::move(title));
  item.enabled = enabled;
  item.command = command;
  return item;
}
MenuItem device(std::string title, MenuCommand command, bool enabled, const std::string& fingerprint) {
  MenuItem item = action(std::move(title), command, enabled);
  item.fingerprint = fingerprint;
  return item;
}

// In the language the texts are read in, against the wall clock.
std::string relativeNow(double lastSeen, const Localizer& l) {
  // Wall-clock seconds since the epoch; with no localization set, the formatter's own default form
  // is used.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return l.localization().empty() ? RelativeTime::format(lastSeen, now)
                                  : RelativeTime::format(lastSeen, now, l.localization());
}

}  // namespace

std::vector<MenuItem> pairedSubmenu(const PairedDevice& d, const ServingSessionView* session,
                                    const RelativeText& relative, const Localizer& l) {
  const Texts t{l};
  std::vector<MenuItem> items;
  // The kind line appears only when the label lookup yields a text.
  if (const auto kind = DeviceKindText::label(d.deviceKind())) items.push_back(text(*kind));
  bool connected = false;
  bool isMain = false;
  if (session) {
    for (const auto& client : session->connectedClients()) {
      // A paired device counts as connected when any client carries its fingerprint; a client
      // without a fingerprint never matches.
      if (client.fingerprint == d.fingerprint) connected = true;
    }
    isMain = session->mainFingerprint() == d.fingerprint;
  }
  // While it is connected, "Connected" below says more than an older time would.
  if (!connected) {
    // A supplied `relative` formatter wins; otherwise the time is formatted against the current
    // clock.
    items.push_back(text(t("device.lastSeen", relative ? relative(d.lastSeen) : relativeNow(d.lastSeen, l))));
  }
  items.push_back(text(d.fingerprint));
  items.push_back(text(t(connected ? "device.connected" : "device.notConnected")));
  items.push_back(separator());
  // Set main and disconnect act on a live connection, so they are enabled only while connected;
  // rename and forget below always are.
  MenuItem main = device(t("device.setMain"), MenuCommand::setMainDevice, connected, d.fingerprint);
  main.checked = isMain;
  items.push_back(main);
  items.push_back(device(t("device.disconnect"), MenuCommand::disconnectDevice, connected, d.fingerprint));
  items.push_back(separator());
  items.push_back(device(t("device.renameEllipsis"), MenuCommand::renameDevice, true, d.fingerprint));
  items.push_back(device(t("device.forget"), MenuCommand::forgetDevice, true, d.fingerprint));
  return items;
}

namespace {

// What every block of the menu reads.
struct MenuState {
  MenuState(const PanelSource& s, const Localizer& l)
      : source(s), t{l}, settings(s.settings()), serving(s.serving()), transitioning(s.transitioning()) {
    ServingSessionView* session = s.session();
    // live stays null when not serving. It is also null when serving with no session, which makes
    // build() show the idle line.
    live = serving ? session : nullptr;
    // A running session's capture flag decides mirroring; otherwise the saved setting does.
    mirroring = live ? live->captureMain() : settings.captureMain;
    hostName = t("app.hostName", kProduct);
    port = std::to_string(s.portInUse());
  }

  const PanelSource& source;
  const Texts t;
  // Held as a copy, so every block reads the same settings while the menu is built.
  const HostSettings settings;
  const bool serving;
  const bool transitioning;
  ServingSessionView* live = nullptr;  // the session, while serving
  bool mirroring = false;
  std::string hostName;
  std::string port;
};

void appendHeader(std::vector<MenuItem>& m, const MenuState& s) {
  const Texts& t = s.t;
  static constexpr const char* kStatus[] = {"status.stopped", "status.startingEllipsis", "status.serving",
                                            "status.stoppingEllipsis"};
  // The index is 2*serving + transitioning. When not serving it is 0 stopped or 1 starting; when
  // serving it is 2 serving or 3 stopping. So serving with transitioning gives 3.
  m.push_back(text(t("menu.header", s.hostName, t(kStatus[2 * s.serving + s.transitioning]))));
  if (const auto update = s.source.availableUpdate()) {
    m.push_back(action(t("menu.updateAvailable", update->version), MenuCommand::openUpdate));
  }
  if (const auto name = s.source.clientAppUpdate()) {
    MenuItem notice = action(t("clientUpdate.title", kProduct), MenuCommand::dismissClientAppUpdate);
    notice.symbol = "exclamationmark.triangle";
    // An empty client app name picks the unnamed text rather than showing a blank name.
    notice.toolTip = name->empty() ? t("clientUpdate.detail.unnamed")
                                   : t("clientUpdate.detail.named", *name);
    m.push_back(notice);
  }
}

void appendServingState(std::vector<MenuItem>& m, const MenuState& s) {
  const Texts& t = s.t;
  ServingSessionView* live = s.live;
  // live must be non-null, and build() calls this only then. The one client list feeds the count,
  // the names and the network check.
  const auto clients = live->connectedClients();
  m.push_back(text(t("menu.modeLine", live->modeLabel(),
                              t(s.mirroring ? "menu.mode.mirror" : "menu.mode.extend"), s.port)));
  // The count includes unnamed clients, which the loop below does not list.
  m.push_back(text(t("menu.clientsConnected", static_cast<int64_t>(clients.size()))));
  // In the order they joined, as the panel lists them.
  for (const auto& client : ClientOrder::joined(clients)) {
    if (!client.name.empty()) m.push_back(text("  \u2022 " + client.name));
  }
  if (s.source.inputBlocked()) {
    m.push_back(separator());
    MenuItem blocked = action(t("menu.inputBlocked.title"), MenuCommand::openAccessibilitySettings);
    blocked.symbol = "exclamationmark.triangle";
    blocked.toolTip = t("inputBlocked.detail");
    m.push_back(blocked);
  }
  // The AWDL notice appears only when at least one client is over the network and AWDL is active.
  const bool network = std::any_of(clients.begin(), clients.end(), [](const auto& c) { return c.overNetwork; });
  if (network && s.source.awdlActive()) {
    m.push_back(separator());
    MenuItem awdl = action(t("menu.awdl.title"), MenuCommand::openAirDropSettings);
    awdl.symbol = "exclamationmark.triangle";
    awdl.toolTip = t("menu.awdl.tooltip");
    m.push_back(awdl);
    m.push_back(text("  " + t("menu.awdl.hint")));
  }
}

void appendPairedDevices(std::vector<MenuItem>& m, const MenuState& s, const RelativeText& relative,
                         const Localizer& l) {
  const auto store = s.source.pairedDevices();
  // The section is left out entirely when there is no store or pairing is turned off.
  if (!store || !s.settings.pairingEnabled) return;
  m.push_back(separator());
  m.push_back(text(s.t("menu.pairedDevices")));
  auto records = store->all();
  // Most recently seen first; the sort is stable, so ties keep the store's order.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.lastSeen > b.lastSeen; });
  for (const auto& record : records) {
    MenuItem entry = text(record.displayName());
    entry.enabled = true;
    entry.submenu = pairedSubmenu(record, s.live, relative, l);
    m.push_back(entry);
  }
  // With no records, the heading is followed by a single "none" line.
  if (records.empty()) m.push_back(text(s.t("menu.pairedDevices.none")));
}

void appendDisplayModeAndPen(std::vector<MenuItem>& m, const MenuState& s) {
  const Texts& t = s.t;
  m.push_back(separator());
  m.push_back(text(t("menu.displayMode")));
  // Both mode choices are disabled while a start or stop is in progress. They form a radio pair,
  // checked by the current mirroring state.
  MenuItem extended = action(t("menu.extended"), MenuCommand::chooseExtended, !s.transitioning);
  extended.checked = !s.mirroring;
  extended.radio = true;
  m.push_back(extended);
  MenuItem mirror = action(t("menu.mirror"), MenuCommand::chooseMirror, !s.transitioning);
  mirror.checked = s.mirroring;
  mirror.radio = true;
  m.push_back(mirror);
  m.push_back(separator());
  m.push_back(text(t("menu.pen")));
  // The toggle is disabled while mirroring as well as during a transition, but it still shows the
  // saved choice.
  MenuItem pen = action(t("pen.highRateMode"), MenuCommand::togglePenHighRate, !s.mirroring && !s.transitioning);
  pen.checked = s.settings.penHighRate;
  m.push_back(pen);
  std::string penLine;
  // First match wins: mirroring, then high rate off, then high rate applied by the live session.
  // The last case covers high rate on but not yet applied, including when nothing is serving.
  if (s.mirroring) {
    penLine = t("menu.pen.extendOnly");
  } else if (!s.settings.penHighRate) {
    penLine = t("menu.pen.rate");
  } else if (s.live && s.live->penHighRateApplied()) {
    penLine = t("menu.pen.active", kHighPenRateHz);
  } else {
    penLine = t("menu.pen.waiting");
  }
  m.push_back(text("  " + penLine));
}

}  // namespace

MenuDescription build(const PanelSource& source, const RelativeText& relative, const Localizer& l) {
  const MenuState s(source, l);
  const Texts& t = s.t;

  std::vector<MenuItem> m;
  appendHeader(m, s);
  if (s.live) {
    appendServingState(m, s);
  } else {
    // The idle line names the port, with a USB variant when USB is enabled.
    m.push_back(text(t(s.settings.usbEnabled ? "menu.idle.wifiUsb" : "menu.idle.wifi", s.port)));
  }
  m.push_back(separator());
  // The label follows serving alone, so starting reads start and stopping reads stop; the item is
  // disabled in both.
  m.push_back(action(t(s.serving ? "action.stopServing" : "action.startServing"), MenuCommand::toggleServing,
                     !s.transitioning));
  m.push_back(action(t("menu.showQr"), MenuCommand::showQr));
  appendPairedDevices(m, s, relative, l);
  appendDisplayModeAndPen(m, s);
  m.push_back(separator());
  m.push_back(action(t("menu.about", kProduct), MenuCommand::showAbout));
  m.push_back(action(t("menu.setup"), MenuCommand::showSetup));
  MenuItem settingsItem = action(t("menu.settings"), MenuCommand::showSettings);
  settingsItem.shortcut = "Ctrl+,";
  m.push_back(settingsItem);
  MenuItem quit = action(t("action.quit", s.hostName), MenuCommand::quit);
  quit.shortcut = "Ctrl+Q";
  m.push_back(quit);
  return {std::move(m)};
}

// Each case returns the HostCommands call directly; chooseExtended and chooseMirror share
// switchMode, with true meaning mirror.
void run(const MenuItem& item, HostCommands& c) {
  const std::string& fp = item.fingerprint;
  switch (item.command) {
    case MenuCommand::none: return;
    case MenuCommand::openUpdate: return c.openUpdate();
    case MenuCommand::dismissClientAppUpdate: return c.dismissClientAppUpdate();
    case MenuCommand::openAccessibilitySettings: return c.openAccessibilitySettings();
    case MenuCommand::openAirDropSettings: return c.openAirDropSettings();
    case MenuCommand::toggleServing: return c.toggleServing();
    case MenuCommand::showQr: return c.showQr();
    case MenuCommand::chooseExtended: return c.switchMode(false);
    case MenuCommand::chooseMirror: return c.switchMode(true);
    case MenuCommand::togglePenHighRate: return c.togglePenHighRate();
    case MenuCommand::showAbout: return c.showAbout();
    case MenuCommand::showSetup: return c.showSetup();
    case MenuCommand::showSettings: return c.showSettings();
    case MenuCommand::quit: return c.quit();
    // A device command without its fingerprint does nothing.
    case MenuCommand::setMainDevice: return fp.empty() ? void() : c.setMainDevice(fp);
    case MenuCommand::disconnectDevice: return fp.empty() ? void() : c.disconnectDevice(fp);
    case MenuCommand::renameDevice: return fp.empty() ? void() : c.renameDevice(fp);
    case MenuCommand::forgetDevice: return fp.empty() ? void() : c.forgetDevice(fp);
  }
}

}  // namespace lumenrail::MenuBuilder
