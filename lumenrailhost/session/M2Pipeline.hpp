#pragma once

// One serving session: builds, for one start/stop cycle, the wire server, the
// pacing pump, the USB bridges, the Bonjour advertisement and the input
// injectors, and the collaborators that do the session's jobs: the capture
// and its health (CaptureControl), the main and small-lane encoders
// (LaneEncoders) and each lane's frames from the pump to its clients
// (VideoStream), the display mode (DisplayModeControl), the audio
// passthrough (AudioPassthrough) and the live changes (LiveReconfiguration).
// It wires them together, brings them up and down in order, and runs every
// live change on its reconfiguration queue.
// Every desktop service comes from its DesktopEnvironment; the switches come
// typed from the entry; the session itself calls no OS library.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "links/ServicePublisher.hpp"
#include "platform/Bytes.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "session/ReconfigState.hpp"
#include "session/ServeSwitches.hpp"
#include "wire/ClientModePolicy.hpp"
#include "wire/WireServer.hpp"
#include "wire/Wire.hpp"

namespace lumenrail {

class AoaServeBridge;
class AudioPassthrough;
class BonjourAdvertiser;
class BoundedWaits;
class CaptureControl;
class CaptureServePump;
class DesktopEnvironment;
class DisplayModeControl;
class Executor;
class ForegroundAppWatcher;
class InkObserver;
class KeyComboInjector;
class LaneEncoders;
class LiveReconfiguration;
class OneShotEvent;
class PenInjectors;
class PendingWishes;
class SerialQueue;
class UsbmuxServeBridge;
class VideoStream;

class M2Pipeline final : public std::enable_shared_from_this<M2Pipeline> {
 public:
  using Mode = ClientModePolicy::Mode;

  struct Config {
    Mode mode;
    uint16_t port = Wire::defaultPort;  // 0 picks a free port (see boundPort())
    bool captureMain = false;           // mirror the main display instead of extending
    bool usb = false;
    std::optional<Bytes> psk;
    std::optional<WireServer::Pairing> pairing;  // offered to network clients when set
    bool penHighRate = false;
    // The command-line and environment switches, read once at the entry.
    ServeSwitches switches;
    // Capture, encoders, displays, audio and input; required.
    std::shared_ptr<DesktopEnvironment> desktop;
    Log::Sink log;  // every status line; standard output when unset
    // How the user stops this serve ("Ctrl-C to stop" on a console), ending
    // the serving line; empty where no console runs it (the tray application).
    std::string stopHint;
    PublisherFactory publisherFactory;  // Avahi when unset
    uint64_t captureStartWaitNs = 8 * kNsPerSecond;
    // Runs on the capture-start thread before the capture starts (tests).
    std::function<void()> beforeCaptureStart;
    uint64_t audioStartWaitNs = 8 * kNsPerSecond;
    // The capture-health timers and their clock; the reconfiguration queue when unset.
    std::shared_ptr<Executor> healthTimers;
    // Times the settle of the clients' wishes; the reconfiguration queue when unset.
    std::shared_ptr<Executor> wishTimers;
    // Runs the owner's hooks (onClientMustUpdate, onClientNamed) on its main
    // queue; unset, they run on the connection thread that reports them.
    std::shared_ptr<Executor> mainQueue;
  };

  // Builds and wires everything; starts nothing. Throws std::invalid_argument
  // for a mode the encoder and Hello cannot carry, or without a desktop.
  static std::shared_ptr<M2Pipeline> create(Config config);
  ~M2Pipeline();
  M2Pipeline(const M2Pipeline&) = delete;
  M2Pipeline& operator=(const M2Pipeline&) = delete;

  // True when serving. A stopServing() from another thread makes a start in
  // progress give up and return false.
  bool startServing();
  // Takes everything down; safe before, during and after a start, and twice.
  void stopServing();
  // Why the last start failed, in the owner's words; read on the thread that
  // called startServing(), after it returned false. Empty when not known.
  const std::string& startFailure() const { return startFailure_; }

