/*
 * Connects a host settings model to the serving lifecycle and a set of hooks. model() builds the
 * model once, with callbacks that reach back into this link through a weak pointer. Those
 * callbacks pass edits, restarts and capture changes to the hooks, and apply renames and forgets
 * to the paired-devices store. push() hands the model new settings with the edit callback muted,
 * sync() copies serving state into the model, and refreshPaired() reloads the device list. All
 * three do nothing until model() has run.
 */
#include "app/controller/SettingsModelLink.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "platform/Log.hpp"
#include "secure/PairingStoreError.hpp"

namespace lumenrail {

namespace {

// A file that cannot be written keeps the record as it was, which the page
// shows again; the reason goes to the log, never out of a window's callback.
bool tryStoreChange(const char* what, const std::function<void()>& change) {
  // Only std::exception is caught; true means the change ran to its end.
  try {
    change();
    return true;
  } catch (const std::exception& error) {
    Log::line(std::string("[pair] WARN: ") + what + " failed: " + PairingStoreError::reasonOf(error));
    return false;
  }
}

}  // namespace

SettingsModelLink::SettingsModelLink(std::shared_ptr<HostSettingsStore> store, const ServingLifecycle& serving,
                                     Hooks hooks)
    : store_(std::move(store)), serving_(serving), hooks_(std::move(hooks)) {}

// Newest lastSeen first. The sort is stable, so devices seen at the same moment keep the store's
// order; lastSeen 100, 300, 200 gives 300, 200, 100. With no store the list is empty.
std::vector<PairedDevice> SettingsModelLink::pairedList(const std::shared_ptr<PairedDevicesStore>& store) {
  if (!store) return {};
  auto devices = store->all();
  std::stable_sort(devices.begin(), devices.end(),
                   [](const PairedDevice& a, const PairedDevice& b) { return a.lastSeen > b.lastSeen; });
  return devices;
}

// The model goes to the window, which may outlive this link: every callback
// holds it weakly.
HostSettingsModel::Callbacks SettingsModelLink::callbacks() {
  // Locking fails once the link is destroyed, and each callback then returns without effect;
  // refreshPaired then returns an empty list.
  const std::weak_ptr<SettingsModelLink> weak = weak_from_this();
  HostSettingsModel::Callbacks callbacks;
  callbacks.onEdit = [weak](const HostSettings& now, const HostSettings& before) {
    auto self = weak.lock();
    // pushing_ is set while push() runs, so settings this link handed in are not reported back to
    // hooks_.edited.
    if (!self || self->pushing_) return;
    self->hooks_.edited(before, now);
  };
  callbacks.onApplyRestart = [weak] {
    if (auto self = weak.lock()) self->hooks_.applyRestart();
  };
  callbacks.onSetCaptureMain = [weak](bool value) {
    if (auto self = weak.lock()) self->hooks_.setCaptureMain(value);
  };
  callbacks.onRename = [weak](const std::string& fingerprint, const std::string& alias) {
    auto self = weak.lock();
    if (!self) return;
    if (const auto store = self->serving_.pairedDevices()) {
      tryStoreChange("rename", [&] { store->rename(fingerprint, alias); });
    }
    // The list is reported changed even when the rename failed or no store exists, so the page
    // reloads what the store really holds.
    self->hooks_.devicesChanged();
  };
  callbacks.onForget = [weak](const std::string& fingerprint) {
    auto self = weak.lock();
    if (!self) return;
    // A device the file still holds as paired would only come back: it stays.
    if (const auto store = self->serving_.pairedDevices();
        store && !tryStoreChange("forget", [&] { store->revoke(fingerprint); })) {
      self->hooks_.devicesChanged();
      return;
    }
    // With no store, or once revoke succeeded, a live connection from the device is closed; when
    // not serving there is no session to reach.
    if (auto* session = self->serving_.serving() ? self->serving_.session() : nullptr) {
      if (auto* view = session->view()) view->disconnect(fingerprint);
    }
    self->hooks_.devicesChanged();
  };
  callbacks.refreshPaired = [weak] {
    auto self = weak.lock();
    return self ? pairedList(self->serving_.pairedDevices()) : std::vector<PairedDevice>{};
  };
  callbacks.onRemoveData = [weak] {
    if (auto self = weak.lock()) self->hooks_.removeData();
  };
  return callbacks;
}

// Only the first call builds the model; later calls return the same model and ignore `settings`.
std::shared_ptr<HostSettingsModel> SettingsModelLink::model(const HostSettings& settings) {
  if (!model_) {
    model_ = std::make_shared<HostSettingsModel>(settings, serving_.runningSettings(), serving_.serving(), store_,
                                                 callbacks());
  }
  return model_;
}

void SettingsModelLink::push(const HostSettings& settings) {
  if (!model_) return;
  // The model saves and reports the record once more; this change has been
  // applied already.
  pushing_ = true;
  model_->setSettings(settings);
  pushing_ = false;
}

void SettingsModelLink::sync() {
  if (!model_) return;
  const bool serving = serving_.serving();
  // Each setter runs only when the value differs, so an unchanged state causes no model update.
  if (model_->serving() != serving) model_->setServing(serving);
  if (model_->running() != serving_.runningSettings()) model_->setRunning(serving_.runningSettings());
  ServingSession* session = serving ? serving_.session() : nullptr;
  // nullopt when not serving or when no session exists; otherwise the session's own capture flag.
  const std::optional<bool> live = session ? std::optional<bool>(session->captureMain()) : std::nullopt;
  if (model_->liveCaptureMain() != live) model_->setLiveCaptureMain(live);
  std::set<std::string> connected;
  if (const auto* view = session ? session->view() : nullptr) {
    for (const auto& client : view->connectedClients()) {
      // Clients without a fingerprint are left out; the set drops duplicates and gives a fixed
      // order for the comparison below.
      if (client.fingerprint) connected.insert(*client.fingerprint);
    }
  }
  if (model_->connectedFingerprints() != connected) model_->setConnectedFingerprints(std::move(connected));
}

void SettingsModelLink::refreshPaired() {
  if (model_) model_->setPairedDevices(pairedList(serving_.pairedDevices()));
}

}  // namespace lumenrail
