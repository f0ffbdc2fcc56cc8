/*
 * Turns a PanelSource into what the panel and the support report show, and wraps HostCommands into
 * the panel's action closures. snapshot reads the settings and the controller's flags first. Only
 * while serving with a live session does it add the mode, the pen and extend state, and one
 * PanelDevice per client in ClientOrder::joined order, named from the paired-device store.
 * supportSections takes its own snapshot and formats it as rows beside the settings section.
 * actions holds the commands weakly and sends window-opening calls through the closing runner.
 */
#include "app/panel/PanelSnapshot.hpp"

#include <algorithm>
#include <map>

#include "app/controller/SupportActions.hpp"
#include "app/panel/ClientOrder.hpp"
#include "wire/Wire.hpp"

namespace lumenrail::PanelSnapshot {

namespace {

using SupportReport::Row;
using SupportReport::Section;

// The return after the switch covers a Phase value outside the four named cases.
const char* phaseName(PanelState::Phase phase) {
  switch (phase) {
    case PanelState::Phase::stopped: return "stopped";
    case PanelState::Phase::starting: return "starting";
    case PanelState::Phase::serving: return "serving";
    case PanelState::Phase::stopping: return "stopping";
  }
  return "stopped";
}

const char* yesNo(bool yes) { return yes ? "yes" : "no"; }

}  // namespace

PanelState snapshot(const PanelSource& source) {
  const HostSettings settings = source.settings();
  const bool serving = source.serving();
  // The session is asked for only while serving, so a stopped or starting source leaves it null
  // and skips every device field below.
  ServingSessionView* session = serving ? source.session() : nullptr;

  PanelState s;
  s.phase = PanelState::phaseOf(serving, source.transitioning());
  s.port = source.portInUse();
  s.usbEnabled = settings.usbEnabled;
  s.penHighRate = settings.penHighRate;
  // The live session's choice wins over the saved one. For example, settings with captureMain
  // false but a session mirroring gives extend false.
  s.extend = !(session ? session->captureMain() : settings.captureMain);
  s.update = source.availableUpdate();
  s.clientAppUpdate = source.clientAppUpdate();
  s.startFailure = source.startFailure();
  s.servingOpen = source.servingOpen();
  std::map<std::string, PairedDevice> paired;
  if (const auto store = source.pairedDevices()) {
    // try_emplace keeps the first record for a fingerprint and drops later ones, so pairedCount
    // counts distinct fingerprints.
    for (auto& record : store->all()) paired.try_emplace(record.fingerprint, std::move(record));
  }
  s.pairedCount = paired.size();
  // Without a session, modeLabel, devices, awdlWarning and inputBlocked keep their defaults;
  // inputBlocked is not even read.
  if (!session) return s;

  s.modeLabel = session->modeLabel();
  s.penHighRateActive = session->penHighRateApplied();
  s.extendRefused = session->extendRefused();
  const auto main = session->mainFingerprint();
  for (const auto& client : ClientOrder::joined(session->connectedClients())) {
    PanelDevice d;
    d.id = client.fd;
    d.joined = client.joined;
    d.fingerprint = client.fingerprint;
    d.overNetwork = client.overNetwork;
    // Both fingerprints must be present and equal, so an unpaired client is never main.
    d.isMain = client.fingerprint && main && *client.fingerprint == *main;
    const PairedDevice* record = nullptr;
    if (client.fingerprint) {
      if (const auto it = paired.find(*client.fingerprint); it != paired.end()) record = &it->second;
    }
    // Name precedence is a non-empty alias, then the client's own name, then the stored label. An
    // unpaired client that sent no name stays "".
    if (record && record->alias && !record->alias->empty()) {
      d.name = *record->alias;
    } else if (!client.name.empty()) {
      d.name = client.name;
    } else if (record) {
      d.name = record->label;
    }
    s.devices.push_back(std::move(d));
  }
  const bool anyNetwork = std::any_of(s.devices.begin(), s.devices.end(), [](const auto& d) { return d.overNetwork; });
  // Cable-only clients never raise the warning; it needs at least one network device and an active
  // AWDL interface.
  s.awdlWarning = anyNetwork && source.awdlActive();
  s.inputBlocked = source.inputBlocked();
  return s;
}

// Defaults for the missing controller: extend, the wire default port and USB on. The phase stays
// stopped and there are no devices.
PanelState fallback() {
  PanelState s;
  s.extend = true;
  s.port = Wire::defaultPort;
  s.usbEnabled = true;
  return s;
}

std::vector<Section> supportSections(const PanelSource& source) {
  const PanelState s = snapshot(source);
  const HostSettings settings = source.settings();
  const auto store = source.pairedDevices();
  const auto update = source.availableUpdate();
  Section host{"host state", {}};
  auto& rows = host.rows;
  rows.push_back({"phase", phaseName(s.phase)});
  rows.push_back({"mode", s.modeLabel.empty() ? "(not serving)" : s.modeLabel});
  rows.push_back({"extend (not mirror)", yesNo(s.extend)});
  // "off" when the setting is off; otherwise it depends on whether the session applies it. With
  // the setting on and no session, the row reads "on, idle".
  rows.push_back({"pen high rate", !s.penHighRate ? "off" : (s.penHighRateActive ? "on, active" : "on, idle")});
  rows.push_back({"wifi port", std::to_string(s.port)});
  rows.push_back({"usb (android cable)", s.usbEnabled ? "on" : "off"});
  rows.push_back({"awdl warning", s.awdlWarning ? "yes (AirDrop/Handoff radio hopping)" : "no"});
  rows.push_back({"input blocked", s.inputBlocked ? "yes (no input access, client connected)" : "no"});
  rows.push_back({"connected devices", std::to_string(s.devices.size())});
  // This counts every record in the store, while pairedCount counts distinct fingerprints, so
  // duplicates can make the two differ.
  rows.push_back({"paired devices", std::to_string(store ? store->all().size() : 0)});
  rows.push_back({"update available", update ? update->version : "no"});
  rows.push_back({"restart pending", SupportActions::restartPending(source.runningSettings(), settings)});
  rows.push_back({"client floor", std::to_string(source.clientFloor())});
  // The session is fetched again to look up each device's peer version by its socket descriptor.
  ServingSessionView* session = source.serving() ? source.session() : nullptr;
  // Rows are numbered from 1 in join order, e.g. "device 1" = "Pad | wifi | paired | main |
  // <version summary>".
  for (size_t i = 0; i < s.devices.size(); ++i) {
    const PanelDevice& d = s.devices[i];
    std::string value = d.name + (d.overNetwork ? " | wifi" : " | cable") +
                        (d.fingerprint ? " | paired" : " | unpaired tier") + (d.isMain ? " | main" : "");
    const auto version = session ? session->peerVersion(d.id) : std::nullopt;
    // No session, or a client that sent no version report, reads as level 0.
    value += " | " + (version ? version->summary() : std::string("no version (level 0)"));
    rows.push_back({"device " + std::to_string(i + 1), value});
  }
  return {host, SupportActions::settingsSection(settings)};
}

// now wraps a call with arguments and locks the weak commands on every invocation. later wraps an
// argument-less member function, hands it to closing, and locks again inside, since the commands
// can be gone by the time the deferred operation runs.
PanelActions actions(std::weak_ptr<HostCommands> commands, ClosingRunner closing) {
  // Plain actions run at once; closing ones go through `closing`.
  auto now = [commands](auto call) {
    return [commands, call](auto... args) {
      if (const auto c = commands.lock()) call(*c, args...);
    };
  };
  auto later = [commands, closing](void (HostCommands::*call)()) {
    return [commands, closing, call] {
      // Without a runner, or once the commands are gone, the action does nothing and the panel is
      // not closed.
      if (commands.expired() || !closing) return;
      closing([commands, call] {
        if (const auto c = commands.lock()) ((*c).*call)();
      });
    };
  };
  PanelActions a;
  a.toggleServing = now([](HostCommands& c) { c.toggleServing(); });
  // The panel speaks of extend, the command of mirroring: extend true becomes switchMode(false).
  a.setExtend = now([](HostCommands& c, bool extend) { c.switchMode(!extend); });
  a.setPenHighRate = now([](HostCommands& c, bool on) { c.setPenHighRate(on); });
  a.showQr = later(&HostCommands::showQr);
  a.showSettings = later(&HostCommands::showSettings);
  a.showAbout = later(&HostCommands::showAbout);
  a.showSetup = later(&HostCommands::showSetup);
  a.quit = now([](HostCommands& c) { c.quit(); });
  a.openAirDropSettings = later(&HostCommands::openAirDropSettings);
  a.openAccessibilitySettings = later(&HostCommands::openAccessibilitySettings);
  a.setMain = now([](HostCommands& c, const std::string& fp) { c.setMainDevice(fp); });
  a.disconnect = now([](HostCommands& c, const std::string& fp) { c.disconnectDevice(fp); });
  a.forget = now([](HostCommands& c, const std::string& fp) { c.forgetDevice(fp); });
  a.openUpdate = later(&HostCommands::openUpdate);
  a.dismissClientAppUpdate = now([](HostCommands& c) { c.dismissClientAppUpdate(); });
  return a;
}

}  // namespace lumenrail::PanelSnapshot
