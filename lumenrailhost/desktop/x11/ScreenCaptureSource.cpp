#include "desktop/x11/ScreenCaptureSource.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "media/CaptureFrameCopier.hpp"

namespace lumenrail {

// What the source shares with its capture threads.
struct ScreenCaptureSource::Shared {
  std::mutex lock;
  uint64_t lastNs = 0;
  uint64_t count = 0;
  std::optional<X11Monitor> target;  // followed through layout changes
  std::atomic<uint64_t> drops{0};
  std::atomic<bool> resting{false};

  void note(uint64_t now, bool countIt) {
    std::lock_guard guard(lock);
    lastNs = now;
    if (countIt) ++count;
  }
  void follow(const X11Monitor& monitor) {
    std::lock_guard guard(lock);
    target = monitor;
  }
};

// What the capture thread shares with the source.
struct ScreenCaptureSource::Stream {
  // Written to stop: the thread waits on it beside the X connection.
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Written when the capture rests or wakes.
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Held while a handler runs, so stop() can wait out a delivery in progress.
  std::mutex gate;
  std::atomic<bool> open{true};

  Stream() {
    if (stopFd < 0 || wakeFd < 0) {
      closeAll();
      throw X11Error(X11ErrorKind::requestFailed, "eventfd");
    }
  }
  ~Stream() { closeAll(); }
  void closeAll() const {
    if (stopFd >= 0) ::close(stopFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }
  static void signal(int fd) {
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void requestStop() const { signal(stopFd); }
  void wake() const { signal(wakeFd); }
};

namespace {

const char* captureKindName(ScreenCaptureSource::CaptureErrorKind kind) {
  switch (kind) {
    case ScreenCaptureSource::CaptureErrorKind::displayNotFound:
      return "displayNotFound";
    case ScreenCaptureSource::CaptureErrorKind::noDisplays:
      return "noDisplays";
    case ScreenCaptureSource::CaptureErrorKind::badSize:
      return "badSize";
  }
  return "unknown";
}

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// The cursor as a frame shows it; a frame without it on the monitor has none.
struct CursorKey {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t serial = 0;
  bool operator==(const CursorKey&) const = default;
};

X11Rect rectOf(const X11Monitor& m) { return {m.x, m.y, m.width, m.height}; }

std::optional<CursorKey> visibleCursor(const std::optional<X11CursorImage>& c, const X11Monitor& m) {
  if (!c || !X11Rect{c->x - c->xhot, c->y - c->yhot, c->width, c->height}.intersects(rectOf(m))) return std::nullopt;
  return CursorKey{c->x, c->y, c->serial};
}

std::optional<X11Monitor> findMonitor(const std::vector<X11Monitor>& monitors, uint32_t id) {
  for (const auto& m : monitors) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

// Waits for the stop descriptor, the wake descriptor and, when given, the X
// connection; false once stopped.
bool waitFor(int stopFd, int wakeFd, int xFd, uint64_t timeoutNs) {
  pollfd fds[3] = {{stopFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {xFd, POLLIN, 0}};
  timeoutNs = std::min<uint64_t>(timeoutNs, 60 * kNsPerSecond);
  // To the nanosecond: a grab owed at the end of the frame interval must not wait a millisecond more.
  const timespec timeout{time_t(timeoutNs / kNsPerSecond), long(timeoutNs % kNsPerSecond)};
  while (::ppoll(fds, xFd >= 0 ? 3 : 2, &timeout, nullptr) < 0 && errno == EINTR) {
  }
  if (fds[1].revents & POLLIN) {
    uint64_t drained;
    while (::read(wakeFd, &drained, sizeof drained) < 0 && errno == EINTR) {
    }
  }
  return (fds[0].revents & POLLIN) == 0;
}

// The first grab and copy touch the shared memory, the pool and the
// conversion's threads, tens of ms at 1080p: paid at the start of a capture
// that rests, not by its first client. Nothing is handed on.
void warmUp(X11ScreenGrabber& grabber, CaptureFrameCopier& copier, const X11Monitor& monitor) {
  try {
    const X11Image image = grabber.grab(monitor.x, monitor.y, monitor.width, monitor.height);
    copier.copy(image.data, image.bytesPerRow, image.width, image.height);
  } catch (const X11Error&) {
    // The capture's loop meets the same failure and reports it.
  }
}

}  // namespace

ScreenCaptureSource::CaptureError::CaptureError(CaptureErrorKind k, uint32_t id, int64_t w, int64_t h)
    : kind(k), displayId(id), width(w), height(h) {
  switch (kind) {
    case CaptureErrorKind::displayNotFound:
      text_ = std::string(captureKindName(kind)) + "(" + std::to_string(displayId) + ")";
      break;
    case CaptureErrorKind::noDisplays:
      text_ = captureKindName(kind);
      break;
    case CaptureErrorKind::badSize:
      text_ = std::string(captureKindName(kind)) + "(" + std::to_string(width) + ", " + std::to_string(height) + ")";
      break;
  }
}

ScreenCaptureSource::ScreenCaptureSource(Config config, NowNs nowNs)
    : config_(std::move(config)), nowNs_(std::move(nowNs)), shared_(std::make_shared<Shared>()) {}

ScreenCaptureSource::~ScreenCaptureSource() { stop(); }

// The capture thread's state. Nothing here refers to the source: a thread
// left running by a stop that timed out only touches what it shares.
struct ScreenCaptureSource::Loop {
  Config config;
  NowNs nowNs;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<X11Display> own;
  std::shared_ptr<X11ScreenGrabber> grabber;
  std::shared_ptr<X11ScreenWatch> watch;
  std::shared_ptr<Stream> stream;
  FrameHandler frameHandler;
  StopHandler stopHandler;
  Log::Sink logSink;
  X11Monitor monitor;

  std::optional<CaptureFrameCopier> copier;  // made on the capture thread
  uint64_t interval = 0;
  uint64_t aliveCheck = 0;
  bool pollScreen = false;
  bool pollCursor = false;
  bool dirty = true;  // the first frame is owed
  bool cursorMoved = false;
  std::optional<CursorKey> shownCursor;
  std::optional<uint64_t> lastGrab;
  std::optional<uint64_t> lastCursorLook;
  // A monitor moved by deleting and setting it again is missing for a moment.
  std::optional<uint64_t> goneSince;
  // RandR reports CRTC, output and screen changes, but not monitors set or
  // deleted by clients: the layout is also read after every grab and at
  // least once an alive check. That read is also the proof that the server
  // answers, and the only delivery counted: a hung one stops the count at once.
  uint64_t lastLayoutRead = 0;

  void run() {
    copier.emplace(config.width, config.height, config.pixelFormat, nowNs, logSink);
    // At most kMaxFps grabs a second: an absurd rate must not spin the thread.
    interval = kNsPerSecond / uint64_t(std::clamp<int64_t>(config.fps, 1, kMaxFps));
    aliveCheck = std::max<uint64_t>(config.aliveCheckNs, kNsPerMs);
    pollScreen = !watch->reportsDamage();
    pollCursor = config.showsCursor && !watch->reportsMotion();
    cursorMoved = config.showsCursor;
    lastLayoutRead = nowNs();
    capture();
    copier.reset();  // its helper threads end with the capture thread's run
  }

  void capture() {
    bool rested = false;
    try {
      if (shared->resting.load()) warmUp(*grabber, *copier, monitor);
      for (;;) {
        const bool resting = shared->resting.load();
        if (rested && !resting) {
          // Woken: the screen as it stands is owed at once, whatever changed unseen.
          dirty = true;
          lastGrab.reset();
        }
        rested = resting;
        absorb(watch->take(), nowNs() - lastLayoutRead >= aliveCheck);
        if (goneSince) {
          if (!waitOutAbsence()) return;
          continue;
        }
        const uint64_t now = nowNs();
        if (resting) {
          // Only the alive checks, which read the layout too: the events the
          // server queues meanwhile are taken with them.
          if (!waitFor(stream->stopFd, stream->wakeFd, -1, untilAliveCheck(now))) return;
          continue;
        }
        const uint64_t due = dueAt(now);
        if ((dirty || cursorMoved) && now >= due) {
          look(now);
          continue;
        }
        if (!rest(now, due)) return;
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  void fail(std::exception_ptr error) {
    std::lock_guard gate(stream->gate);
    if (stream->open.load() && stopHandler) stopHandler(error);
  }

  void absorb(const X11ScreenEvents& events, bool readLayout) {
    if (own->broken()) throw X11Error(X11ErrorKind::connectionLost, own->name());
    if (events.layout || readLayout || goneSince) follow(own->monitors());
    if (events.damage && events.damage->intersects(rectOf(monitor))) dirty = true;
    if (events.cursor && config.showsCursor) cursorMoved = true;
  }

  // The layout as the server answered it: the monitor followed, or missed.
  void follow(const std::vector<X11Monitor>& monitors) {
    lastLayoutRead = nowNs();
    const std::optional<X11Monitor> now = findMonitor(monitors, monitor.id);
    shared->note(nowNs(), true);
    if (!now) {
      if (!goneSince) goneSince = nowNs();
    } else {
      if (goneSince || rectOf(*now) != rectOf(monitor)) dirty = true;
      goneSince.reset();
      monitor = *now;
      shared->follow(monitor);
    }
  }

  // False once the capture ends: stopped, or the monitor gone for good.
  bool waitOutAbsence() {
    const uint64_t gone = nowNs() - *goneSince;
    if (gone >= kDisplayGoneGraceNs) {
      fail(std::make_exception_ptr(CaptureError(CaptureErrorKind::displayNotFound, monitor.id)));
      return false;
    }
    return waitFor(stream->stopFd, stream->wakeFd, watch->fd(), std::min(kDisplayGoneGraceNs - gone, aliveCheck));
  }

  uint64_t dueAt(uint64_t now) const {
    // GCC 12 takes this read, behind its check, for one of an unset optional.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    const uint64_t grabDue = lastGrab ? *lastGrab + interval : now;
#pragma GCC diagnostic pop
    // A pointer moving on another monitor is looked at once a frame interval too.
    return dirty ? grabDue : std::max(grabDue, lastCursorLook ? *lastCursorLook + interval : now);
  }

  // Grabs what is owed, unless only a cursor that looks the same was. The
  // cursor, the grab and the layout read after it are asked together and
  // answered in one wait; only a pointer that was off the monitor is looked
  // at first, since one that stays off costs no grab.
  void look(uint64_t now) {
    X11Request<X11CursorImage> cursorAsked;
    if (config.showsCursor) cursorAsked = own->askCursor();
    const X11Rect grabbed = rectOf(monitor);
    X11Request<X11Image> grabAsked;
    X11Request<std::vector<X11Monitor>> layoutAsked;
    std::exception_ptr grabFailure;  // unless the monitor moved off that rectangle
    bool asked = false;
    const auto askGrabAndLayout = [&] {
      asked = true;
      try {
        grabAsked = grabber->askGrab(grabbed.x, grabbed.y, grabbed.width, grabbed.height);
      } catch (const X11Error& e) {
        if (e.kind != X11ErrorKind::requestFailed) throw;
        grabFailure = std::current_exception();
      }
      layoutAsked = own->askMonitors();
    };
    if (dirty || shownCursor) askGrabAndLayout();
    const std::optional<X11CursorImage> cursor = own->cursor(cursorAsked);
    const std::optional<CursorKey> cursorKey = visibleCursor(cursor, monitor);
    cursorMoved = false;
    lastCursorLook = now;
    if (!dirty && cursorKey == shownCursor) {
      // The grab asked for a pointer that left the frame as it was is
      // dropped unread; the layout read still counts.
      if (asked) {
        follow(own->monitors(layoutAsked));
        absorb(watch->take(), false);
      }
      return;
    }
    if (!asked) askGrabAndLayout();

    lastGrab = now;
    X11Image image;
    if (!grabFailure) {
      try {
        image = grabber->grab(grabAsked);
      } catch (const X11Error& e) {
        if (e.kind != X11ErrorKind::requestFailed) throw;
        grabFailure = std::current_exception();
      }
    }
    // The layout read after the grab tells whether the picture is of the
    // monitor's place: one of a place it has left may show another display.
    dirty = false;
    follow(own->monitors(layoutAsked));
    absorb(watch->take(), false);
    if (goneSince || rectOf(monitor) != grabbed) {
      dirty = true;
      lastGrab.reset();
      return;
    }
    if (grabFailure) std::rethrow_exception(grabFailure);
    if (cursorKey) blendCursor(image, monitor.x, monitor.y, *cursor);
    deliver(image, cursorKey);
  }

  void deliver(const X11Image& image, const std::optional<CursorKey>& cursorKey) {
    PixelBufferRef frame = copier->copy(image.data, image.bytesPerRow, image.width, image.height);
    shared->drops.store(copier->dropCount());
    // A dropped frame stays owed.
    if (!frame) {
      dirty = true;
      return;
    }
    shownCursor = cursorKey;
    const uint64_t captured = nowNs();
    std::lock_guard gate(stream->gate);
    if (stream->open.load() && frameHandler) frameHandler(frame, captured);
  }

  uint64_t untilAliveCheck(uint64_t now) const {
    return lastLayoutRead + aliveCheck - std::min(now, lastLayoutRead + aliveCheck);
  }

  // False once stopped.
  bool rest(uint64_t now, uint64_t due) {
    const bool owed = dirty || cursorMoved;
    // Owed: sleep out the frame interval; events meanwhile are read after it.
    // Otherwise wait for the server, looking anyway where it cannot tell.
    uint64_t timeout = owed ? due - now : untilAliveCheck(now);
    if (!owed && (pollScreen || pollCursor)) timeout = std::min(timeout, interval);
    if (!waitFor(stream->stopFd, stream->wakeFd, owed ? -1 : watch->fd(), timeout)) return false;
    if (pollScreen) dirty = true;
    if (pollCursor) cursorMoved = true;
    return true;
  }
};

X11Monitor ScreenCaptureSource::chooseMonitor(const std::vector<X11Monitor>& monitors) const {
  if (monitors.empty()) throw CaptureError(CaptureErrorKind::noDisplays);
  if (config_.targetDisplayID != 0) {
    const std::optional<X11Monitor> chosen = findMonitor(monitors, config_.targetDisplayID);
    if (!chosen) throw CaptureError(CaptureErrorKind::displayNotFound, config_.targetDisplayID);
    return *chosen;
  }
  for (const auto& m : monitors) {
    if (m.primary) return m;
  }
  return monitors.front();
}

void ScreenCaptureSource::start() {
  if (config_.width < 1 || config_.height < 1 || config_.width > PixelBuffer::kMaxDimension ||
      config_.height > PixelBuffer::kMaxDimension) {
    throw CaptureError(CaptureErrorKind::badSize, 0, config_.width, config_.height);
  }
  stop();

  std::shared_ptr<X11Display> display;
  {
    std::lock_guard guard(mutex_);
    if (!display_ || display_->broken()) display_ = X11Display::open(config_.xDisplay);
    display = display_;
  }
  const X11Monitor chosen = chooseMonitor(display->monitors());
  shared_->follow(chosen);

  auto loop = std::make_shared<Loop>();
  loop->config = config_;
  loop->nowNs = nowNs_;
  loop->shared = shared_;
  // The thread reads its connection's events, so it gets one of its own.
  loop->own = X11Display::open(config_.xDisplay);
  loop->grabber = std::make_shared<X11ScreenGrabber>(loop->own);  // throws for pixels we cannot read
  loop->watch = std::make_shared<X11ScreenWatch>(loop->own);
  loop->stream = std::make_shared<Stream>();
  loop->frameHandler = onFrame;
  loop->stopHandler = onStop;
  loop->logSink = log;
  loop->monitor = chosen;

  std::lock_guard guard(mutex_);
  stream_ = loop->stream;
  shared_->note(nowNs_(), false);
  thread_ = NamedThread("quillmark.lumenrail.sck.samples", [loop] { loop->run(); });
}

void ScreenCaptureSource::setResting(bool resting) {
  if (shared_->resting.exchange(resting) == resting) return;
  std::lock_guard guard(mutex_);
  if (stream_) stream_->wake();
}

void ScreenCaptureSource::stop() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard guard(mutex_);
    stream = stream_;
  }
  if (!stream) return;
  stream->requestStop();
  if (thread_.isCurrent()) {
    // From a handler: the gate is ours already; the loop ends when the handler returns.
    stream->open.store(false);
    return;
  }
  {
    std::lock_guard gate(stream->gate);
    stream->open.store(false);
  }
  if (thread_.joinable() && !thread_.joinFor(kStopJoinNs)) thread_.detach();
  std::lock_guard guard(mutex_);
  if (stream_ == stream) stream_.reset();
}

PixelBufferRef ScreenCaptureSource::grabOnce(int64_t width, int64_t height, PixelFormat format) {
  std::lock_guard oneShot(oneShotMutex_);
  std::shared_ptr<X11Display> display;
  std::optional<X11Monitor> target;
  {
    std::lock_guard guard(mutex_);
    display = display_;
  }
  {
    std::lock_guard guard(shared_->lock);
    target = shared_->target;
  }
  if (!display || !target) return nullptr;
  try {
    if (!oneShotGrabber_ || oneShotGrabber_->display() != display) {
      oneShotGrabber_ = std::make_unique<X11ScreenGrabber>(display);
    }
    std::optional<X11CursorImage> cursor;
    if (config_.showsCursor) cursor = display->cursor();
    X11Image image = oneShotGrabber_->grab(target->x, target->y, target->width, target->height);
    if (cursor) blendCursor(image, target->x, target->y, *cursor);
    return convertBgrx(image.data, image.bytesPerRow, image.width, image.height, width, height, format);
  } catch (const std::exception&) {
    return nullptr;
  }
}

PixelBufferRef ScreenCaptureSource::captureOneShot() {
  if (config_.width < 1 || config_.height < 1) return nullptr;
  return grabOnce(config_.width, config_.height, config_.pixelFormat);
}

std::optional<uint64_t> ScreenCaptureSource::probeContentHash() {
  PixelBufferRef image = grabOnce(kProbeSide, kProbeSide, PixelFormat::bgra);
  if (!image) return std::nullopt;
  uint64_t hash = kFnvOffset;
  for (int64_t y = 0; y < image->height(); ++y) {
    const uint8_t* row = image->planeData(0) + y * image->bytesPerRow(0);
    for (int64_t i = 0; i < image->width() * 4; ++i) {
      hash ^= row[i];
      hash *= kFnvPrime;
    }
  }
  return hash;
}

uint64_t ScreenCaptureSource::lastDeliveryNs() const {
  std::lock_guard guard(shared_->lock);
  return shared_->lastNs;
}

uint64_t ScreenCaptureSource::deliveryCount() const {
  std::lock_guard guard(shared_->lock);
  return shared_->count;
}

uint64_t ScreenCaptureSource::copyDropCount() const { return shared_->drops.load(); }

std::optional<X11Monitor> ScreenCaptureSource::monitor() const {
  std::lock_guard guard(shared_->lock);
  return shared_->target;
}

}  // namespace lumenrail
