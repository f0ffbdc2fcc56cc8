/*
 * Keeps the client floor and the host-update verdict under a mutex, builds the host's peerVersion
 * report from them, and judges each client once against the floor through
 * ClientConn::judgeVersionOnce.
 */
#include "wire/HostVersionGate.hpp"

#include <algorithm>

#include "wire/ClientConn.hpp"

namespace lumenrail {

// A negative manifest value becomes 0, which judge treats as no floor.
int64_t HostVersionGate::floor(int64_t manifestMinClient) { return std::max<int64_t>(manifestMinClient, 0); }

// Floor 2: a client that reported level 1 blocks itself, one that reported nothing is ended by the
// host, and one at level 2 or above is ok.
HostVersionGate::ClientVerdict HostVersionGate::judge(const std::optional<PeerVersion>& reported, int64_t floor) {
  if (floor <= 0) return ClientVerdict::ok;
  if (!reported) return ClientVerdict::hostEndsSession;
  if (reported->wireLevel < floor) return ClientVerdict::clientBlocksItself;
  return ClientVerdict::ok;
}

HostVersionGate::HostVersionGate(std::optional<std::string> hostAppVersion)
    : hostAppVersion_(std::move(hostAppVersion)) {}

std::optional<Bytes> HostVersionGate::reportPacket() const {
  if (!hostAppVersion_) return std::nullopt;
  PeerVersion v;
  v.wireLevel = hostWireLevel;
  v.platform = PeerPlatform::macos;  // clients expect the code they know
  v.version = *hostAppVersion_;
  // The three verdict fields are read under one lock so a concurrent setVerdict is never seen half
  // applied.
  std::lock_guard lock(mutex_);
  v.minClientLevel = floor_;
  v.hostUpdate = hostUpdate_;
  v.updateVersion = updateName_;
  return v.encode(true);
}

bool HostVersionGate::setVerdict(int64_t floor, HostUpdate hostUpdate, const std::string& updateVersion) {
  // Without an update the name is stored empty, so a new updateVersion alone is not a change.
  const std::string name = hostUpdate == HostUpdate::none ? std::string() : updateVersion;
  std::lock_guard lock(mutex_);
  const bool changed = floor != floor_ || hostUpdate != hostUpdate_ || name != updateName_;
  floor_ = floor;
  hostUpdate_ = hostUpdate;
  updateName_ = name;
  return changed;
}

int64_t HostVersionGate::clientFloor() const {
  std::lock_guard lock(mutex_);
  return floor_;
}

HostVersionGate::Decision HostVersionGate::judgeClient(ClientConn& conn) const {
  Decision d;
  d.floor = clientFloor();
  // The lambda returns true only when the host ends the session; on later calls first is false and
  // kind is rebuilt from the recorded refusal as refused or admitted.
  const auto judged = conn.judgeVersionOnce([&](const std::optional<PeerVersion>& version, const std::string& name) {
    switch (judge(version, d.floor)) {
      case ClientVerdict::ok:
        return false;
      case ClientVerdict::clientBlocksItself:
        d.kind = Decision::Kind::belowFloor;
        d.level = version->wireLevel;
        return false;
      case ClientVerdict::hostEndsSession:
        d.kind = Decision::Kind::refused;
        d.deviceName = name;
        return true;
    }
    return false;
  });
  d.first = judged.first;
  if (!judged.first) d.kind = judged.refused ? Decision::Kind::refused : Decision::Kind::admitted;
  return d;
}

}  // namespace lumenrail
