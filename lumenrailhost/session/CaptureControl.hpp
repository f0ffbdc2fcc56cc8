#pragma once

// The serving session's screen capture: starting it (with retries and a
// bounded wait), stopping it, handing its frames on, and acting on what its
// health (CaptureHealth) judges while it serves: the stall watchdog's and the
// outage check's ticks, the static-screen probe, restarts, recovery ticks,
// the first frame seeded after a start on a still screen, and the restart
// after an unexpected stop. While nobody watches the capture rests (grabs or
// streams nothing, its alive checks go on), which the health checks take for
// what it is. Its health runs on the session's queue; the capture starts and
// stops there and on the session's own start and stop, setWatched() on any
// thread, and the capture's callbacks on the capture's threads. Timers and
// time come from `timers`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/DesktopEnvironment.hpp"
#include "media/CaptureServePump.hpp"
#include "media/CaptureSource.hpp"
#include "media/InkObserver.hpp"
#include "platform/Clock.hpp"
#include "platform/Executor.hpp"
#include "platform/Log.hpp"
#include "session/BoundedWaits.hpp"
#include "session/CaptureHealth.hpp"
#include "wire/ClientModePolicy.hpp"
#include "wire/WireServer.hpp"

namespace lumenrail {

class CaptureControl final : public std::enable_shared_from_this<CaptureControl> {
 public:
  using Mode = ClientModePolicy::Mode;
  enum class Start { started, timedOut, failed, aborted };

  struct Config {
    std::shared_ptr<DesktopEnvironment> desktop;
    std::shared_ptr<WireServer> server;  // ink notices (with `ink` only)
    std::function<int64_t()> clientCount;
    std::shared_ptr<CaptureServePump> pump;
    std::shared_ptr<BoundedWaits> waits;
    // The health timers and their clock.
    std::shared_ptr<Executor> timers;
    // The session's queue; `post` runs a timer's work there (and drops it
    // once serving stopped).
    std::shared_ptr<Executor> queue;
    std::function<void(std::function<void()>)> post;
    Log::Sink log;
    bool captureBgra = false;
    int64_t faultCaptureTimeouts = 0;  // starts after the first that report a time-out
    std::shared_ptr<InkObserver> ink;
    uint64_t startWaitNs = 8 * kNsPerSecond;
    std::function<void()> beforeStart;  // on the start thread, before the capture starts (tests)
    // The stream mode that restarts and recovery capture at.
    std::function<Mode()> mode;
    // Before each start: extends the virtual display; the display to capture (0: the main one).
    std::function<uint32_t()> prepareDisplay;
    // Capture came back through recovery ticks (the clients get Hello again).
    std::function<void()> onRecovered;
    // No frame can come (no capture, or its server silent), or they can again.
    std::function<void(bool down)> onOutage;
  };

  using Health = CaptureHealth::Health;

  static constexpr uint64_t kRetryNs = 500'000'000;
  static constexpr uint64_t kProbeWaitNs = 3 * kNsPerSecond;
  static constexpr uint64_t kFirstFrameKickNs = 300 * kNsPerMs;

  static std::shared_ptr<CaptureControl> create(Config config);
  CaptureControl(const CaptureControl&) = delete;
  CaptureControl& operator=(const CaptureControl&) = delete;

  // Up to `attempts` starts, 0.5 s apart after a failure; a time-out is not retried.
  Start start(const Mode& mode, int64_t attempts);
  // Stops the running capture, if any (bounded by the source itself).
  void stop();
  // stop() and start() again; recovery takes over when that fails. The
  // stream's last picture goes with the old capture: no client is fed it
  // while the screen is not being captured.
  void restart();
  // The single hand-over to recovery ticks: one chain at a time, first tick after `firstDelaySeconds`.
  void armRecovery(double firstDelaySeconds = 1.0);
  void startWatchdog();
  // Whether any client watches: the running capture and every one made
  // later rest while none does. Any thread.
  void setWatched(bool watched);
  // Before the stop fence: no health tick starts after this returns.
  void cancelTimers();

  bool running() const { return source_ != nullptr; }
  // Frames the running capture has delivered; 0 without one.
  uint64_t deliveryCount() const { return source_ ? source_->deliveryCount() : 0; }
  const std::string& lastError() const { return lastError_; }
  Health health() const;

 private:
  explicit CaptureControl(Config config);
  Start prepareAndStartOnce(const Mode& mode);
  Start startOnce(const Mode& mode, uint32_t displayID);
  void say(const std::string& line) const { config_.log(line); }
  uint64_t now() const { return config_.timers->nowNs(); }
  // Arms `slot` on the timers; refused once serving has stopped.
  void arm(Executor::Timer& slot, uint64_t delayNs, uint64_t intervalNs, std::function<void(CaptureControl&)> tick);
  void checkStall();
  CaptureHealth::ProbeVerdict probeStaticScreen();
  void rebuildStalled(const CaptureHealth::Stall& tick);
  void armRecoveryTick(double afterSeconds);
  void recoveryTick();
  void kickFirstFrame(uint64_t deliveryCountAtStart);
  void stoppedUnexpectedly(const std::weak_ptr<CaptureSource>& source, const std::optional<std::string>& error);
  void restartAfterUnexpectedStop(const std::optional<std::string>& error);
  void checkOutage();
  // The source's picture now, or nothing within the probe's bound.
  PixelBufferRef grabBounded(const std::shared_ptr<CaptureSource>& source);

  // Closed when a capture is stopped or abandoned, so a late frame goes nowhere.
  struct Gate {
    std::atomic<bool> open{true};
    std::atomic<uint64_t> frames{0};  // handed on
  };

  const Config config_;
  std::shared_ptr<CaptureSource> source_;
  std::shared_ptr<Gate> gate_;
  int64_t faultsLeft_;
  bool everCaptured_ = false;
  std::string lastError_;
  std::string frameOrigin_ = "the capture";  // of the last capture made, for the recovery line
  // On the session's queue (started() also on the session's own start).
  CaptureHealth health_;

  std::mutex timerLock_;
  Executor::Timer watchdog_;  // under timerLock_
  Executor::Timer recovery_;  // under timerLock_
  Executor::Timer kick_;      // under timerLock_
  Executor::Timer outage_;    // under timerLock_

  // What setWatched() reaches from any thread.
  mutable std::mutex restLock_;
  bool watched_ = false;                      // under restLock_
  std::shared_ptr<CaptureSource> restable_;   // under restLock_: the running capture
  bool watched() const;
};

}  // namespace lumenrail
