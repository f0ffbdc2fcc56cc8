/*
 * Test doubles behind the panel's source interface. FakeSession answers the session view from
 * public fields and appends "main <fp>" and "disconnect <fp>" to a list the test supplies.
 * FakeSource answers from its own fields and owns the session, so resetting `live` makes session()
 * return null and resetting `store` makes pairedDevices() empty. A test sets fields directly,
 * calls serve() for a session, and only then points that session's `calls` at its vector. pair()
 * pins a device into a real store and returns the fingerprint the store gave it.
 */
#pragma once

// A host for the panel, menu and device-action tests: plain fields behind
// the source interface, a session that records what is asked of it, and a
// real paired-devices store in a temporary folder.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/panel/PanelSource.hpp"

namespace lumenrail::test {

struct FakeSession final : ServingSessionView {
  std::string mode = "1920x1080@60";
  bool mirror = false;
  bool penApplied = false;
  uint16_t listening = 0;
  std::optional<std::string> main;
  std::vector<SessionClient> clients;
  std::map<int32_t, PeerVersion> versions;
  // While null, setMainDevice and disconnect record nothing; the vector belongs to the test and
  // must outlive this session.
  std::vector<std::string>* calls = nullptr;  // "main <fp>", "disconnect <fp>"
  // Called at the moment of each disconnect, not when set, so it can report state as it stands
  // during the call, such as whether the store still holds the device.
  std::function<std::string()> disconnectNote;  // appended to the disconnect entry

  std::string modeLabel() const override { return mode; }
  bool captureMain() const override { return mirror; }
  bool penHighRateApplied() const override { return penApplied; }
  uint16_t listeningPort() const override { return listening; }
  std::optional<std::string> mainFingerprint() const override { return main; }
  std::vector<SessionClient> connectedClients() const override { return clients; }
  // An fd with no entry in `versions` gives nullopt.
  std::optional<PeerVersion> peerVersion(int32_t fd) const override {
    const auto it = versions.find(fd);
    return it == versions.end() ? std::nullopt : std::optional<PeerVersion>(it->second);
  }
  void setMainDevice(const std::string& fp) override {
    if (calls) calls->push_back("main " + fp);
  }
  void disconnect(const std::string& fp) override {
    if (calls) calls->push_back("disconnect " + fp + (disconnectNote ? " " + disconnectNote() : ""));
  }
};

struct FakeSource final : PanelSource {
  bool isServing = false;
  bool isTransitioning = false;
  HostSettings current = HostSettings::shipDefaults();
  std::optional<HostSettings> running;
  std::optional<UpdateRelease> update;
  std::optional<std::string> clientUpdate;
  bool blocked = false;
  int64_t floor = 0;
  std::shared_ptr<PairedDevicesStore> store;
  std::unique_ptr<FakeSession> live;
  bool awdl = false;
  // Mutable so the const awdlActive can count each query; a test reads it to see how often the
  // flag was asked for.
  mutable int awdlProbes = 0;

  bool serving() const override { return isServing; }
  bool transitioning() const override { return isTransitioning; }
  HostSettings settings() const override { return current; }
  std::optional<HostSettings> runningSettings() const override { return running; }
  std::optional<UpdateRelease> availableUpdate() const override { return update; }
  std::optional<std::string> clientAppUpdate() const override { return clientUpdate; }
  bool inputBlocked() const override { return blocked; }
  int64_t clientFloor() const override { return floor; }
  std::shared_ptr<PairedDevicesStore> pairedDevices() const override { return store; }
  // Ownership stays with `live`; the raw pointer is null once `live` is reset.
  ServingSessionView* session() const override { return live.get(); }
  bool awdlActive() const override {
    ++awdlProbes;
    return awdl;
  }

  // Serving with a session of its own.
  FakeSession& serve() {
    // Each call replaces any earlier session, so a `calls` pointer set on the old one no longer
    // records anything.
    isServing = true;
    live = std::make_unique<FakeSession>();
    // A copy of `current` taken now; later edits to `current` do not reach `running`.
    running = current;
    return *live;
  }
};

// A paired device pinned into `store` with an alias and a last-seen time.
inline std::string pair(PairedDevicesStore& store, uint8_t keyByte, const std::string& label, double lastSeen,
                        const std::optional<std::string>& alias = std::nullopt,
                        PairingProtocol::DeviceKind kind = PairingProtocol::DeviceKind::unknown) {
  // Thirty-two copies of `keyByte`, so each distinct byte gives a distinct device key.
  const Bytes key(32, keyByte);
  store.pin(key, label, std::nullopt, kind, lastSeen);
  // The store assigns the fingerprint, so it is looked up by matching the public key; if no entry
  // matches, it stays empty.
  std::string fingerprint;
  for (const auto& d : store.all()) {
    if (d.publicKey == key) fingerprint = d.fingerprint;
  }
  // Renamed only after pinning, because the alias is set through the fingerprint found above.
  if (alias) store.rename(fingerprint, *alias);
  return fingerprint;
}

}  // namespace lumenrail::test
