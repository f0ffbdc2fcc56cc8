#pragma once

// Live reconfiguration of a serving session: who owns the display mode, mode
// rebuilds, the small lane's plan, extend or mirror, and pen high rate. The
// entry points post to the reconfiguration queue, where the rest runs one
// change at a time, in arrival order; the clients' wishes (codec, modes,
// settings, audio) arrive there gathered, the newest of each kind after its
// settle. A mode lasts as long as the client whose wish it is. The
// collaborators do the work.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/CaptureServePump.hpp"
#include "platform/Log.hpp"
#include "platform/SerialQueue.hpp"
#include "session/AudioPassthrough.hpp"
#include "session/CaptureControl.hpp"
#include "session/DisplayModeControl.hpp"
#include "session/LaneEncoders.hpp"
#include "session/PendingWishes.hpp"
#include "session/ReconfigState.hpp"
#include "wire/ClientModePolicy.hpp"
#include "wire/WireServer.hpp"

namespace lumenrail {

class LiveReconfiguration final {
 public:
  using Mode = ClientModePolicy::Mode;
  using CaptureStart = CaptureControl::Start;
  using RebuildResult = LaneEncoders::Rebuild;

  struct Config {
    Mode mode;  // the host's settings: the stream mode while no client's wish holds
    std::shared_ptr<SerialQueue> queue;
    // Runs work on the queue while the session that owns this exists.
    std::function<void(std::function<void()>)> post;
    Log::Sink log;
    std::shared_ptr<WireServer> server;
    std::shared_ptr<CaptureServePump> pump;
    std::shared_ptr<DisplayModeControl> display;
    std::shared_ptr<LaneEncoders> lanes;
    std::shared_ptr<CaptureControl> capture;
    std::shared_ptr<AudioPassthrough> audio;
    std::shared_ptr<PendingWishes> wishes;
  };

  explicit LiveReconfiguration(Config config);
  LiveReconfiguration(const LiveReconfiguration&) = delete;
  LiveReconfiguration& operator=(const LiveReconfiguration&) = delete;

  // Entry points only post to the reconfiguration queue; work queued while a
  // start is running waits for it, and nothing runs once serving has stopped.
  // A display mode waits with the clients' other wishes (PendingWishes).
  void requestClientMode(const Wire::ClientMode& request, int32_t fd);
  void clientDeparted(int32_t fd);
  void setMainDevice(const std::string& fingerprint);
  void setCaptureMain(bool on);  // true: mirror the main display; false: extend
  void setPenHighRate(bool on);

  // For the menu bar; any thread.
  std::vector<std::string> connectedClientNames() const;
  bool hasNetworkClient() const;
  std::set<std::string> connectedFingerprints() const;
  std::optional<std::string> mainFingerprint() const;

  using ReconfigState = lumenrail::ReconfigState;
  ReconfigState reconfigState();

  // The newest wishes of the clients still connected, after their settle.
  void applyWishes();
  // The steps of a rebuild around the main encoder (see LaneEncoders::RebuildSteps).
  void takeDownForRebuild(const Mode& m);
  RebuildResult bringUpAfterRebuild(const Mode& m);

 private:
  static Wire::HelloParams hello(const Mode& mode, Wire::Codec codec) { return LaneEncoders::hello(mode, codec); }
  static std::string label(const Mode& mode) { return LaneEncoders::label(mode); }
  void say(const std::string& line) const { log_(line); }
  void postReconfig(std::function<void(LiveReconfiguration&)> work);
  void setPrimary(std::optional<int32_t> fd);
  void applyModeWish(int32_t fd, const Mode& wanted);
  // The client whose wish set the stream mode left: back to what the
  // primary asked for, else to the session's own mode.
  void releaseModeOf(int32_t fd);
  // True when the stream now runs `wanted`, fitted to the codec's level.
  bool reconfigure(const Mode& wanted);
  void updateSmallLane();
  void applyCaptureMain(bool on);

  const Mode hostMode_;
  const std::shared_ptr<SerialQueue> reconfigQueue_;
  const std::function<void(std::function<void()>)> post_;
  const Log::Sink log_;
  const std::shared_ptr<WireServer> server_;
  const std::shared_ptr<CaptureServePump> pump_;
  const std::shared_ptr<DisplayModeControl> display_;
  const std::shared_ptr<LaneEncoders> lanes_;
  const std::shared_ptr<CaptureControl> capture_;
  const std::shared_ptr<AudioPassthrough> audio_;
  const std::shared_ptr<PendingWishes> wishes_;

  // Display-mode ownership; the queue's.
  std::optional<int32_t> primaryClientFd_;
  std::map<int32_t, Mode> lastMode_;
  // The client whose wish the stream mode is; none: the session's own mode.
  std::optional<int32_t> modeSetter_;
  mutable std::mutex mainLock_;
  std::optional<std::string> mainFingerprint_;  // under mainLock_
};

}  // namespace lumenrail
