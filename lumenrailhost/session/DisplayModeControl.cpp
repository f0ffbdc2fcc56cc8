/*
 * Decides whether the session extends onto a virtual display of the stream's size or mirrors the
 * main display, and keeps that display in step with later stream-mode, mirror/extend and pen
 * high-rate changes. start() opens the display configuration and tries to create the virtual
 * display, falling back to mirror. followMode, switchTo and setPenHighRate run on the session's
 * queue and may end in promote, which makes the virtual display main at the high rate or puts the
 * old main back. A shared Target, guarded by its own mutex, holds the display configuration,
 * display id and stream size, so the pen closures from targetRect and frameSize can read them from
 * any thread.
 */
#include "session/DisplayModeControl.hpp"

#include "input/PenDisplayPolicy.hpp"
#include "session/LaneEncoders.hpp"

namespace lumenrail {

// The atomic mirror and pen flags start from the config, and noteMode seeds the target's size so
// frameSize answers even before start() runs.
DisplayModeControl::DisplayModeControl(Config config)
    : config_(std::move(config)), mirror_(config_.mirror), penHighRate_(config_.penHighRate) {
  noteMode(config_.mode);
}

// Pen closures keep their own reference to the Target, so it outlives this control; clearing alive
// under its lock makes frameSize return nullopt from then on, while targetRect keeps answering
// from the last display id and size stored.
DisplayModeControl::~DisplayModeControl() {
  // Injectors may still map a late sample; they then get no frame size.
  std::lock_guard lock(target_->lock);
  target_->alive = false;
}

// The override is passed as a view into config_, which lives as long as this object, so no copy is
// needed for the call.
double DisplayModeControl::refreshRate(const Mode& mode, bool penHighRate) const {
  return PenDisplayPolicy::virtualDisplayHz(
      mode.fps, penHighRate,
      config_.refreshOverride ? std::optional<std::string_view>(*config_.refreshOverride) : std::nullopt);
}

// At the stream's own fps the plain LaneEncoders label is used; otherwise both rates are named,
// with the display rate truncated to a whole number, so a 60 fps stream shown at 120 Hz reads
// "...@120Hz display, 60 fps stream".
std::string DisplayModeControl::label(const Mode& mode) const {
  const double rate = refreshRate(mode, penHighRate_.load());
  if (rate == static_cast<double>(mode.fps)) return LaneEncoders::label(mode);
  return std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@" +
         std::to_string(static_cast<int64_t>(rate)) + "Hz display, " + std::to_string(mode.fps) + " fps stream";
}

VirtualDisplayManager::Config DisplayModeControl::virtualDisplayConfig(const Mode& mode) const {
  VirtualDisplayManager::Config vc;
  vc.name = "Lumenrail Display";
  vc.width = static_cast<uint32_t>(mode.width);
  vc.height = static_cast<uint32_t>(mode.height);
  // Follows the current pen high-rate wish, so a display created or recreated while that mode is
  // on starts at the higher rate already.
  vc.refreshRate = refreshRate(mode, penHighRate_.load());
  vc.widthMillimeters = 345.0;
  vc.heightMillimeters = 194.0;
  return vc;
}

bool DisplayModeControl::createVirtualDisplay(const Mode& mode) {
  // displays_ stays null when start() could not reach the display server; the caller then mirrors.
  if (!displays_) return false;
  vd_ = std::make_unique<VirtualDisplayManager>(displays_, config_.log);
  if (!vd_->create(virtualDisplayConfig(mode), 4)) {
    // Records whether the server refused adding a display for good, which extendRefused() reports;
    // a later success clears it.
    extendRefused_ = displays_->lastAddRefusedForGood();
    vd_.reset();
    return false;
  }
  extendRefused_ = false;
  noteDisplay();
  say("[m2] virtual display " + std::to_string(vd_->displayID()) + " created (" + label(mode) + ")");
  return true;
}

// With no virtual display this only publishes id 0, so the pen target falls back to the main
// display.
void DisplayModeControl::destroyVirtualDisplay() {
  if (vd_) {
    // Removing the display also puts the old main display back.
    vd_->destroy();
    vd_.reset();
  }
  noteDisplay();
}

void DisplayModeControl::noteDisplay() {
  // 0 stands for no virtual display; the id is stored both for displayID() and, under the target
  // lock, for the pen closures.
  const uint32_t id = vd_ ? vd_->displayID() : 0;
  vdId_ = id;
  std::lock_guard lock(target_->lock);
  target_->vdId = id;
}

void DisplayModeControl::noteMode(const Mode& mode) {
  std::lock_guard lock(target_->lock);
  target_->width = mode.width;
  target_->height = mode.height;
}

// ---- start and stop --------------------------------------------------------------

void DisplayModeControl::start(const Mode& mode) {
  try {
    // When the display server cannot be reached displays_ stays null: the session still starts,
    // createVirtualDisplay refuses, and the session mirrors.
    displays_ = config_.desktop->openDisplays();
  } catch (const std::exception& e) {
    say("[m2] WARN: cannot reach the display server: " + std::string(e.what()));
  }
  {
    std::lock_guard lock(target_->lock);
    // Published even when null, so targetRect knows to use the stream-size fallback.
    target_->displays = displays_;
  }
  if (mirror_) {
    say("[m2] capturing main display (--capture-main)");
  } else if (!createVirtualDisplay(mode)) {
    say("[m2] WARN: virtual display create failed — falling back to main display capture (mirror)");
    mirror_ = true;
  }
}

void DisplayModeControl::dropVirtualDisplay() { destroyVirtualDisplay(); }

uint32_t DisplayModeControl::prepareCapture() {
  // 0 tells the caller to capture the main display; otherwise the display is asked to be extended
  // again before its id is handed to the capture.
  if (!vd_) return 0;
  vd_->ensureExtended();
  return vd_->displayID();
}

// ---- live changes ------------------------------------------------------------------

void DisplayModeControl::followMode(const Mode& m, bool clientsConnected) {
  expectOn(*config_.queue, "DisplayModeControl::followMode");
  // In mirror there is no virtual display to resize; the new stream mode only reaches the encoder.
  if (mirror_.load() || !vd_) return;
  const double rate = refreshRate(m, penHighRate_.load());
  bool applied = false;
  try {
    applied = vd_->applyMode(static_cast<uint32_t>(m.width), static_cast<uint32_t>(m.height), rate);
  } catch (const std::exception& e) {
    // Asked, but the display server did not confirm it (a compositor that
    // hangs): the display it has is the one to keep, and it takes the mode
    // when it goes on. Made anew it would move the user's windows, and a
    // display server that does not answer makes none.
    say("[m2] virtual display " + std::to_string(vd_->displayID()) + " mode → " + label(m) + " not confirmed (" +
        e.what() + ") — the mode waits for the display server");
    return;
  }
  // false without an exception means the server answered but refused the mode, so the display is
  // destroyed and recreated at the new size; penHighRateApplied_ is cleared so the promote below
  // can make the new display main again.
  if (applied) {
    say("[m2] virtual display " + std::to_string(vd_->displayID()) + " mode → " + label(m));
  } else {
    say("[m2] virtual display applyMode failed — recreating");
    vd_->destroy();
    penHighRateApplied_ = false;
    if (vd_->create(virtualDisplayConfig(m))) {
      say("[m2] virtual display recreated (id " + std::to_string(vd_->displayID()) + ")");
    } else {
      say("[m2] WARN: virtual display recreate failed — capturing main display (mirror)");
      vd_.reset();
      // With the recreate failed too, the session captures the main display and later followMode
      // calls return at once.
      mirror_ = true;
    }
    noteDisplay();
  }
  // High rate is promoted only while clients are connected; with none, promote(false) restores the
  // old main if it had been taken.
  if (vd_) promote(penHighRate_.load() && clientsConnected, m);
}

bool DisplayModeControl::changes(bool mirror) const {
  expectOn(*config_.queue, "DisplayModeControl::changes");
  const auto name = [](bool on) { return std::string(on ? "mirror" : "extend"); };
  const bool wasMirror = mirror_.load();
  // Only compares and logs; the actual switch happens in switchTo.
  if (mirror == wasMirror) {
    say("[m2] display mode already " + name(mirror) + " — no change");
    return false;
  }
  say("[m2] display mode " + name(wasMirror) + " → " + name(mirror));
  return true;
}

void DisplayModeControl::switchTo(bool mirror, const Mode& mode, bool clientsConnected) {
  expectOn(*config_.queue, "DisplayModeControl::switchTo");
  if (!mirror) {
    if (!vd_) createVirtualDisplay(mode);
    if (!vd_) say("[m2] WARN: virtual display create failed — staying on mirror");
  } else {
    destroyVirtualDisplay();
    // Mirror is now chosen rather than forced, so a refusal reported earlier no longer applies.
    extendRefused_ = false;
  }
  if (!vd_) penHighRateApplied_ = false;
  // What is really captured: a failed switch to extend stays on mirror.
  mirror_ = !vd_;
  noteDisplay();
  if (vd_) promote(penHighRate_.load() && clientsConnected, mode);
}

void DisplayModeControl::setPenHighRate(bool on, const Mode& mode, bool clientsConnected) {
  expectOn(*config_.queue, "DisplayModeControl::setPenHighRate");
  // A repeated wish does nothing, not even a log line.
  if (on == penHighRate_.load()) return;
  penHighRate_ = on;
  say(on ? "[pen] high-rate pen mode ON" : "[pen] high-rate pen mode OFF");
  // Turning on without connected clients only records the wish; followMode or switchTo applies it
  // once clients are there.
  promote(on && clientsConnected, mode);
}

void DisplayModeControl::promote(bool on, const Mode& m) {
  expectOn(*config_.queue, "DisplayModeControl::promote");
  // Returns early when there is nothing to change, so callers may call this on every mode change.
  if (!vd_ || mirror_.load() || on == penHighRateApplied_) return;
  const auto w = static_cast<uint32_t>(m.width);
  const auto h = static_cast<uint32_t>(m.height);
  if (on) {
    const double rate = refreshRate(m, true);
    vd_->applyMode(w, h, rate);
    // The high rate was already asked for; on refusal penHighRateApplied_ stays false, so the next
    // promote(true) tries the promotion again.
    if (!vd_->makeMain()) {
      say("[pen] high-rate: main-display promotion REFUSED by the display server");
      return;
    }
    penHighRateApplied_ = true;
    // The display server may give the display another rate than the one asked for (Mutter keeps its own).
    const double real = vd_->refreshRate().value_or(rate);
    say("[pen] high-rate: Lumenrail display is now main at " + std::to_string(static_cast<int64_t>(real)) +
        " Hz — pen delivery ceiling follows it");
  } else {
    // The old main is put back before the display drops to its normal rate.
    vd_->restoreMain();
    vd_->applyMode(w, h, refreshRate(m, false));
    penHighRateApplied_ = false;
    say("[pen] high-rate: main display restored");
  }
}

// ---- the pen's target ------------------------------------------------------------------

std::function<PenMapper::TargetRect()> DisplayModeControl::targetRect() const {
  // The closure captures the shared Target, never this, so it stays usable after the control is
  // destroyed. It maps onto the virtual display when one exists, else the configuration's main
  // display; with no configuration or unknown bounds a 1920x1080 stream yields {0, 0, 1920, 1080}.
  return [target = target_] {
    std::lock_guard lock(target->lock);
    // Before the display is known, the stream's own size at the origin.
    PenMapper::TargetRect fallback{0, 0, static_cast<double>(target->width), static_cast<double>(target->height)};
    if (!target->displays) return fallback;
    const uint32_t id = target->vdId != 0 ? target->vdId : target->displays->mainDisplay();
    const auto bounds = target->displays->bounds(id);
    if (!bounds) return fallback;
    return PenMapper::TargetRect{static_cast<double>(bounds->x), static_cast<double>(bounds->y),
                                 static_cast<double>(bounds->width), static_cast<double>(bounds->height)};
  };
}

std::function<std::optional<PenMapper::FrameSize>()> DisplayModeControl::frameSize() const {
  return [target = target_]() -> std::optional<PenMapper::FrameSize> {
    std::lock_guard lock(target->lock);
    // Becomes nullopt once the destructor has cleared alive.
    if (!target->alive) return std::nullopt;
    return PenMapper::FrameSize{static_cast<double>(target->width), static_cast<double>(target->height)};
  };
}

}  // namespace lumenrail
