/*
 * Adds, resizes, moves and removes virtual displays on an X server through RandR 1.5 monitors,
 * lighting a free output when one takes the mode and otherwise defining a bare monitor with no
 * outputs. Before a display is placed the X screen is grown, and afterwards it is shrunk back
 * toward `before_`, the size taken when the first display of this instance was added. Each display
 * made here is kept in `added_` and marked through `marks_` with its output, CRTC and that size,
 * so a later run can remove a leftover of a killed process. Public methods take `mutex_`; the
 * helpers here are only called from methods that already hold it.
 */
#include "desktop/x11/X11DisplayConfiguration.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>

#include "desktop/x11/CvtMode.hpp"

namespace lumenrail {

// Fails with X11Error when the server lacks RandR 1.5 monitors, since every display made here is
// one.
std::shared_ptr<X11DisplayConfiguration> X11DisplayConfiguration::open(const std::string& name) {
  auto display = X11Display::open(name);
  if (!display->hasRandrMonitors()) throw X11Error(X11ErrorKind::requestFailed, "RandR 1.5 monitors missing");
  return std::shared_ptr<X11DisplayConfiguration>(new X11DisplayConfiguration(std::move(display)));
}

// Returns false when the screen size cannot be read, and true without a request when the size
// already matches.
bool X11DisplayConfiguration::resizeScreen(int32_t width, int32_t height) {
  const auto now = screen_.screenSize();
  if (!now) return false;
  if (now->width == width && now->height == height) return true;
  // Millimetres follow the pixels, so the screen keeps its density.
  const uint32_t mmW = now->width > 0 ? uint32_t(std::lround(double(now->widthMm) * width / now->width)) : 0;
  const uint32_t mmH = now->height > 0 ? uint32_t(std::lround(double(now->heightMm) * height / now->height)) : 0;
  // Going back to the remembered size reuses its own millimetres, so repeated grow and shrink
  // cycles do not drift by rounding.
  if (before_ && width == before_->width && height == before_->height) {
    return screen_.setScreenSize({width, height, before_->widthMm, before_->heightMm});
  }
  return screen_.setScreenSize({width, height, std::max<uint32_t>(mmW, 1), std::max<uint32_t>(mmH, 1)});
}

// Only grows: each side becomes the larger of the current and the asked one, so 1920x1080 asked
// for 1280x1440 becomes 1920x1440. Fails without a request past the server's largest size.
bool X11DisplayConfiguration::growTo(int32_t width, int32_t height) {
  const auto now = screen_.screenSize();
  if (!now) return false;
  const int32_t w = std::max(now->width, width);
  const int32_t h = std::max(now->height, height);
  if (w == now->width && h == now->height) return true;
  const auto [maxW, maxH] = screen_.maxScreenSize();
  if (w > maxW || h > maxH) return false;
  return resizeScreen(w, h);
}

// Shrinks to the smallest screen that still covers the remembered size (or 1x1 without one) and
// every monitor's right and bottom edge, never growing past the current size.
void X11DisplayConfiguration::shrinkToFit() {
  const auto now = screen_.screenSize();
  if (!now) return;
  int32_t w = before_ ? before_->width : 1;
  int32_t h = before_ ? before_->height : 1;
  for (const Monitor& m : screen_.monitors()) {
    w = std::max(w, m.x + m.width);
    h = std::max(h, m.y + m.height);
  }
  w = std::min(w, now->width);
  h = std::min(h, now->height);
  if (w != now->width || h != now->height) resizeScreen(w, h);
  // With no display of ours left, the remembered size is dropped so the next first add takes a
  // fresh one.
  if (added_.empty()) before_.reset();
}

bool X11DisplayConfiguration::lastAddRefusedForGood() const {
  std::lock_guard lock(mutex_);
  return refusedForGood_;
}

// The new display goes right of every monitor at y 0. Example: monitors up to x 1920, a 1280x720
// request on a 1920x1080 screen gives x 1920 and a need of 3200x1080.
std::optional<X11DisplayConfiguration::Room> X11DisplayConfiguration::roomFor(const VirtualDisplayRequest& request,
                                                                              const std::vector<Monitor>& all,
                                                                              const ScreenSize& now,
                                                                              std::string& failure) {
  Room room;
  for (const Monitor& m : all) room.x = std::max(room.x, m.x + m.width);
  room.needWidth = room.x + int32_t(request.width);
  room.needHeight = std::max(now.height, int32_t(request.height));
  const auto [maxW, maxH] = screen_.maxScreenSize();
  if (room.needWidth > maxW || room.needHeight > maxH) {
    // Set because retrying the same request cannot succeed while the server's largest size stays
    // the same.
    refusedForGood_ = true;
    failure = "the X screen cannot grow to " + std::to_string(room.needWidth) + "x" + std::to_string(room.needHeight) +
              " (largest " + std::to_string(maxW) + "x" + std::to_string(maxH) +
              "); extend mode needs an X server that can grow its screen";
    return std::nullopt;
  }
  return room;
}

X11DisplayConfiguration::ScreenSize X11DisplayConfiguration::screenBefore(const std::vector<Monitor>& all,
                                                                          const ScreenSize& now) {
  ScreenSize before = now;
  // Monitors made by a client were added by someone else (another manager
  // of this process, say) and grew the screen: the screen to come back to
  // is the one the server's own monitors need.
  if (std::none_of(all.begin(), all.end(), [](const Monitor& m) { return !m.automatic; })) return before;
  int32_t w = 1;
  int32_t h = 1;
  for (const Monitor& m : all) {
    if (!m.automatic) continue;
    w = std::max(w, m.x + m.width);
    h = std::max(h, m.y + m.height);
  }
  before.width = std::min(w, now.width);
  before.height = std::min(h, now.height);
  before.widthMm = now.width > 0 ? uint32_t(std::lround(double(now.widthMm) * w / now.width)) : 0;
  before.heightMm = now.height > 0 ? uint32_t(std::lround(double(now.heightMm) * h / now.height)) : 0;
  return before;
}

void X11DisplayConfiguration::mark(uint32_t monitor, const Added& added) {
  // A zero size is stored when nothing is remembered; a leftover with that mark is not shrunk
  // back.
  marks_.mark(monitor, added.output, added.crtc, before_.value_or(ScreenSize{0, 0, 0, 0}));
}

bool X11DisplayConfiguration::makeDisplay(uint32_t atom, const VirtualDisplayRequest& request, int32_t x,
                                          Added& added) {
  // Marked before anything is made, so a kill from here on leaves a display
  // the next run can find.
  mark(atom, added);
  // Lit outputs are marked a second time so the mark carries the output and CRTC a leftover
  // removal must darken.
  if (lightFreeOutput(request, x, 0, added)) {
    mark(atom, added);
    return screen_.setOutputMonitor(atom, added.output);
  }
  Monitor m;
  m.id = atom;
  m.automatic = false;
  m.x = x;
  m.width = int32_t(request.width);
  m.height = int32_t(request.height);
  // Negative millimetres from the request are clamped to 0.
  m.widthMm = uint32_t(std::lround(std::max(0.0, request.widthMillimeters)));
  m.heightMm = uint32_t(std::lround(std::max(0.0, request.heightMillimeters)));
  return screen_.setMonitor(m);
}

// Returns the monitor's atom, 0 when a monitor of that name already exists, or nothing with
// `failure` set.
std::optional<uint32_t> X11DisplayConfiguration::addVirtualDisplay(const VirtualDisplayRequest& request,
                                                                   std::string& failure) {
  std::lock_guard lock(mutex_);
  refusedForGood_ = false;
  // 0x7fff is the largest value an X screen coordinate holds.
  if (request.width == 0 || request.height == 0 || request.width > 0x7fff || request.height > 0x7fff) {
    failure = "unsupported size " + std::to_string(request.width) + "x" + std::to_string(request.height);
    return std::nullopt;
  }
  uint32_t atom = 0;
  try {
    atom = display_->internAtom(request.name);
  } catch (const X11Error& e) {
    failure = e.what();
    return std::nullopt;
  }
  const std::vector<Monitor> all = screen_.monitors();
  // A monitor of that name already exists: another host owns it.
  for (const Monitor& m : all) {
    if (m.id == atom) return 0u;
  }
  const auto now = screen_.screenSize();
  if (!now) {
    failure = "the X screen size is unknown";
    return std::nullopt;
  }
  const std::optional<Room> room = roomFor(request, all, *now, failure);
  if (!room) return std::nullopt;
  const bool first = added_.empty();
  // Only the first display remembers the screen to come back to; a later one would see a screen
  // already grown.
  if (first) before_ = screenBefore(all, *now);
  if (!growTo(room->needWidth, room->needHeight)) {
    failure = "the X server refused to grow its screen to " + std::to_string(room->needWidth) + "x" +
              std::to_string(room->needHeight);
    if (first) before_.reset();
    return std::nullopt;
  }
  Added added{request.maxWidth, request.maxHeight, request.refreshRate};
  // On a refused monitor everything done so far is undone in order: the output darkened, the mark
  // removed and the screen shrunk.
  if (!makeDisplay(atom, request, room->x, added)) {
    failure = "the X server refused the monitor";
    darken(added);
    marks_.unmark(atom);
    shrinkToFit();
    return std::nullopt;
  }
  added_[atom] = added;
  return atom;
}

// Only displays made here, and only up to the maximum size given when they were added.
bool X11DisplayConfiguration::setVirtualMode(uint32_t id, uint32_t width, uint32_t height, double refreshRate) {
  std::lock_guard lock(mutex_);
  auto added = added_.find(id);
  if (added == added_.end() || width == 0 || height == 0 || width > added->second.maxWidth ||
      height > added->second.maxHeight) {
    return false;
  }
  for (Monitor m : screen_.monitors()) {
    if (m.id != id) continue;
    if (!growTo(m.x + int32_t(width), m.y + int32_t(height))) return false;
    Added& a = added->second;
    // Same size and same CVT timings: only the recorded rate changes and the server is not asked
    // at all.
    if (a.output != 0 && width == a.width && height == a.height &&
        cvtMode(width, height, refreshRate) == cvtMode(a.width, a.height, a.refreshRate)) {
      // The driver takes a mode of the same timings as no change at all.
      a.refreshRate = refreshRate;
      return true;
    }
    if (a.output != 0) {
      // The new mode goes on before the old one is deleted, so the output never goes dark.
      const std::optional<uint32_t> mode = screen_.createMode(width, height, refreshRate);
      if (!mode) return false;
      // On a refused CRTC the new mode is destroyed and the old one stays shown.
      if (!screen_.setCrtc(a.crtc, m.x, m.y, *mode, a.output)) {
        screen_.destroyMode(a.output, *mode);
        shrinkToFit();
        return false;
      }
      screen_.destroyMode(a.output, a.mode);
      a.mode = *mode;
      a.width = width;
      a.height = height;
      a.refreshRate = refreshRate;
      shrinkToFit();
      return true;
    }
    // A bare monitor is resized by setting it again with its new size.
    m.width = int32_t(width);
    m.height = int32_t(height);
    if (!screen_.setMonitor(m)) return false;
    added->second.refreshRate = refreshRate;
    shrinkToFit();
    return true;
  }
  return false;
}

// The return tells only whether the monitor was deleted; the output is darkened and the mark
// removed either way.
bool X11DisplayConfiguration::removeVirtualDisplay(uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = added_.find(id);
  if (it == added_.end()) return false;
  const Added added = it->second;
  // Erased before shrinking, so `shrinkToFit` sees whether any display of ours remains and can
  // drop the remembered size.
  added_.erase(it);
  const bool removed = screen_.deleteMonitor(id);
  darken(added);
  marks_.unmark(id);
  shrinkToFit();
  return removed;
}

// Returns what was removed, or nothing when the name is one of ours, has no mark, its owner still
// runs, or the server fails the lookups.
std::optional<std::string> X11DisplayConfiguration::removeLeftover(const std::string& name) {
  std::lock_guard lock(mutex_);
  uint32_t monitor = 0;
  std::optional<X11DisplayMarks::Mark> mark;
  try {
    monitor = display_->internAtom(name);
    if (added_.count(monitor) != 0) return std::nullopt;
    mark = marks_.read(monitor);
  } catch (const X11Error&) {
    return std::nullopt;
  }
  if (!mark || marks_.ownerAlive(mark->owner)) return std::nullopt;

  std::string what = "monitor \"" + name + "\"";
  screen_.deleteMonitor(monitor);
  if (const uint32_t output = mark->output; output != 0) {
    Added left;
    left.output = output;
    left.crtc = mark->crtc;
    // The CRTC is darkened only while it still shows that output.
    if (screen_.crtcShows(left.crtc, output)) darken(left);
    const std::vector<uint32_t> modes = screen_.hostModesOn(output);
    for (const uint32_t mode : modes) screen_.destroyMode(output, mode);
    what += ", its output and " + std::to_string(modes.size()) + " mode(s)";
  }
  marks_.unmark(monitor);
  // The leftover's remembered size is used only when this instance has none of its own displays
  // whose screen it would shrink under.
  if (added_.empty()) {
    before_ = mark->before;
    if (before_->width > 0 && before_->height > 0) shrinkToFit();
    before_.reset();
  }
  return what;
}

// True only for displays on a real output; a bare monitor has none.
bool X11DisplayConfiguration::inputReaches(uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = added_.find(id);
  return it != added_.end() && it->second.output != 0;
}

// Each free output gets a fresh mode; a refused one destroys it and the next output is tried,
// while a failed mode creation ends the search.
bool X11DisplayConfiguration::lightFreeOutput(const VirtualDisplayRequest& request, int32_t x, int32_t y,
                                              Added& added) {
  for (const RandrScreen::FreeOutput& free : screen_.freeOutputs()) {
    const std::optional<uint32_t> mode = screen_.createMode(request.width, request.height, request.refreshRate);
    if (!mode) return false;
    if (screen_.setCrtc(free.crtc, x, y, *mode, free.output)) {
      added.width = request.width;
      added.height = request.height;
      added.output = free.output;
      added.crtc = free.crtc;
      added.mode = *mode;
      return true;
    }
    // Some connectors refuse a mode without a panel: the next one may not.
    screen_.destroyMode(free.output, *mode);
  }
  return false;
}

// Does nothing for a bare monitor. The CRTC is switched off with mode 0 before its mode is
// destroyed.
void X11DisplayConfiguration::darken(const Added& added) {
  if (added.output == 0) return;
  // Our output may have been made primary; a dark primary would leave the
  // desktop without a main display.
  if (screen_.primaryOutput() == added.output) screen_.setPrimaryOutput(XCB_NONE);
  screen_.setCrtc(added.crtc, 0, 0, 0, added.output);
  screen_.destroyMode(added.output, added.mode);
}

std::optional<double> X11DisplayConfiguration::refreshRate(uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = added_.find(id);
  if (it == added_.end()) return std::nullopt;
  return it->second.refreshRate;
}

// Chooses in order: a monitor flagged primary, the monitor holding the primary output, the one at
// the origin, the first one, or 0 with no monitors.
uint32_t X11DisplayConfiguration::mainDisplay() {
  std::lock_guard lock(mutex_);
  const std::vector<Monitor> all = screen_.monitors();
  for (const Monitor& m : all) {
    if (m.primary) return m.id;
  }
  // A monitor a client defined over the primary output is not flagged itself.
  if (const std::optional<uint32_t> primary = screen_.primaryOutput()) {
    for (const Monitor& m : all) {
      if (*primary != XCB_NONE && std::find(m.outputs.begin(), m.outputs.end(), *primary) != m.outputs.end()) {
        return m.id;
      }
    }
  }
  for (const Monitor& m : all) {
    if (m.x == 0 && m.y == 0) return m.id;
  }
  return all.empty() ? 0 : all.front().id;
}

std::optional<DisplayBounds> X11DisplayConfiguration::bounds(uint32_t id) {
  std::lock_guard lock(mutex_);
  for (const Monitor& m : screen_.monitors()) {
    if (m.id == id) return DisplayBounds{m.x, m.y, m.width, m.height};
  }
  return std::nullopt;
}

std::vector<uint32_t> X11DisplayConfiguration::activeDisplays() {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> ids;
  for (const Monitor& m : screen_.monitors()) ids.push_back(m.id);
  return ids;
}

// Only the origin is compared, so two monitors at one spot are mirrors whatever their sizes.
std::optional<uint32_t> X11DisplayConfiguration::mirrorOf(uint32_t id) {
  std::lock_guard lock(mutex_);
  const std::vector<Monitor> all = screen_.monitors();
  auto self = std::find_if(all.begin(), all.end(), [&](const Monitor& m) { return m.id == id; });
  if (self == all.end()) return std::nullopt;
  // On X a mirror is a monitor showing the same part of the screen.
  for (const Monitor& m : all) {
    if (m.id != id && m.x == self->x && m.y == self->y) return m.id;
  }
  return std::nullopt;
}

bool X11DisplayConfiguration::makePrimary(const Monitor& target, const std::vector<Monitor>& all) {
  // The server shows one primary: an output's, or a user monitor's flag.
  for (Monitor m : all) {
    // Only the primary flags of our own bare monitors are cleared; others are left as they are.
    if (m.id != target.id && m.primary && m.outputs.empty() && added_.count(m.id)) {
      m.primary = false;
      if (!screen_.setMonitor(m)) return false;
    }
  }
  // A monitor with outputs is made primary through its first output; a bare one needs the primary
  // output cleared and its own flag set.
  if (!target.outputs.empty()) return screen_.setPrimaryOutput(target.outputs.front());
  if (!screen_.setPrimaryOutput(XCB_NONE)) return false;
  Monitor m = target;
  m.primary = true;
  return screen_.setMonitor(m);
}

// Every placement is checked before anything changes: an unknown id or a position out of range
// fails with nothing moved.
bool X11DisplayConfiguration::configure(const std::vector<DisplayPlacement>& placements) {
  std::lock_guard lock(mutex_);
  std::vector<Monitor> all = screen_.monitors();
  int32_t needW = 0;
  int32_t needH = 0;
  for (const DisplayPlacement& p : placements) {
    auto it = std::find_if(all.begin(), all.end(), [&](const Monitor& m) { return m.id == p.id; });
    if (it == all.end() || !RandrScreen::fitsPosition(p.x) || !RandrScreen::fitsPosition(p.y)) return false;
    needW = std::max<int32_t>(needW, int32_t(p.x) + it->width);
    needH = std::max<int32_t>(needH, int32_t(p.y) + it->height);
  }
  // The screen grows once to cover every new position before any monitor is moved onto it.
  if (!growTo(needW, needH)) return false;
  bool success = true;
  std::optional<Monitor> atOrigin;
  for (const DisplayPlacement& p : placements) {
    Monitor m = *std::find_if(all.begin(), all.end(), [&](const Monitor& mon) { return mon.id == p.id; });
    if (m.outputs.empty()) {
      m.x = int32_t(p.x);
      m.y = int32_t(p.y);
      // After the first failure the `&&` skips the remaining requests, so later placements are not
      // applied.
      success = success && screen_.setMonitor(m);
    } else {
      success = success && screen_.moveOutputs(m, int32_t(p.x), int32_t(p.y));
      m.x = int32_t(p.x);
      m.y = int32_t(p.y);
    }
    // The display placed at 0,0 becomes primary, once every placement has succeeded.
    if (p.x == 0 && p.y == 0) atOrigin = m;
  }
  if (success && atOrigin && !atOrigin->primary) success = makePrimary(*atOrigin, screen_.monitors());
  // Runs on failure too, so a screen grown for placements that did not happen is shrunk back.
  shrinkToFit();
  return success;
}

}  // namespace lumenrail