  uint16_t boundPort() const;
  bool captureMain() const;
  bool extendRefused() const;
  // The virtual display's id, 0 when there is none.
  uint32_t virtualDisplayID() const;
  // For the tray application; any thread.
  const std::shared_ptr<WireServer>& server() const { return server_; }
  Mode mode() const;
  bool penHighRateApplied() const;

  // Set before startServing(); called through Config::mainQueue, also while
  // a start is still running, and never once the pipeline is gone.
  std::function<void(const std::optional<std::string>&)> onClientMustUpdate;
  std::function<void(const std::string&, bool)> onClientNamed;

  static Wire::HelloParams hello(const Mode& mode, Wire::Codec codec);
  static std::string label(const Mode& mode);

  static constexpr uint64_t kCaptureStopWaitNs = 5 * kNsPerSecond;
  static constexpr const char* kReconfigQueueLabel = "quillmark.lumenrail.m2.reconfig";

  // Live reconfiguration (LiveReconfiguration): the entry points only post
  // to the reconfiguration queue; the getters are for any thread.
  using ReconfigState = lumenrail::ReconfigState;
  void requestClientMode(const Wire::ClientMode& request, int32_t fd);
  void setMainDevice(const std::string& fingerprint);
  void setCaptureMain(bool on);  // true: mirror the main display; false: extend
  void setPenHighRate(bool on);
  std::vector<std::string> connectedClientNames() const;
  bool hasNetworkClient() const;
  std::set<std::string> connectedFingerprints() const;
  std::optional<std::string> mainFingerprint() const;
  ReconfigState reconfigState();

 private:
  explicit M2Pipeline(Config config);
  // Builds the parts and the collaborators and connects them.
  void wire();
  void wireCaptureAndAudio(const std::shared_ptr<InkObserver>& ink);
  // Pen, keys and the foreground watcher.
  void wireInput();
  // Sets every hook of the server; nothing else sets one.
  void wireServerHooks();
  void say(const std::string& line) const { log_(line); }
  bool startLocked();
  TxtRecord bonjourTxt() const;
  void stopLocked();
  std::function<void(std::function<void()>)> queuePoster();
  // Nothing runs for nobody: with no client the pump and the capture rest;
  // the first client wakes them. After each arrival and departure.
  void followWatchers();

  // Holds the reconfiguration queue until startServing() has finished.
  void holdReconfigurationForStart();
  void endReconfigurationHold(bool serving);
  // Lets queued work finish before the session is taken down.
  void quiesceReconfiguration();
  void postReconfig(std::function<void(M2Pipeline&)> work);

  const Config config_;
  const Log::Sink log_;
  const std::shared_ptr<BoundedWaits> waits_;
  const std::shared_ptr<SerialQueue> reconfigQueue_;
  std::shared_ptr<WireServer> server_;
  std::shared_ptr<BonjourAdvertiser> advertiser_;
  std::shared_ptr<UsbmuxServeBridge> usbBridge_;
  std::shared_ptr<AoaServeBridge> aoaBridge_;
  std::shared_ptr<CaptureServePump> pump_;
  std::shared_ptr<DisplayModeControl> display_;
  std::shared_ptr<VideoStream> video_;  // the main lane's, which feeds the small lane's
  std::shared_ptr<LaneEncoders> lanes_;
  std::shared_ptr<CaptureControl> capture_;
  std::shared_ptr<AudioPassthrough> audio_;
  std::shared_ptr<PenInjectors> pen_;
  std::shared_ptr<KeyComboInjector> keys_;
  bool penPressure_ = true;  // the input sink carries the pen's pressure and tilt
  std::shared_ptr<ForegroundAppWatcher> foreground_;
  std::shared_ptr<PendingWishes> wishes_;
  std::unique_ptr<LiveReconfiguration> reconfig_;

  std::mutex watchLock_;
  bool watched_ = false;  // under watchLock_

  std::string startFailure_;
  // Serialises startServing() and stopServing().
  std::mutex lifecycleLock_;
  bool started_ = false;
  bool tornDown_ = false;
  std::shared_ptr<OneShotEvent> startHold_;
  std::atomic<bool> reconfigOpen_{false};
};

}  // namespace lumenrail
