#include "session/CaptureHealth.hpp"

#include <algorithm>
#include <cmath>

namespace lumenrail {

namespace {

constexpr double kRecoveryMaxDelaySeconds = 10;
constexpr int64_t kRecoveryLogEvery = 10;

}  // namespace

void CaptureHealth::started() {
  waitingForServer_ = false;  // a new capture is judged afresh
  sourceStartedNs_ = now();
}

// ---- the stall watchdog -----------------------------------------------------------

CaptureHealth::Stall CaptureHealth::stallTick(const CaptureSource& source) {
  const uint64_t count = source.deliveryCount();
  if (count != lastSeenDeliveryCount_) {
    lastSeenDeliveryCount_ = count;
    stallBackoffNs_ = kStallQuietNs;
    staticProbeHash_.reset();
    staticEpisodeLogged_ = false;
    waitingForServer_ = false;
    return {};
  }
  const uint64_t nowNs = now();
  const uint64_t lastDelivery = source.lastDeliveryNs();
  const uint64_t quiet = nowNs > lastDelivery ? nowNs - lastDelivery : 0;
  // Its alive checks go unanswered already: no probe until the bound.
  if (waitingForServer_) {
    return {quiet >= kSilentServerBoundNs ? Stall::Step::rebuild : Stall::Step::nothing, nowNs, quiet};
  }
  if (quiet < kStallQuietNs || nowNs - lastStallRestartNs_ < stallBackoffNs_) return {};
  return {Stall::Step::probe, nowNs, quiet};
}

CaptureHealth::ProbeVerdict CaptureHealth::judgeProbe(std::optional<uint64_t> hash) {
  if (!hash) return ProbeVerdict::noAnswer;
  const std::optional<uint64_t> previous = staticProbeHash_;
  staticProbeHash_ = hash;
  if (!previous) return ProbeVerdict::baseline;
  return *previous == *hash ? ProbeVerdict::unchanged : ProbeVerdict::changed;
}

bool CaptureHealth::probed(const Stall& tick, ProbeVerdict verdict, const CaptureSource& source) {
  const std::string seconds = std::to_string(tick.quietNs / kNsPerSecond);
  switch (verdict) {
    case ProbeVerdict::noAnswer:
      // A compositor that hangs a while (swap, a busy GPU) comes back with
      // its session: made anew now, the tablet's monitor and its windows would go.
      if (source.holdsSessionWhileSilent() && tick.quietNs < kSilentServerBoundNs) {
        waitingForServer_ = true;
        say("[m2] capture quiet " + seconds + "s: no answer from " + source.frameOrigin() +
            ", which still hold the session — waiting (made anew after " +
            std::to_string(kSilentServerBoundNs / kNsPerSecond) + " s of silence)");
        return false;
      }
      return true;
    case ProbeVerdict::changed:
      return true;
    case ProbeVerdict::unchanged:
      if (!staticEpisodeLogged_) {
        staticEpisodeLogged_ = true;
        say("[m2] capture quiet " + seconds + "s but screen is static — not a stall");
      }
      growBackoff(tick.nowNs);
      return false;
    case ProbeVerdict::baseline:
      return false;
  }
  return false;
}

void CaptureHealth::rebuilding(const Stall& tick, const std::string& frameOrigin, int64_t clients) {
  say("[m2] capture SILENT-STALL: no frame from " + frameOrigin + " for " +
      std::to_string(tick.quietNs / kNsPerSecond) + "s with " + std::to_string(clients) +
      " client(s) — rebuilding capture stream");
  growBackoff(tick.nowNs);
  staticProbeHash_.reset();
  staticEpisodeLogged_ = false;
  waitingForServer_ = false;
}

// Probes and restarts come at most every 4, 8, 16, 32 s, then every 60 s.
void CaptureHealth::growBackoff(uint64_t nowNs) {
  lastStallRestartNs_ = nowNs;
  stallBackoffNs_ = std::min(2 * stallBackoffNs_, kStallBackoffMaxNs);
}

// ---- outages ----------------------------------------------------------------------------

// A capture whose alive checks stopped is an outage the clients hear of; a
// still screen is none, since its alive checks go on.
CaptureHealth::Outage CaptureHealth::checkOutage(const std::shared_ptr<CaptureSource>& source) {
  Outage outage;
  const uint64_t alive = source->aliveCheckNs();
  const uint64_t t = now();
  const uint64_t last = source->lastDeliveryNs();
  const uint64_t quiet = t > last ? t - last : 0;
  if (alive > 0 && 2 * quiet >= kMissedAliveChecksTwice * alive) {
    outage.silent = true;
    outage.newlySilent = !down_;
    outage.why = "nothing from " + source->frameOrigin() + " for " + std::to_string(quiet / kNsPerMs) + " ms";
    return outage;
  }
  outage.answersAgain = down_ && source == silentSource_.lock();
  outage.framesAtSilence = framesAtSilence_;
  silentSource_.reset();
  return outage;
}

void CaptureHealth::fellSilent(const std::shared_ptr<CaptureSource>& source, uint64_t framesHandedOn) {
  silentSource_ = source;
  framesAtSilence_ = framesHandedOn;
}

void CaptureHealth::setDown(bool down, const std::string& why) {
  if (down == down_ || config_.stopped()) return;
  down_ = down;
  const uint64_t t = now();
  if (down) {
    downSinceNs_ = t;
    say("[m2] capture down (" + why + ") — the clients are told (Advisory degraded)");
  } else {
    say("[m2] capture back after " + std::to_string((t - downSinceNs_) / kNsPerMs) +
        " ms — Advisory degraded cleared");
  }
  if (config_.onOutage) config_.onOutage(down);
}

// ---- restarts and recovery ----------------------------------------------------------

std::optional<CaptureHealth::Pause> CaptureHealth::unexpectedStop() {
  const uint64_t lived = now() - sourceStartedNs_;
  if (lived >= kYoungCaptureNs || youngStops_ == 0) {
    youngStops_ = lived >= kYoungCaptureNs ? 0 : 1;
    return std::nullopt;
  }
  // The restarted capture ended as soon as it was made (a sound server back
  // half-ready): a failed start. Made again at once, it would be made again
  // and again, on GNOME each time with a new monitor: the back-off schedule.
  ++youngStops_;
  return Pause{std::min(std::pow(2.0, double(youngStops_ - 2)), kRecoveryMaxDelaySeconds), lived};
}

bool CaptureHealth::recoveryRequested() {
  ++recoveryRequests_;
  if (recoveryArmed_) return false;  // one chain at a time
  recoveryArmed_ = true;
  recoveryAttempt_ = 0;
  return true;
}

double CaptureHealth::recoveryFailed(int64_t attempt, const std::string& reason, const std::string& frameOrigin) {
  const double delay =
      attempt > 4 ? kRecoveryMaxDelaySeconds : std::min(std::pow(2.0, attempt), kRecoveryMaxDelaySeconds);
  // Said once, and again when the reason changes or every few tries.
  if (attempt == 1 || attempt % kRecoveryLogEvery == 0 || reason != recoveryReason_) {
    const std::string retry = "retrying every ≤" + std::to_string(static_cast<int64_t>(delay)) + " s";
    say(reason.empty() ? "[m2] capture not ready (attempt " + std::to_string(attempt) + ") — waiting for " +
                             frameOrigin + "; " + retry
                       : "[m2] capture start failed (attempt " + std::to_string(attempt) + "): " + reason + " — " +
                             retry);
  }
  recoveryReason_ = reason;
  return delay;
}

}  // namespace lumenrail
