/*
 * Applies what clients ask of a serving session on the reconfiguration queue: it decides which
 * client owns the display mode, rebuilds the main encoder through LaneEncoders, and switches
 * between extend and mirror. Client wishes reach applyWishes in batches from PendingWishes, and
 * each wanted mode is kept per descriptor in lastMode_ so that a client promoted to primary can
 * take its mode over. reconfigure fits a mode to the codec's level and calls rebuildOrRestore,
 * which in turn calls takeDownForRebuild and bringUpAfterRebuild as its steps. The getters read
 * the server's client table, and the one state snapshot is taken on the queue.
 */
#include <algorithm>

#include "session/LiveReconfiguration.hpp"
#include "wire/MainDeviceArbiter.hpp"

namespace lumenrail {

LiveReconfiguration::LiveReconfiguration(Config config)
    : hostMode_(config.mode),
      reconfigQueue_(std::move(config.queue)),
      post_(std::move(config.post)),
      log_(std::move(config.log)),
      server_(std::move(config.server)),
      pump_(std::move(config.pump)),
      display_(std::move(config.display)),
      lanes_(std::move(config.lanes)),
      capture_(std::move(config.capture)),
      audio_(std::move(config.audio)),
      wishes_(std::move(config.wishes)) {}

// The session runs posted work only while it exists, and it owns this.
void LiveReconfiguration::postReconfig(std::function<void(LiveReconfiguration&)> work) {
  post_([this, work = std::move(work)] { work(*this); });
}

// ---- display-mode ownership ---------------------------------------------------

void LiveReconfiguration::requestClientMode(const Wire::ClientMode& request, int32_t fd) {
  // An empty result means the request had no usable resolution; the log line shows the raw
  // request, since nothing sanitized exists.
  const auto sanitized = ClientModePolicy::sanitize(request);
  if (!sanitized) {
    say("[m2] ClientMode " + std::to_string(request.width) + "x" + std::to_string(request.height) + "@" +
        std::to_string(request.refreshHz) + " rejected (no usable resolution)");
    return;
  }
  // Only recorded here; the mode is applied later, when applyWishes takes the batch on the queue.
  wishes_->modeAsked(fd, *sanitized);
}

void LiveReconfiguration::applyWishes() {
  expectOn(*reconfigQueue_, "LiveReconfiguration::applyWishes");
  const PendingWishes::Batch batch = wishes_->take();
  // Set only by an actual codec change or by arriving modes, so the small lane is replanned only
  // when its inputs may have moved.
  bool lanesMoved = false;
  if (batch.codec) lanesMoved = lanes_->negotiateCodec(server_->hevcWanted());
  if (!batch.modes.empty()) {
    std::set<int32_t> live;
    for (const auto& client : server_->connectedClients()) live.insert(client.fd);
    // A wish from a descriptor that left between its arrival and now is dropped rather than
    // applied to a stranger.
    for (const auto& [fd, wanted] : batch.modes) {
      if (live.contains(fd)) applyModeWish(fd, wanted);
    }
    // Set even when every wish was dropped, because the departures themselves may have changed the
    // small lane's inputs.
    lanesMoved = true;
  }
  if (lanesMoved) updateSmallLane();
  // Neither the settings nor the audio wish carries a value; both are read from the server now, so
  // only the newest state counts.
  if (batch.settings) lanes_->settingsChanged();
  if (batch.audio) audio_->wantedChanged(server_->audioWanted());
}

void LiveReconfiguration::applyModeWish(int32_t fd, const Mode& wanted) {
  expectOn(*reconfigQueue_, "LiveReconfiguration::applyModeWish");
  // Recorded before arbitration, so an ignored secondary's wish is still at hand if that client is
  // promoted later.
  lastMode_[fd] = wanted;
  switch (MainDeviceArbiter::decide(primaryClientFd_, fd)) {
    case MainDeviceArbiter::Decision::adopt:
      setPrimary(fd);
      // The owner of the mode changes only when the stream really runs the wish; after a failed
      // rebuild modeSetter_ keeps its previous client.
      if (reconfigure(wanted)) modeSetter_ = fd;
      break;
    case MainDeviceArbiter::Decision::honor:
      if (reconfigure(wanted)) modeSetter_ = fd;
      break;
    case MainDeviceArbiter::Decision::ignore:
      // The secondary is told off only when its wish differs from what runs now; a matching wish
      // is silently fine.
      if (const Mode current = lanes_->mode(); wanted != current) {
        say("[m2] ClientMode " + label(wanted) + " from secondary client (fd " + std::to_string(fd) +
            ") — primary (fd " + std::to_string(*primaryClientFd_) + ") owns " + label(current));
      }
      break;
  }
}

void LiveReconfiguration::setPrimary(std::optional<int32_t> fd) {
  expectOn(*reconfigQueue_, "LiveReconfiguration::setPrimary");
  primaryClientFd_ = fd;
  // Stays empty when the descriptor is not in the server's table, so mainFingerprint() then
  // reports no main device.
  std::optional<std::string> fingerprint;
  if (fd) {
    for (const auto& client : server_->connectedClients()) {
      if (client.fd == *fd) fingerprint = client.fingerprint;
    }
  }
  // mainFingerprint_ is read from any thread through mainFingerprint(), so it is written under the
  // lock while the rest stays queue-only.
  std::lock_guard lock(mainLock_);
  mainFingerprint_ = fingerprint;
}

void LiveReconfiguration::clientDeparted(int32_t fd) {
  // Now, on the connection thread: a newcomer may get this descriptor as
  // soon as the hook returns, and must not inherit the wish.
  wishes_->forget(fd);
  postReconfig([fd](LiveReconfiguration& p) {
    std::set<int32_t> live;
    for (const auto& client : p.server_->connectedClients()) live.insert(client.fd);
    // The hook runs before the server forgets the client; it is gone either way.
    live.erase(fd);
    // Keeps lastMode_ limited to connected clients, which also forgets the departed descriptor's
    // wish.
    std::erase_if(p.lastMode_, [&](const auto& entry) { return !live.contains(entry.first); });
    if (p.primaryClientFd_ == fd) {
      std::set<int32_t> known;
      for (const auto& [known_fd, mode] : p.lastMode_) known.insert(known_fd);
      // known holds only live clients that sent a wish, so promote chooses among live clients with
      // that extra knowledge.
      const auto next = MainDeviceArbiter::promote(live, known);
      if (!next) {
        p.setPrimary(std::nullopt);
        p.say("[m2] primary client (fd " + std::to_string(fd) + ") disconnected — display-mode lock released");
      } else {
        p.setPrimary(next);
        p.say("[m2] primary client (fd " + std::to_string(fd) + ") disconnected — display-mode lock → fd " +
              std::to_string(*next));
        // A promoted client without a wish takes the lock but leaves the stream mode alone.
        if (auto it = p.lastMode_.find(*next); it != p.lastMode_.end()) {
          // Its wish stands even when the rebuild fails: trying again would fail alike.
          p.modeSetter_ = next;
          p.reconfigure(it->second);
        }
      }
    }
    // When the promotion above reconfigured, modeSetter_ is already next and this is skipped. For
    // example, primary fd 5 sets the mode and leaves, and its heir fd 7 has no wish: modeSetter_
    // is still 5, so releaseModeOf falls back to the host's mode.
    if (p.modeSetter_ == fd) p.releaseModeOf(fd);
    p.updateSmallLane();
  });
}

void LiveReconfiguration::setMainDevice(const std::string& fingerprint) {
  postReconfig([fingerprint](LiveReconfiguration& p) {
    std::optional<int32_t> pick;
    for (const auto& client : p.server_->connectedClients()) {
      // When several connections share the fingerprint, the lowest descriptor wins.
      if (client.fingerprint == fingerprint && (!pick || client.fd < *pick)) pick = client.fd;
    }
    if (!pick) {
      p.say("[m2] set-main ignored — " + fingerprint + " has no live connection");
      return;
    }
    p.setPrimary(pick);
    p.say("[m2] display-mode lock → fd " + std::to_string(*pick) + " (" + fingerprint + ", host pick)");
    // As in a promotion, the new primary's mode is applied only if it has sent one.
    if (auto it = p.lastMode_.find(*pick); it != p.lastMode_.end()) {
      p.modeSetter_ = pick;
      p.reconfigure(it->second);
    }
    p.updateSmallLane();
  });
}

void LiveReconfiguration::updateSmallLane() { lanes_->updateSmallLane(primaryClientFd_, lastMode_); }

// ---- mode rebuilds --------------------------------------------------------------

void LiveReconfiguration::releaseModeOf(int32_t fd) {
  expectOn(*reconfigQueue_, "LiveReconfiguration::releaseModeOf");
  std::optional<int32_t> heir;
  Mode wanted = hostMode_;
  if (primaryClientFd_) {
    // The primary inherits the mode only with a wish on record; otherwise the host's configured
    // mode comes back.
    if (auto it = lastMode_.find(*primaryClientFd_); it != lastMode_.end()) {
      heir = primaryClientFd_;
      wanted = it->second;
    }
  }
  // Compared after fitting to the codec level, so a wish that fits down to the current mode causes
  // no rebuild, while the heir is still recorded below.
  if (ClientModePolicy::withinCodecLevel(wanted, lanes_->codec()) != lanes_->mode()) {
    say("[m2] fd " + std::to_string(fd) + " asked for " + label(lanes_->mode()) + " and left — back to " +
        label(wanted) + (heir ? " (fd " + std::to_string(*heir) + "'s mode)" : std::string(" (the host's settings)")));
    reconfigure(wanted);
  }
  modeSetter_ = heir;
}

bool LiveReconfiguration::reconfigure(const Mode& wanted) {
  expectOn(*reconfigQueue_, "LiveReconfiguration::reconfigure");
  // Fitting comes first, so two wishes that fit to the same mode are treated as the same mode.
  const Mode to = ClientModePolicy::withinCodecLevel(wanted, lanes_->codec());
  const Mode old = lanes_->mode();
  if (to == old) {
    say("[m2] ClientMode matches current " + label(old) + " — no change");
    // No change counts as success, so the caller still records the client as the one that set the
    // mode.
    return true;
  }
  LaneEncoders::sayFitted(wanted, to, log_);
  say("[m2] reconfiguring " + label(old) + " → " + label(to));
  const RebuildResult result = lanes_->rebuildOrRestore(
      to, lanes_->codec(), "[m2] WARN: reconfigure failed — restoring " + label(old),
      "[m2] ERROR: could not restore the previous mode's encoder either — serving nothing until the next "
      "reconfigure");
  // The restore already ran inside rebuildOrRestore; the display and viewport keep the old mode's
  // state.
  if (result == RebuildResult::encoderFailed) return false;
  // captureDown still means the encoder runs the new mode, so the display and viewport follow it
  // while capture recovery catches up.
  display_->noteMode(to);
  server_->resetViewport();
  say(result == RebuildResult::rebuilt ? "[m2] now capturing + serving " + label(to)
                                       : "[m2] serving " + label(to) + " — capture still starting");
  return true;
}

void LiveReconfiguration::takeDownForRebuild(const Mode& m) {
  expectOn(*reconfigQueue_, "LiveReconfiguration::takeDownForRebuild");
  capture_->stop();
  // The pump is resized and repaced before the capture returns, so no frame of the old size
  // reaches it.
  pump_->reset(std::pair{m.width, m.height});
  pump_->setPaceHz(m.fps);
}

LiveReconfiguration::RebuildResult LiveReconfiguration::bringUpAfterRebuild(const Mode& m) {
  expectOn(*reconfigQueue_, "LiveReconfiguration::bringUpAfterRebuild");
  // The capture is down here: whatever fails on the way up ends in its
  // recovery, never in a stream stopped for good.
  try {
    // Any throw from the display or the Hello broadcast becomes captureDown, so the rebuild hands
    // over to capture recovery instead of unwinding.
    display_->followMode(m, server_->clientCount() > 0);
    server_->rebroadcastHello(hello(m, lanes_->codec()));
  } catch (const std::exception& e) {
    say(std::string("[m2] WARN: display change for ") + label(m) + " failed (" + e.what() +
        ") — the capture recovers");
    return RebuildResult::captureDown;
  }
  CaptureStart started;
  try {
    // A throwing start is treated like a start that failed.
    started = capture_->start(m, 3);
  } catch (const std::exception& e) {
    say(std::string("[m2] capture restart failed: ") + e.what());
    return RebuildResult::captureDown;
  }
  switch (started) {
    case CaptureStart::started:
      return RebuildResult::rebuilt;
    case CaptureStart::timedOut:
      say("[m2] capture restart timed out");
      return RebuildResult::captureDown;
    case CaptureStart::failed:
      say("[m2] capture restart failed: " + capture_->lastError());
      return RebuildResult::captureDown;
    // An aborted start logs nothing, unlike a timeout or a failure.
    case CaptureStart::aborted:
      return RebuildResult::captureDown;
  }
  // Reached only for a value outside the enumeration; it also counts as capture down.
  return RebuildResult::captureDown;
}

// ---- extend or mirror, pen high rate --------------------------------------------

void LiveReconfiguration::setCaptureMain(bool on) {
  postReconfig([on](LiveReconfiguration& p) { p.applyCaptureMain(on); });
}

void LiveReconfiguration::applyCaptureMain(bool on) {
  expectOn(*reconfigQueue_, "LiveReconfiguration::applyCaptureMain");
  // Returns at once when the wanted choice is already in place, so the capture is not restarted
  // for nothing.
  if (!display_->changes(on)) return;
  capture_->stop();
  const Mode mode = lanes_->mode();
  pump_->reset(std::pair{mode.width, mode.height});
  display_->switchTo(on, mode, server_->clientCount() > 0);
  server_->rebroadcastHello(hello(mode, lanes_->codec()));
  if (capture_->start(mode, 3) == CaptureStart::started) {
    say("[m2] now capturing " +
        std::string(display_->mirroring() ? "main display (mirror) " : "virtual display (extend) ") + label(mode));
  } else {
    say("[m2] WARN: capture restart after mode switch failed");
    // Unlike a rebuild, a failed restart here arms recovery directly.
    capture_->armRecovery();
  }
}

void LiveReconfiguration::setPenHighRate(bool on) {
  postReconfig([on](LiveReconfiguration& p) {
    // The current stream mode and whether anyone watches are read at run time on the queue.
    p.display_->setPenHighRate(on, p.lanes_->mode(), p.server_->clientCount() > 0);
  });
}

// ---- getters ----------------------------------------------------------------------

std::vector<std::string> LiveReconfiguration::connectedClientNames() const {
  std::vector<std::string> names;
  for (const auto& client : server_->connectedClients()) {
    // Unnamed clients are left out.
    if (!client.name.empty()) names.push_back(client.name);
  }
  return names;
}

bool LiveReconfiguration::hasNetworkClient() const {
  const auto clients = server_->connectedClients();
  return std::any_of(clients.begin(), clients.end(), [](const auto& c) { return c.overNetwork; });
}

std::set<std::string> LiveReconfiguration::connectedFingerprints() const {
  std::set<std::string> fingerprints;
  for (const auto& client : server_->connectedClients()) {
    // Clients with no fingerprint are left out, so the set may hold fewer entries than there are
    // connections.
    if (client.fingerprint) fingerprints.insert(*client.fingerprint);
  }
  return fingerprints;
}

std::optional<std::string> LiveReconfiguration::mainFingerprint() const {
  std::lock_guard lock(mainLock_);
  return mainFingerprint_;
}

LiveReconfiguration::ReconfigState LiveReconfiguration::reconfigState() {
  // Runs on the queue behind any work queued ahead of it, so the queue-owned fields are read
  // between changes, never during one.
  return reconfigQueue_->sync([this] {
    ReconfigState state;
    state.mode = lanes_->mode();
    state.codec = lanes_->codec();
    state.captureMain = display_->mirroring();
    state.primary = primaryClientFd_;
    state.lastModes = lastMode_;
    state.smallMode = lanes_->smallMode();
    state.smallMembers = lanes_->smallMembers();
    state.penHighRate = display_->penHighRate();
    state.penHighRateApplied = display_->penHighRateApplied();
    state.vdId = display_->displayID();
    state.desiredEncoderConfig = lanes_->desiredSettings();
    state.captureRecoveryRequests = capture_->health().captureRecoveryRequests;
    return state;
  });
}

}  // namespace lumenrail
