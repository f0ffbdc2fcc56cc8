#pragma once

// The serving capture's health, judged apart from the capture itself: the
// stall watchdog's verdicts (a still screen, a stuck stream, a silent server
// that still holds its session and is waited for), the outages the clients
// are told of, the back-off of captures that end as soon as they are made,
// and the schedule of the recovery ticks. CaptureControl asks here what to
// do and does it (probes, grabs, restarts, starts), saying what it does; the
// stall, outage and recovery verdicts are said here. No locks: it runs on the
// session's queue, and started() also on the session's own start, before any
// tick. Time comes from `nowNs`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/CaptureSource.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

namespace lumenrail {

class CaptureHealth final {
 public:
  struct Config {
    NowNs nowNs;
    Log::Sink log;
    // Serving has stopped: no outage is told any more.
    std::function<bool()> stopped;
    // No frame can come (no capture, or its server silent), or they can again.
    std::function<void(bool down)> onOutage;
  };

  // What the tests read.
  struct Health {
    uint64_t stallBackoffNs = 0;
    bool captureRecoveryArmed = false;
    int64_t captureRecoveryAttempt = 0;
    int64_t captureRecoveryRequests = 0;  // hand-overs to recovery, also while armed
  };

  enum class ProbeVerdict { baseline, unchanged, changed, noAnswer };

  // One tick of the stall watchdog: what to do next, and when it looked.
  struct Stall {
    enum class Step { nothing, probe, rebuild };
    Step step = Step::nothing;
    uint64_t nowNs = 0;
    uint64_t quietNs = 0;
  };

  // The outage check of a running capture.
  struct Outage {
    bool silent = false;  // its alive checks stopped
    // Silent, and not down before: fellSilent() is to follow.
    bool newlySilent = false;
    std::string why;
    // Answering, after it fell silent having handed on `framesAtSilence`.
    bool answersAgain = false;
    uint64_t framesAtSilence = 0;
  };

  static constexpr uint64_t kStallTickNs = 2 * kNsPerSecond;
  static constexpr uint64_t kStallQuietNs = 4 * kNsPerSecond;
  static constexpr uint64_t kStallBackoffMaxNs = 60 * kNsPerSecond;
  // A restarted capture that stops by itself sooner than this after its start
  // failed at once: it is not restarted at once. One that served longer is.
  static constexpr uint64_t kYoungCaptureNs = 2 * kNsPerSecond;
  // The outage check's period, and how many alive checks a silent capture
  // misses (times two) before it counts as down: the clients hear within 2 s.
  static constexpr uint64_t kOutageCheckNs = 200 * kNsPerMs;
  static constexpr uint64_t kMissedAliveChecksTwice = 5;
  // A server silent this long while holding its session is taken for gone.
  static constexpr uint64_t kSilentServerBoundNs = 60 * kNsPerSecond;

  explicit CaptureHealth(Config config) : config_(std::move(config)) {}
  CaptureHealth(const CaptureHealth&) = delete;
  CaptureHealth& operator=(const CaptureHealth&) = delete;

  Health health() const { return {stallBackoffNs_, recoveryArmed_, recoveryAttempt_, recoveryRequests_}; }

  // A capture started: it is judged afresh, and how young it stops counts from now.
  void started();

  // The watchdog's tick over the running capture (with clients watching).
  Stall stallTick(const CaptureSource& source);
  // The static-screen probe's answer (no hash: none within its bound).
  ProbeVerdict judgeProbe(std::optional<uint64_t> hash);
  // What the verdict of `tick`'s probe means: true when the stream is rebuilt.
  bool probed(const Stall& tick, ProbeVerdict verdict, const CaptureSource& source);
  // Says the rebuild of a stalled stream and grows the back-off.
  void rebuilding(const Stall& tick, const std::string& frameOrigin, int64_t clients);
  // The rebuilt capture's deliveries so far (0 without one).
  void rebuilt(uint64_t deliveryCount) { lastSeenDeliveryCount_ = deliveryCount; }

  Outage checkOutage(const std::shared_ptr<CaptureSource>& source);
  // The capture that fell silent, and the frames it had handed on by then.
  void fellSilent(const std::shared_ptr<CaptureSource>& source, uint64_t framesHandedOn);
  // Tells the clients through `onOutage`, and says so, when it changes.
  void setDown(bool down, const std::string& why);

  // A capture stopped by itself: restart it now (nothing), or the pause
  // before it is started again, having ended `livedNs` after its start.
  struct Pause {
    double seconds = 0;
    uint64_t livedNs = 0;
  };
  std::optional<Pause> unexpectedStop();

  // A hand-over to recovery: true when a new chain of ticks is to be armed.
  bool recoveryRequested();
  // The next recovery tick's attempt.
  int64_t nextRecoveryAttempt() { return ++recoveryAttempt_; }
  // Attempt `attempt` did not start the capture (`reason`: the failure said,
  // empty when it was not ready): says so when due; the delay to the next tick.
  double recoveryFailed(int64_t attempt, const std::string& reason, const std::string& frameOrigin);
  // The chain of ticks ends (capture back, or serving stopped).
  void recoveryEnded() { recoveryArmed_ = false; }

 private:
  void say(const std::string& line) const { config_.log(line); }
  uint64_t now() const { return config_.nowNs(); }
  void growBackoff(uint64_t nowNs);

  const Config config_;

  uint64_t stallBackoffNs_ = kStallQuietNs;
  uint64_t lastStallRestartNs_ = 0;
  uint64_t lastSeenDeliveryCount_ = 0;
  std::optional<uint64_t> staticProbeHash_;
  bool staticEpisodeLogged_ = false;
  bool waitingForServer_ = false;  // a silent server holds the session: no rebuild before the bound

  bool down_ = false;
  uint64_t downSinceNs_ = 0;
  // The capture whose server went silent, and its frames then.
  std::weak_ptr<CaptureSource> silentSource_;
  uint64_t framesAtSilence_ = 0;

  uint64_t sourceStartedNs_ = 0;
  int64_t youngStops_ = 0;  // captures in a row that stopped by themselves while young

  bool recoveryArmed_ = false;
  int64_t recoveryAttempt_ = 0;
  std::string recoveryReason_;  // of the last failed recovery start, as said
  int64_t recoveryRequests_ = 0;
};

}  // namespace lumenrail
