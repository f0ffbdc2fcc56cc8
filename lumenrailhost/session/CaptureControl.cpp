#include "session/CaptureControl.hpp"

#include <algorithm>

namespace lumenrail {

std::shared_ptr<CaptureControl> CaptureControl::create(Config config) {
  return std::shared_ptr<CaptureControl>(new CaptureControl(std::move(config)));
}

CaptureControl::CaptureControl(Config config)
    : config_(std::move(config)),
      faultsLeft_(config_.faultCaptureTimeouts),
      health_({[timers = config_.timers] { return timers->nowNs(); }, config_.log,
               [waits = config_.waits] { return waits->stopped(); }, config_.onOutage}) {}

CaptureControl::Health CaptureControl::health() const {
  expectOn(*config_.queue, "CaptureControl::health");
  return health_.health();
}

// ---- start and stop -------------------------------------------------------------

CaptureControl::Start CaptureControl::start(const Mode& mode, int64_t attempts) {
  const int64_t n = std::max<int64_t>(attempts, 1);
  for (int64_t i = 0; i < n; ++i) {
    const Start result = prepareAndStartOnce(mode);
    if (result != Start::failed || i + 1 == n) return result;
    if (!config_.waits->pause(kRetryNs)) return Start::aborted;
  }
  return Start::failed;
}

// A display server between two lives (a Mutter restarted, its names not yet
// taken) refuses the display's preparation or the capture's making: that is a
// failed start, retried and then recovered like any other, not a throw that
// ends the queue's task with nothing left to bring the capture back.
CaptureControl::Start CaptureControl::prepareAndStartOnce(const Mode& mode) {
  try {
    return startOnce(mode, config_.prepareDisplay ? config_.prepareDisplay() : 0);
  } catch (const std::exception& e) {
    lastError_ = e.what();
    return Start::failed;
  }
}

CaptureControl::Start CaptureControl::startOnce(const Mode& mode, uint32_t displayID) {
  if (everCaptured_ && faultsLeft_ > 0) {
    --faultsLeft_;
    say("[m2] FAULT: simulated capture-start timeout (" + std::to_string(faultsLeft_) + " left)");
    return Start::timedOut;
  }
  CaptureRequest request;
  request.width = mode.width;
  request.height = mode.height;
  request.fps = mode.fps;
  request.displayID = displayID;
  request.showsCursor = true;
  request.pixelFormat = config_.captureBgra ? PixelFormat::bgra : PixelFormat::nv12FullRange;
  auto source = config_.desktop->makeCapture(request);
  frameOrigin_ = source->frameOrigin();
  auto gate = std::make_shared<Gate>();
  source->onFrame = [gate, pump = config_.pump, server = config_.server, ink = config_.ink](
                        const PixelBufferRef& buffer, uint64_t captureNs) {
    if (!gate->open.load()) return;
    ++gate->frames;
    if (ink && ink->observe(*buffer)) server->broadcastInkObserved(captureNs);
    pump->submit(buffer, captureNs);
  };
  // A capture stopped here has its gate closed first and never gets there.
  source->onStop = [gate, weak = weak_from_this(), stopped = std::weak_ptr<CaptureSource>(source)](
                       std::exception_ptr error) {
    if (!gate->open.load()) return;
    if (auto self = weak.lock()) {
      self->stoppedUnexpectedly(stopped, error ? std::optional(Log::describe(error)) : std::nullopt);
    }
  };
  source->log = config_.log;
  source->setResting(!watched());

  const auto result = config_.waits->start(
      "lumenrail-m2-capture-start",
      [source, hook = config_.beforeStart] {
        if (hook) hook();
        source->start();
      },
      [source, gate, log = config_.log] {
        gate->open = false;
        source->stop();
        log("[m2] capture started after its wait gave up — stopped it again");
      },
      config_.startWaitNs);
  if (result.outcome != BoundedWaits::Outcome::done) {
    gate->open = false;
    return result.outcome == BoundedWaits::Outcome::cancelled ? Start::aborted : Start::timedOut;
  }
  if (result.error) {
    gate->open = false;
    lastError_ = Log::describe(result.error);
    return Start::failed;
  }
  source_ = source;
  gate_ = gate;
  {
    // Again: the watchers may have changed while it started.
    std::lock_guard lock(restLock_);
    restable_ = source;
    source->setResting(!watched_);
  }
  health_.started();
  everCaptured_ = true;
  kickFirstFrame(source->deliveryCount());
  return Start::started;
}

void CaptureControl::stop() {
  if (!source_) return;
  auto source = std::move(source_);
  source_.reset();
  {
    std::lock_guard lock(restLock_);
    restable_.reset();
  }
  if (gate_) gate_->open = false;
  gate_.reset();
  source->stop();
}

// ---- timers ---------------------------------------------------------------------

void CaptureControl::arm(Executor::Timer& slot, uint64_t delayNs, uint64_t intervalNs,
                         std::function<void(CaptureControl&)> tick) {
  auto fire = [weak = weak_from_this(), post = config_.post, tick = std::move(tick)] {
    post([weak, tick] {
      if (auto self = weak.lock()) tick(*self);
    });
  };
  Executor::Timer previous;
  {
    // Checked and stored under one lock, so cancelTimers() either sees this
    // timer or it is never armed.
    std::lock_guard lock(timerLock_);
    if (config_.waits->stopped()) return;
    previous = std::move(slot);
    slot = config_.timers->startTimer(delayNs, intervalNs, std::move(fire));
  }
  // The previous one is cancelled outside the lock.
}

void CaptureControl::cancelTimers() {
  Executor::Timer watchdog, recovery, kick, outage;
  {
    std::lock_guard lock(timerLock_);
    watchdog = std::move(watchdog_);
    recovery = std::move(recovery_);
    kick = std::move(kick_);
    outage = std::move(outage_);
  }
}

// ---- the stall watchdog -----------------------------------------------------------

void CaptureControl::startWatchdog() {
  using H = CaptureHealth;
  arm(watchdog_, H::kStallTickNs, H::kStallTickNs, [](CaptureControl& c) { c.checkStall(); });
  arm(outage_, H::kOutageCheckNs, H::kOutageCheckNs, [](CaptureControl& c) { c.checkOutage(); });
}

void CaptureControl::checkStall() {
  expectOn(*config_.queue, "CaptureControl::checkStall");
  if (!source_ || config_.clientCount() == 0) return;
  const CaptureHealth::Stall tick = health_.stallTick(*source_);
  bool rebuild = tick.step == CaptureHealth::Stall::Step::rebuild;
  if (tick.step == CaptureHealth::Stall::Step::probe) rebuild = health_.probed(tick, probeStaticScreen(), *source_);
  if (rebuild) rebuildStalled(tick);
}

void CaptureControl::rebuildStalled(const CaptureHealth::Stall& tick) {
  health_.rebuilding(tick, source_->frameOrigin(), config_.clientCount());
  restart();
  health_.rebuilt(source_ ? source_->deliveryCount() : 0);
}

CaptureHealth::ProbeVerdict CaptureControl::probeStaticScreen() {
  const auto source = source_;
  return health_.judgeProbe(config_.waits->answer<uint64_t>(
      "lumenrail-m2-static-probe", [source] { return source->probeContentHash(); }, kProbeWaitNs));
}

// ---- restarts and recovery ----------------------------------------------------------

void CaptureControl::restart() {
  expectOn(*config_.queue, "CaptureControl::restart");
  // Told before the start, which may hold the queue for its attempts.
  health_.setDown(true, "restarting it");
  stop();
  config_.pump->reset(std::nullopt);
  if (start(config_.mode(), 3) == Start::started) {
    say("[m2] capture auto-restarted");
    return;
  }
  armRecovery();
}

void CaptureControl::stoppedUnexpectedly(const std::weak_ptr<CaptureSource>& stopped,
                                         const std::optional<std::string>& error) {
  // A display server going away while serving stops is no reason to restart.
  if (config_.waits->stopped()) return;
  config_.post([weak = weak_from_this(), stopped, error] {
    auto self = weak.lock();
    const auto source = stopped.lock();
    // Only the capture running now: one replaced in the meantime is left
    // alone, and one that ended inside its own start is that start's failure.
    if (!self || !source || self->source_ != source) return;
    self->restartAfterUnexpectedStop(error);
  });
}

void CaptureControl::restartAfterUnexpectedStop(const std::optional<std::string>& error) {
  expectOn(*config_.queue, "CaptureControl::restartAfterUnexpectedStop");
  const std::string why = error ? ": " + *error : std::string();
  const std::optional<CaptureHealth::Pause> pause = health_.unexpectedStop();
  if (!pause) {
    say("[m2] capture stopped unexpectedly" + why + " — auto-restarting");
    restart();
    return;
  }
  stop();
  config_.pump->reset(std::nullopt);
  say("[m2] capture start failed" + why + " (it ended " + std::to_string(pause->livedNs / kNsPerMs) +
      " ms after it started) — next start in " + std::to_string(int64_t(pause->seconds)) + " s");
  health_.setDown(true, "waiting to start it again");
  armRecovery(pause->seconds);
}

void CaptureControl::armRecovery(double firstDelaySeconds) {
  expectOn(*config_.queue, "CaptureControl::armRecovery");
  if (config_.waits->stopped()) return;
  if (health_.recoveryRequested()) armRecoveryTick(firstDelaySeconds);
}

void CaptureControl::armRecoveryTick(double afterSeconds) {
  arm(recovery_, static_cast<uint64_t>(afterSeconds * kNsPerSecond), 0, [](CaptureControl& c) { c.recoveryTick(); });
}

void CaptureControl::recoveryTick() {
  expectOn(*config_.queue, "CaptureControl::recoveryTick");
  if (config_.waits->stopped() || source_) {
    health_.recoveryEnded();
    return;
  }
  const int64_t attempt = health_.nextRecoveryAttempt();
  const Start result = start(config_.mode(), 3);
  if (config_.waits->stopped()) {
    health_.recoveryEnded();
    return;
  }
  if (result != Start::started) {
    const std::string reason = result == Start::failed ? lastError_ : std::string();
    armRecoveryTick(health_.recoveryFailed(attempt, reason, frameOrigin_));
    return;
  }
  health_.recoveryEnded();
  if (config_.onRecovered) config_.onRecovered();
  say("[m2] capture recovered after " + std::to_string(attempt) + " attempt(s)");
}

// ---- resting -----------------------------------------------------------------------------

void CaptureControl::setWatched(bool watched) {
  std::lock_guard lock(restLock_);
  watched_ = watched;
  if (restable_) restable_->setResting(!watched);
}

bool CaptureControl::watched() const {
  std::lock_guard lock(restLock_);
  return watched_;
}

// ---- the first frame ------------------------------------------------------------------

void CaptureControl::kickFirstFrame(uint64_t deliveryCountAtStart) {
  std::weak_ptr<CaptureSource> started = source_;
  arm(kick_, kFirstFrameKickNs, 0, [started, deliveryCountAtStart](CaptureControl& c) {
    const auto source = started.lock();
    if (!source || c.source_ != source || source->deliveryCount() != deliveryCountAtStart) return;
    // A resting capture hands on the screen as it stands when it wakes.
    if (!c.watched()) return;
    const PixelBufferRef buffer = c.grabBounded(source);
    if (!buffer) {
      // A screen cast without a frame yet sends its first one by itself.
      if (source->grabsOnDemand()) {
        c.say("[m2] still screen after (re)start and the one-shot grab failed — waiting for the next content change");
      }
      return;
    }
    if (source->deliveryCount() != deliveryCountAtStart) return;
    c.say("[m2] still screen after (re)start — seeded one frame so the client can decode");
    c.config_.pump->submit(buffer, c.now());
  });
}

// Bounded like a probe: a grab stuck in the display server must not hold the
// queue, and with it a stop.
PixelBufferRef CaptureControl::grabBounded(const std::shared_ptr<CaptureSource>& source) {
  const std::optional<PixelBufferRef> grabbed = config_.waits->answer<PixelBufferRef>(
      "lumenrail-m2-first-frame", [source]() -> std::optional<PixelBufferRef> { return source->captureOneShot(); },
      kProbeWaitNs);
  return grabbed ? *grabbed : PixelBufferRef();
}

// ---- outages ----------------------------------------------------------------------------

void CaptureControl::checkOutage() {
  expectOn(*config_.queue, "CaptureControl::checkOutage");
  if (!source_) {
    health_.setDown(true, "no capture running");
    return;
  }
  const CaptureHealth::Outage outage = health_.checkOutage(source_);
  if (outage.silent) {
    if (outage.newlySilent) {
      // Its last picture is not fed on while nothing says it still stands.
      config_.pump->reset(std::nullopt);
      health_.fellSilent(source_, gate_ ? gate_->frames.load() : 0);
    }
    health_.setDown(true, outage.why);
    return;
  }
  health_.setDown(false, "");
  if (outage.answersAgain && gate_ && gate_->frames.load() == outage.framesAtSilence) {
    // Its server answers again and sent nothing new: the newest picture is
    // the screen as it stands, and the clients get it at once.
    if (const PixelBufferRef buffer = grabBounded(source_);
        buffer && gate_->frames.load() == outage.framesAtSilence) {
      config_.pump->submit(buffer, now());
    }
  }
}

}  // namespace lumenrail
